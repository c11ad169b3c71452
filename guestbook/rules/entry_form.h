#pragma once

// The strict reader of the form that the confirmation page posts to the
// next step (application/x-www-form-urlencoded): exactly the fields name,
// email, homepage, town, message and pushbutton, each at most once.

#include <string>
#include <string_view>

struct entry_form {
    std::string name;
    std::string email;
    std::string homepage;
    std::string town;
    std::string message;
};

enum class form_problem { none, malformed_escape, unknown_field, repeated_field };

struct form_reading {
    form_problem problem = form_problem::none;
    std::string field;  // the field's name as decoded, for the page that names it
};

// Decodes "+" and "%XY" in names and values; a "%" not followed by two
// hexadecimal digits is malformed. A piece without "=" is a field with the
// empty value, and an empty piece (from "&&" or a final "&") is skipped.
// Stops at the first problem. Linear in the body's size.
form_reading read_entry_form(std::string_view body, entry_form& form);
