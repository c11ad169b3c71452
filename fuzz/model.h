#pragma once

// Plain models of what quillnote does, written straight from its rules and
// kept simple (whole strings, one step at a time) so that the fuzz targets can
// compare the program's in-place, buffered work against them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- text streams --------------------------------------------------------------

// What a reader of these raw bytes is given: CR LF arrives as LF; a regular
// file's final 0x1A is not delivered; from anything else a 0x1A ends the input.
inline std::string model_read_text(std::string_view raw, bool regular_file) {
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
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) {
            text += raw[i];
        }
    }
    return text;
}

// What leaves standard output for this text: each LF as CR LF.
inline std::string model_written(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// ---- request driver ------------------------------------------------------------

inline bool model_is_post(std::string_view method) {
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

// CONTENT_LENGTH: white space, one optional sign, decimal digits in 32-bit
// arithmetic that wraps around.
inline std::int32_t model_content_length(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::string_view(" \t\n\v\f\r").find(text[i]) != std::string_view::npos) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = (value * 10 + static_cast<std::uint64_t>(text[i] - '0')) % (std::uint64_t{1} << 32);
    }
    if (negative) {
        value = ((std::uint64_t{1} << 32) - value) % (std::uint64_t{1} << 32);
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// ---- form decoding -------------------------------------------------------------

// The body as stored: the text read up to its first LF and at most `length`
// characters; nothing at all for a length below 1.
inline std::string model_stored_body(std::string_view text, std::int32_t length) {
    if (length < 1) {
        return {};
    }
    text = text.substr(0, text.find('\n'));
    return std::string(text.substr(0, static_cast<std::size_t>(length)));
}

// Whether reading a body from a pipe that holds `raw` and stays open would
// have to wait for more: only when what is there ends before the length is
// reached, with no LF and no 0x1A to stop at.
inline bool model_body_needs_more(std::string_view raw, std::int32_t length) {
    if (length < 1 || raw.find('\x1a') != std::string_view::npos) {
        return false;
    }
    const std::string text = model_read_text(raw, false);
    const std::size_t line_end = text.find('\n');
    if (line_end != std::string::npos && line_end < static_cast<std::size_t>(length)) {
        return false;
    }
    return text.size() < static_cast<std::size_t>(length);
}

inline int model_hex_value(char c) {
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

// A value as sent becomes: "+" a space, then each "%" and the two characters
// after it one byte; a "%" with fewer than two characters after it stays with
// them as they are; a decoded zero byte ends the value.
inline std::string model_decode_value(std::string_view sent) {
    std::string spaced(sent);
    for (char& c : spaced) {
        if (c == '+') {
            c = ' ';
        }
    }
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
            if (byte == 0) {
                break;
            }
            value += static_cast<char>(byte);
            i += 3;
        }
    }
    return value;
}

struct model_entry {
    std::size_t name_offset = 0;  // where the piece begins in the body
    std::string name;
    bool has_value = false;
    std::size_t value_offset = 0;  // where the value begins in the body
    std::string sent_value;
    std::string value;
};

// One entry per non-empty "&"-piece of the stored body up to its first NUL.
inline std::vector<model_entry> model_entries(std::string_view body) {
    body = body.substr(0, body.find('\0'));
    std::vector<model_entry> entries;
    std::size_t start = 0;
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

// ---- site configuration ----------------------------------------------------------

inline bool model_config_space(char c) {
    return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}

// The first word of guestbook.cfg (a regular file) holding these bytes.
inline std::string model_config_word(std::string_view raw) {
    const std::string text = model_read_text(raw, true);
    std::size_t start = 0;
    while (start < text.size() && model_config_space(text[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < text.size() && !model_config_space(text[end])) {
        ++end;
    }
    return text.substr(start, end - start);
}

inline constexpr std::size_t model_prefix_limit = 119;

// The template path for a configuration word, or false when the word is too
// long to be used. A NUL inside the word ends the prefix.
inline bool model_template_path(const std::string& word, std::string& path) {
    if (word.size() > model_prefix_limit) {
        return false;
    }
    path = word.substr(0, word.find('\0')) + "confirm.html";
    return true;
}

// ---- pages -----------------------------------------------------------------------

inline constexpr std::string_view status_405 = "Status: 405 Method Not Allowed\nAllow: POST\n";
inline constexpr std::string_view status_411 = "Status: 411 Length Required\n";
inline constexpr std::string_view status_500 = "Status: 500 Internal Server Error\n";

inline std::string model_error_page(std::string_view status_lines, std::string_view message) {
    std::string page = "Content-type: text/html\n";
    page += status_lines;
    page +=
        "\n<html>\n<head>\n<title>Error</title>\n</head>\n<body>\n<h1>Error</h1>\n<hr>\n<p>\n"
        "An error occurred in the quillnote program.\nThe specific error message is shown below:\n<p>\n"
        "<pre>";
    page += message;
    page += "</pre>\n<p><p>\n<hr>\n</body>\n</html>\n";
    return model_written(page);
}

inline std::string model_html(std::string_view value) {
    std::string html;
    for (const char c : value) {
        switch (c) {
            case '&':
                html += "&amp;";
                break;
            case '<':
                html += "&lt;";
                break;
            case '>':
                html += "&gt;";
                break;
            case '"':
                html += "&quot;";
                break;
            case '\'':
                html += "&#39;";
                break;
            case '\r':
                html += "&#13;";
                break;
            case '\n':
                html += "&#10;";
                break;
            default:
                html += c;
        }
    }
    return html;
}

inline bool model_is_web_address(std::string_view value) {
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (value.size() >= scheme.size()) {
            bool same = true;
            for (std::size_t i = 0; i < scheme.size(); ++i) {
                char c = value[i];
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
                same = same && c == scheme[i];
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

// The confirmation page for a template (as read) and the five values.
inline std::string model_confirmation_page(std::string_view template_text,
                                           const std::array<std::string, 5>& values) {
    const std::string name = model_html(values[0]);
    const std::string email = model_html(values[1]);
    const std::string homepage = (model_is_web_address(values[2]) ? "" : "http://") + model_html(values[2]);
    const std::string town = model_html(values[3]);
    const std::string message = model_html(values[4]);
    std::string page = "Content-type: text/html\n\n";
    page += template_text;
    page += "<FORM method=POST action=\"/cgi-bin/confirm\">\n";
    page += "<br>Name: " + name + "<br>\n";
    page += "<INPUT TYPE=hidden NAME=name VALUE=\"" + name + "\">\n";
    page += "<br>E-mail Address: <A href=\"mailto:" + email + "\">" + email + "</A><br>\n";
    page += "<INPUT TYPE=hidden NAME=email VALUE=\"" + email + "\">\n";
    page += "<br>Homepage URL: <A href=\"" + homepage + "\">" + homepage + "</A><br>\n";
    page += "<INPUT TYPE=hidden NAME=homepage VALUE=\"" + homepage + "\">\n";
    page += "<br>Hometown: " + town + "<br>\n";
    page += "<INPUT TYPE=hidden NAME=town VALUE=\"" + town + "\">\n";
    page += "<br>" + message + "\n";
    page += "<INPUT TYPE=hidden NAME=message VALUE=\"" + message + "\">\n";
    page += "<hr>\n<input type=\"submit\" name=\"pushbutton\" value=\"Update\">\n</FORM>\n</body>\n</html>\n";
    return model_written(page);
}
