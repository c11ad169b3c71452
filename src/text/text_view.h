#pragma once

// Text as the rooms take it apart: a C string that may be missing, and text
// cut free of the characters around it.

#include <string_view>

// A request's variable as text: one that is not set (null) reads as empty.
inline std::string_view text_of(const char* variable) {
    return variable == nullptr ? std::string_view{} : std::string_view(variable);
}

// The white space that HTTP allows around a header's items.
inline constexpr std::string_view spaces_and_tabs = " \t";

// `text` without the bytes of `characters` at its beginning.
inline std::string_view trimmed_front(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// `text` without the bytes of `characters` at its end.
inline std::string_view trimmed_back(std::string_view text, std::string_view characters) {
    const auto last = text.find_last_not_of(characters);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// `text` without the bytes of `characters` at either end.
inline std::string_view trimmed(std::string_view text, std::string_view characters) {
    return trimmed_back(trimmed_front(text, characters), characters);
}
