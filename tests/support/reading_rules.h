#pragma once

// How the program reads what it is given, written plainly from its rules:
// the text-stream rules, the request's environment, the form body and the
// site configuration.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a reader of these raw bytes is given: CR LF arrives as LF; a regular
// file's final 0x1A is not delivered; from anything else a 0x1A ends the input.
std::string model_read_text(std::string_view raw, bool regular_file);

// POST, the letters in any case.
bool model_is_post(std::string_view method);

// CONTENT_LENGTH: white space, one optional sign, decimal digits in 32-bit
// arithmetic that wraps around.
std::int32_t model_content_length(std::string_view text);

// The body as stored: the text read up to its first LF and at most `length`
// characters; nothing at all for a length below 1.
std::string model_stored_body(std::string_view text, std::int32_t length);

// Whether reading a body from a pipe that holds `raw` and stays open would
// have to wait for more: only when what is there ends before the length is
// reached, with no LF and no 0x1A to stop at.
bool model_body_needs_more(std::string_view raw, std::int32_t length);

// The value of a hexadecimal digit; every other byte, "0" among them, gives 0.
int model_hex_value(char c);

// A value as sent becomes: "+" a space, then each "%" and the two characters
// after it one byte; a "%" with fewer than two characters after it stays with
// them as they are; a decoded zero byte ends the value.
std::string model_decode_value(std::string_view sent);

struct model_entry {
    std::size_t name_offset = 0;  // where the piece begins in the body
    std::string name;
    bool has_value = false;
    std::size_t value_offset = 0;  // where the value begins in the body
    std::string sent_value;
    std::string value;
};

// One entry per non-empty "&"-piece of the stored body up to its first NUL.
std::vector<model_entry> model_entries(std::string_view body);

// The first word of guestbook.cfg (a regular file) holding these bytes.
std::string model_config_word(std::string_view raw);

inline constexpr std::size_t model_prefix_limit = 119;

// The template path for a configuration word, or false when the word is too
// long to be used. A NUL inside the word ends the prefix.
bool model_template_path(const std::string& word, std::string& path);
