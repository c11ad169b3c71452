#include "escaping.h"

#include "utf8.h"

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool must_be_replaced(char32_t c) {
    return c == invalid_code_point || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
           (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF;
}

std::string_view reference_for(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&#39;";
        case '\r':
            return "&#13;";
        case '\n':
            return "&#10;";
        default:
            return {};
    }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        if (must_be_replaced(c)) {
            out += replacement_character;
        } else if (const std::string_view reference = reference_for(text[start]); !reference.empty()) {
            out += reference;
        } else {
            out.append(text, start, pos - start);
        }
    }
}

std::string escaped(std::string_view text) {
    std::string out;
    append_escaped(out, text);
    return out;
}
