#pragma once

// An entry as one line of JSON, the format of export and import, with its
// time as RFC 3339 text in UTC.

#include <cstdint>
#include <string>
#include <string_view>

#include "store.h"

// "2026-12-25T13:39:55Z"
std::string format_utc_time(std::int64_t seconds);
// RFC 3339 date-time: any offset, fractions of a second dropped.
bool parse_utc_time(std::string_view text, std::int64_t& seconds);

// Every field, in a fixed order, without the line end; hold_reason and
// source_id only when the entry has one. Text that is not
// valid UTF-8 is written with U+FFFD in its place and `faithful` is false.
std::string entry_json_line(const guestbook_entry& entry, bool& faithful);

// False with the reason in `problem` when the line is not an object with
// exactly the fields that entry_json_line writes, each of its type (lines
// without hold_reason or source_id, as older exports are, are read too).
bool parse_entry_json_line(std::string_view line, guestbook_entry& entry, std::string& problem);
