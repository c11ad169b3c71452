/*
 * Splits a urlencoded body at each "&", decodes the name and value of each non-empty piece and
 * puts the value into the matching member of entry_form. A table of names and string pointers
 * drives the lookup, and a flag per table entry catches repeats. The first problem ends the
 * reading, so the form may then hold the fields read before it.
 */
#include "entry_form.h"

#include <array>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool decode_component(std::string_view encoded, std::string& decoded) {
    decoded.clear();
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c != '%') {
            decoded += c;
        } else {
            // The size is tested first, so both digits exist before they are read: in "%4" only 2
            // characters remain and the piece is refused. "%41" gives 4 * 16 + 1 = 65, the letter
            // A.
            if (encoded.size() - i < 3 || hex_value(encoded[i + 1]) < 0 || hex_value(encoded[i + 2]) < 0) {
                return false;
            }
            decoded += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
            i += 2;
        }
    }
    return true;
}

}  // namespace

form_reading read_entry_form(std::string_view body, entry_form& form) {
    form = {};
    // Accepted and checked like the other fields, but its value is dropped on return.
    std::string pushbutton;
    const std::array<std::pair<std::string_view, std::string*>, 6> fields{{
        {"name", &form.name},
        {"email", &form.email},
        {"homepage", &form.homepage},
        {"town", &form.town},
        {"message", &form.message},
        {"pushbutton", &pushbutton},
    }};
    std::array<bool, fields.size()> seen{};
    std::string name;
    std::string value;
    while (!body.empty()) {
        const std::size_t end = body.find('&');
        const std::string_view piece = body.substr(0, end);
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
        if (piece.empty()) {
            continue;
        }
        const std::size_t equals = piece.find('=');
        const std::string_view value_text =
            equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
        if (!decode_component(piece.substr(0, equals), name) || !decode_component(value_text, value)) {
            return {form_problem::malformed_escape, {}};
        }
        std::size_t index = 0;
        while (index < fields.size() && fields[index].first != name) {
            ++index;
        }
        if (index == fields.size()) {
            return {form_problem::unknown_field, name};
        }
        if (seen[index]) {
            return {form_problem::repeated_field, name};
        }
        seen[index] = true;
        // The member was empty until now, so value takes back an empty string; decode_component
        // clears it anyway before the next piece.
        fields[index].second->swap(value);
    }
    return {};
}
