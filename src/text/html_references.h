#pragma once

// The character references that visitors' text needs to read as itself in
// HTML (and XML) text and inside a quoted attribute. Every writer of such
// text takes them from here; what it does with the other bytes is its own.

#include <array>
#include <cstddef>
#include <string_view>

// The bytes that need a reference: the markup's & < >, both quotes, and CR
// and LF, which an attribute would otherwise fold. The text behind data()
// ends with a NUL, for strcspn.
inline constexpr std::string_view html_special_bytes = "&<>\"'\r\n";

// A byte's reference, size 0 for a byte that stands as it is. Fixed-size
// text, so that copying one is a single move.
struct html_reference {
    std::size_t size;
    char text[8];
    constexpr std::string_view view() const { return {text, size}; }
};

inline constexpr std::array<html_reference, 256> html_references = [] {
    std::array<html_reference, 256> references{};
    const auto set = [&references](unsigned char byte, std::string_view reference) {
        references[byte].size = reference.size();
        reference.copy(references[byte].text, reference.size());
    };
    set('&', "&amp;");
    set('<', "&lt;");
    set('>', "&gt;");
    set('"', "&quot;");
    set('\'', "&#39;");
    set('\r', "&#13;");
    set('\n', "&#10;");
    return references;
}();

static_assert(
    [] {
        std::size_t referenced = 0;
        for (const html_reference& reference : html_references) {
            referenced += reference.size != 0 ? 1 : 0;
        }
        for (const char byte : html_special_bytes) {
            if (html_references[static_cast<unsigned char>(byte)].size == 0) {
                return false;
            }
        }
        return referenced == html_special_bytes.size();
    }(),
    "html_special_bytes lists exactly the bytes that have a reference");
