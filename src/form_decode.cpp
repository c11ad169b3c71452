#include "form_decode.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "text_stream.h"

namespace {

// The body buffer starts small and doubles, so a length far beyond the body
// costs memory only for what actually arrives.
constexpr std::size_t first_body_capacity = std::size_t{1} << 16;

// The buffer of the last body read, kept until release_form_body.
char* body_buffer = nullptr;

// Reads the body into a NUL-terminated buffer taken from the heap, or gives
// null when memory for it cannot be had.
char* read_body(text_input& in, std::size_t limit) {
    std::size_t capacity = std::min(limit, first_body_capacity) + 1;
    char* body = static_cast<char*>(std::malloc(capacity));
    if (body == nullptr) {
        return nullptr;
    }
    std::size_t stored = 0;
    while (stored < limit) {
        // Grow before the room shrinks to one character: one character of room
        // tells the reader it is at the limit, where it no longer waits.
        if (capacity - 1 < limit && capacity - 1 - stored < 2) {
            capacity = std::min(limit, 2 * (capacity - 1)) + 1;
            char* grown = static_cast<char*>(std::realloc(body, capacity));
            if (grown == nullptr) {
                std::free(body);
                return nullptr;
            }
            body = grown;
        }
        const std::size_t room = std::min(capacity - 1, limit) - stored;
        const std::size_t n = read_text(in, body + stored, room);
        if (n == 0) {
            break;
        }
        if (const void* line_end = std::memchr(body + stored, '\n', n)) {
            stored = static_cast<std::size_t>(static_cast<const char*>(line_end) - body);
            break;
        }
        stored += n;
    }
    body[stored] = '\0';
    return body;
}

constexpr std::array<unsigned char, 256> hex_digit_values = [] {
    std::array<unsigned char, 256> values{};
    for (int digit = 1; digit <= 9; ++digit) {
        values['0' + digit] = static_cast<unsigned char>(digit);
    }
    for (int letter = 0; letter < 6; ++letter) {
        values['a' + letter] = values['A' + letter] = static_cast<unsigned char>(10 + letter);
    }
    return values;
}();

}  // namespace

int hex_digit_value(unsigned char byte) {
    return hex_digit_values[byte];
}

void plus_to_space(char* text) {
    if (text == nullptr) {
        return;
    }
    // Written without a branch so that the compiler can vectorise it.
    const std::size_t size = std::strlen(text);
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = text[i] == '+' ? ' ' : text[i];
    }
}

void unescape_percent(char* text) {
    char* out = std::strchr(text, '%');
    if (out == nullptr) {
        return;
    }
    for (const char* in = out; *in != '\0';) {
        if (*in != '%') {
            *out++ = *in++;
            continue;
        }
        if (in[1] == '\0' || in[2] == '\0') {
            std::memmove(out, in, std::strlen(in) + 1);
            return;
        }
        const int byte = hex_digit_value(static_cast<unsigned char>(in[1])) * 16 +
                         hex_digit_value(static_cast<unsigned char>(in[2]));
        *out++ = static_cast<char>(byte);
        in += 3;
        if (byte == 0) {
            return;  // a decoded zero byte ends the text
        }
    }
    *out = '\0';
}

void release_form_body(form_entry* entries) {
    while (entries != nullptr) {
        form_entry* next = entries->next;
        std::free(entries);
        entries = next;
    }
    std::free(body_buffer);
    body_buffer = nullptr;
}

form_entry* decode_form_body(text_input& body, std::int32_t length) {
    if (length < 1) {
        return nullptr;
    }
    char* piece = read_body(body, static_cast<std::size_t>(length));
    body_buffer = piece;
    if (piece == nullptr) {
        return nullptr;
    }
    form_entry* first = nullptr;
    form_entry** link = &first;
    // Every piece is cut off and split before its value is decoded, so an "&"
    // or "=" that decoding produces never cuts or splits anything.
    while (*piece != '\0') {
        char* piece_end = std::strchr(piece, '&');
        if (piece_end == nullptr) {
            piece_end = piece + std::strlen(piece);
        }
        const bool last_piece = *piece_end == '\0';
        *piece_end = '\0';
        if (piece_end != piece) {
            auto* entry = static_cast<form_entry*>(std::malloc(sizeof(form_entry)));
            if (entry == nullptr) {
                break;  // the list ends with the last entry that could be had
            }
            *entry = {piece, nullptr, nullptr};
            char* const equals = std::strchr(piece, '=');
            if (equals != nullptr) {
                *equals = '\0';
                entry->value = equals + 1;
                plus_to_space(entry->value);
                unescape_percent(entry->value);
            }
            *link = entry;
            link = &entry->next;
        }
        piece = last_piece ? piece_end : piece_end + 1;
    }
    return first;
}
