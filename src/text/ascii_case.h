#pragma once

// Letter case as the program compares it: the ASCII letters only, whatever
// the locale.

#include <cstddef>
#include <string_view>

// Whether `text` begins with `lower_prefix`, folding only the ASCII letters A
// to Z onto a to z; every other byte compares unchanged.
inline bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower_prefix[i]) {
            return false;
        }
    }
    return true;
}
