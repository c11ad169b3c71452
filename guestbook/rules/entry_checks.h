#pragma once

// The checks of an entry's five values before anything is stored.

#include <string>
#include <vector>

#include "entry_form.h"

struct entry_problem {
    std::string field;    // "name", "email", "homepage", "town" or "message"
    std::string message;  // plain text for the visitor, e.g. "Your name is longer than 80 characters."
};

// Checks the values as posted and gives in `checked` the values to store:
// trimmed of surrounding white space (ASCII and Unicode), the message's CR LF
// and lone CR turned into LF, "http://" added to a homepage without a scheme.
// Values must be valid UTF-8 without control characters (C0, DEL, C1); the
// message alone may hold line ends and TAB. Lengths count code points.
// Returns each problem found, in the form's order; none when all is well.
std::vector<entry_problem> check_entry(const entry_form& posted, entry_form& checked);

// Removes the white space that `text` begins and ends with: ASCII space, TAB,
// LF, VT, FF, CR and every other Unicode White_Space character.
std::string without_surrounding_white_space(std::string_view text);
