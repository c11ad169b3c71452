/*
 * Works out from strings alone what a reader should deliver for given raw input, as the expected
 * side of a comparison in tests. A body goes from raw bytes through model_read_text, is cut by
 * model_stored_body to a length such as model_content_length gives, and is split by model_entries,
 * which decodes each value with model_decode_value. The configuration word starts with the same
 * text step, read as a regular file, and ends in model_template_path. The functions share no
 * state.
 */
#include "reading_rules.h"

#include <algorithm>

namespace {

bool is_space(char c) {
    return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}

}  // namespace

std::string model_read_text(std::string_view raw, bool regular_file) {
    if (regular_file) {
        if (!raw.empty() && raw.back() == '\x1a') {
            raw.remove_suffix(1);
        }
    } else {
        raw = raw.substr(0, raw.find('\x1a'));
    }
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Looks at the raw bytes, not at the text built so far, so CR CR LF becomes CR LF and is
        // not reduced again; a CR at the very end stays.
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) {
            text += raw[i];
        }
    }
    return text;
}

bool model_is_post(std::string_view method) {
    if (method.size() != 4) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        char c = method[i];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c != "POST"[i]) {
            return false;
        }
    }
    return true;
}

std::int32_t model_content_length(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Reducing at each digit keeps the value below 2^32, so the next step cannot overflow 64
        // bits; 4294967297 comes out as 1.
        value = (value * 10 + static_cast<std::uint64_t>(text[i] - '0')) % (std::uint64_t{1} << 32);
    }
    if (negative) {
        // The outer remainder is there for zero: 2^32 - 0 has to come back to 0.
        value = ((std::uint64_t{1} << 32) - value) % (std::uint64_t{1} << 32);
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::string model_stored_body(std::string_view text, std::int32_t length) {
    if (length < 1) {
        return {};
    }
    text = text.substr(0, text.find('\n'));
    return std::string(text.substr(0, static_cast<std::size_t>(length)));
}

bool model_body_needs_more(std::string_view raw, std::int32_t length) {
    if (length < 1 || raw.find('\x1a') != std::string_view::npos) {
        return false;
    }
    const std::string text = model_read_text(raw, false);
    const std::size_t line_end = text.find('\n');
    // An LF stops the reading only within the first `length` characters; one further on means the
    // text is already long enough for the last test.
    if (line_end != std::string::npos && line_end < static_cast<std::size_t>(length)) {
        return false;
    }
    return text.size() < static_cast<std::size_t>(length);
}

int model_hex_value(char c) {
    if (c >= '1' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 0;
}

std::string model_decode_value(std::string_view sent) {
    std::string spaced(sent);
    // Done before decoding, so that a plus sent as %2B stays a plus.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    std::string value;
    std::size_t i = 0;
    while (i < spaced.size()) {
        if (spaced[i] != '%') {
            value += spaced[i++];
        } else if (spaced.size() - i < 3) {
            value += spaced.substr(i);
            break;
        } else {
            const int byte = model_hex_value(spaced[i + 1]) * 16 + model_hex_value(spaced[i + 2]);
            // Not only %00 gets here: two characters that are no hexadecimal digits, as in %zz,
            // also give 0 and end the value.
            if (byte == 0) {
                break;
            }
            value += static_cast<char>(byte);
            i += 3;
        }
    }
    return value;
}

std::vector<model_entry> model_entries(std::string_view body) {
    body = body.substr(0, body.find('\0'));
    std::vector<model_entry> entries;
    std::size_t start = 0;
    // When start equals the size, the piece is empty and adds nothing, and end + 1 then stops the
    // loop. For "a=1&&b" the entries begin at offsets 0 and 5.
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view piece = body.substr(start, end - start);
        if (!piece.empty()) {
            model_entry entry;
            entry.name_offset = start;
            const std::size_t equals = piece.find('=');
            entry.name = std::string(piece.substr(0, equals));
            if (equals != std::string_view::npos) {
                entry.has_value = true;
                entry.value_offset = start + equals + 1;
                entry.sent_value = std::string(piece.substr(equals + 1));
                entry.value = model_decode_value(entry.sent_value);
            }
            entries.push_back(entry);
        }
        start = end + 1;
    }
    return entries;
}

std::string model_config_word(std::string_view raw) {
    const std::string text = model_read_text(raw, true);
    std::size_t start = 0;
    while (start < text.size() && is_space(text[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < text.size() && !is_space(text[end])) {
        ++end;
    }
    return text.substr(start, end - start);
}

bool model_template_path(const std::string& word, std::string& path) {
    // Measured on the whole word, before the cut at a NUL; a refused word leaves `path` untouched.
    if (word.size() > model_prefix_limit) {
        return false;
    }
    path = word.substr(0, word.find('\0')) + "confirm.html";
    return true;
}
