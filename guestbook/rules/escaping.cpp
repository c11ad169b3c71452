/*
 * Walks the text one code point at a time and appends the replacement character, a reference from
 * html_references or the original bytes. escaped wraps append_escaped for callers without a
 * buffer.
 */
#include "escaping.h"

#include "html_references.h"
#include "utf8.h"

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool must_be_replaced(char32_t c) {
    return c == invalid_code_point || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
           (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // next_code_point moves pos, so start keeps the first byte for the table lookup and for
        // copying the whole sequence.
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        if (must_be_replaced(c)) {
            out += replacement_character;
        } else if (const html_reference& reference = html_references[static_cast<unsigned char>(text[start])];
                   reference.size != 0) {
            out += reference.view();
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
