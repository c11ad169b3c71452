#pragma once

// UTF-8 as the guestbook accepts it: the shortest form of each code point,
// no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

inline constexpr char32_t invalid_code_point = 0xFFFFFFFF;

// Decodes the code point at `text[pos]` and moves `pos` past it. A byte that
// does not begin a valid sequence gives invalid_code_point and moves `pos` on
// by one byte only, so that a reader can go on after it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// How many code points `text` holds; each invalid byte counts as one.
std::size_t code_point_count(std::string_view text);

// Appends the UTF-8 form of `c`, which must be a valid code point.
void append_utf8(std::string& out, char32_t c);
