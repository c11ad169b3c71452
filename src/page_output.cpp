#include "page_output.h"

#include <cstring>
#include <string_view>

#include "ascii_case.h"
#include "html_references.h"

namespace {

text_input config_stream;
text_input template_stream;

constexpr std::size_t prefix_limit = 119;
constexpr std::string_view template_name = "confirm.html";

bool is_config_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the first word of the configuration into `prefix`. False when the
// word is longer than prefix_limit; a file without a word gives the empty word.
bool read_template_prefix(text_input& in, char* prefix, std::size_t& size) {
    size = 0;
    char chunk[256];
    while (const std::size_t n = read_text(in, chunk, sizeof chunk)) {
        for (std::size_t i = 0; i < n; ++i) {
            if (is_config_space(chunk[i])) {
                if (size > 0) {
                    return true;
                }
                continue;
            }
            if (size == prefix_limit) {
                return false;
            }
            prefix[size++] = chunk[i];
        }
    }
    return true;
}

// Writes a visitor's value as HTML text that is also safe inside a quoted
// attribute; no raw CR or LF is ever written. Every other byte goes out as
// it came, whatever its encoding: the page shows back what was posted, and
// the hidden fields carry it on unchanged. Escaped text gathers in a chunk
// of its own; a long plain run is found with strcspn and goes out whole.
void write_html(text_output& out, const char* value) {
    char chunk[4096];
    std::size_t used = 0;
    std::size_t plain = 0;
    for (; *value != '\0'; ++value) {
        if (used > sizeof chunk - sizeof(html_reference::text)) {
            write_bytes(out, {chunk, used});
            used = 0;
        }
        const html_reference& reference = html_references[static_cast<unsigned char>(*value)];
        if (reference.size != 0) {
            std::memcpy(chunk + used, reference.text, sizeof reference.text);
            used += reference.size;
            plain = 0;
            continue;
        }
        chunk[used++] = *value;
        if (++plain == 32) {
            const std::size_t run = std::strcspn(value + 1, html_special_bytes.data());
            write_bytes(out, {chunk, used});
            write_bytes(out, {value + 1, run});
            used = 0;
            plain = 0;
            value += run;
        }
    }
    write_bytes(out, {chunk, used});
}

// A value as the page shows it: a fixed beginning that needs no escaping
// (the scheme a homepage lacks), then the visitor's text, escaped.
struct shown_value {
    std::string_view prefix;
    const char* text;
};

void write_value(text_output& out, const shown_value& value) {
    write_bytes(out, value.prefix);
    write_html(out, value.text);
}

// A line that shows a value: `before`, the value, `after` (which ends the line).
void write_value_line(text_output& out, std::string_view before, const shown_value& value,
                      std::string_view after) {
    write_bytes(out, before);
    write_value(out, value);
    write_text(out, after);
}

// A line that links a value to itself: `before` opens the link's address.
void write_link_line(text_output& out, std::string_view before, const shown_value& value) {
    write_bytes(out, before);
    write_value(out, value);
    write_bytes(out, "\">");
    write_value(out, value);
    write_text(out, "</A><br>\n");
}

// The line of a hidden field that carries a value on to the next program.
void write_hidden_field(text_output& out, std::string_view name, const shown_value& value) {
    write_bytes(out, "<INPUT TYPE=hidden NAME=");
    write_bytes(out, name);
    write_bytes(out, " VALUE=\"");
    write_value(out, value);
    write_text(out, "\">\n");
}

}  // namespace

bool open_config_file(site_files& files) {
    if (!open_text_input(config_stream, "guestbook.cfg")) {
        return false;
    }
    files.config_file = &config_stream;
    return true;
}

void close_config_file(site_files& files) {
    if (files.config_file != nullptr) {
        (void)close_text_input(*files.config_file);
        files.config_file = nullptr;
    }
}

bool open_template_file(site_files& files) {
    char path[prefix_limit + template_name.size() + 1];
    std::size_t prefix_size = 0;
    if (!read_template_prefix(*files.config_file, path, prefix_size)) {
        return false;
    }
    // A NUL inside the word ends the prefix as text.
    prefix_size = strnlen(path, prefix_size);
    template_name.copy(path + prefix_size, template_name.size());
    path[prefix_size + template_name.size()] = '\0';
    if (!open_text_input(template_stream, path)) {
        return false;
    }
    files.template_file = &template_stream;
    return true;
}

void write_confirmation_page(text_output& out, const form_entry* entries, text_input& template_in) {
    write_text(out, "Content-type: text/html\n\n");
    char chunk[1 << 16];
    while (const std::size_t n = read_text(template_in, chunk, sizeof chunk)) {
        write_text(out, {chunk, n});
    }

    // Missing entries and pieces without "=" show as the empty text.
    const char* values[5] = {"", "", "", "", ""};
    for (const char*& value : values) {
        if (entries != nullptr) {
            if (entries->value != nullptr) {
                value = entries->value;
            }
            entries = entries->next;
        }
    }
    const shown_value name{"", values[0]};
    const shown_value email{"", values[1]};
    // The entry step refuses nothing: it shows what was posted and carries
    // it on in the hidden fields to the next step, which decides. A homepage
    // that is not an http or https address therefore gets "http://" in front,
    // which keeps the link from running a script. The guestbook's rule
    // (guestbook/rules/homepage.cpp) refuses such a homepage instead.
    const bool homepage_is_web_address =
        starts_with_ignoring_case(values[2], "http://") || starts_with_ignoring_case(values[2], "https://");
    const shown_value homepage{homepage_is_web_address ? "" : "http://", values[2]};
    const shown_value town{"", values[3]};
    const shown_value message{"", values[4]};

    write_text(out, "<FORM method=POST action=\"/cgi-bin/confirm\">\n");
    write_value_line(out, "<br>Name: ", name, "<br>\n");
    write_hidden_field(out, "name", name);
    write_link_line(out, "<br>E-mail Address: <A href=\"mailto:", email);
    write_hidden_field(out, "email", email);
    write_link_line(out, "<br>Homepage URL: <A href=\"", homepage);
    write_hidden_field(out, "homepage", homepage);
    write_value_line(out, "<br>Hometown: ", town, "<br>\n");
    write_hidden_field(out, "town", town);
    write_value_line(out, "<br>", message, "\n");
    write_hidden_field(out, "message", message);
    write_text(out, "<hr>\n<input type=\"submit\" name=\"pushbutton\" value=\"Update\">\n");
    write_text(out, "</FORM>\n</body>\n</html>\n");
}
