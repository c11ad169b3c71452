#pragma once

// Decoding of the posted form body (application/x-www-form-urlencoded).

#include <cstdint>

struct text_input;

// One "&"-separated piece of the body. `name` is the text before the piece's
// first "=", never decoded; `value` is the decoded text after it, or null when
// the piece has no "=". Both point into the body buffer, which, like the
// entries, lives until the process ends.
struct form_entry {
    char* name;
    char* value;
    form_entry* next;
};

// Reads the body from `body` (up to its first LF and at most `length`
// characters) and returns its entries in body order, or null for none.
// `body` is not touched when `length` is below 1.
form_entry* decode_form_body(text_input& body, std::int32_t length);

// Gives back the entries and the body buffer of the last decode_form_body.
void release_form_body(form_entry* entries);

// Each "+" becomes a space. A null text is left alone.
void plus_to_space(char* text);

// The value of a hexadecimal digit; every other byte, "0" among them, gives 0.
int hex_digit_value(unsigned char byte);

// Decodes %XY escapes in place. A "%" with fewer than two characters left in
// the text stays as it stands; an escape that gives a zero byte ends the text.
void unescape_percent(char* text);
