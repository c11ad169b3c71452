/*
 * Turns the posted values into the ones to store and collects a sentence for each one refused.
 * check_entry takes the values in the form's order through check_text, which cleans a value and
 * then tests it against its field_rule. The e-mail address and the homepage go on to a check of
 * their own only after passing that, so one value yields at most one problem. A refused value may
 * still leave text in the checked form, so the problem list alone tells whether it can be stored.
 */
#include "entry_checks.h"

#include <string_view>

#include "ascii_case.h"
#include "homepage.h"
#include "utf8.h"

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A CR LF pair becomes one LF and so does a lone CR: "a\r\nb\rc" gives "a\nb\nc".
std::string with_lf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        }
    }
    return out;
}

// Decodes code points instead of testing bytes, because the bytes 0x80 to 0x9F also occur inside
// ordinary UTF-8 characters.
bool has_forbidden_control(std::string_view text, bool is_message) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_code_point(text, pos);
        if (is_control(c) && !(is_message && (c == '\n' || c == '\t'))) {
            return true;
        }
    }
    return false;
}

struct field_rule {
    std::string_view field;
    std::string_view label;  // how the problem's sentence names the value
    std::size_t shortest;
    std::size_t longest;
};

// A shortest length of 1 makes a value required and 0 makes it optional. The lengths are in code
// points, so a name of 80 two-byte letters passes with 160 bytes.
constexpr field_rule name_rule{"name", "Your name", 1, 80};
constexpr field_rule email_rule{"email", "The e-mail address", 0, 254};
constexpr field_rule homepage_rule{"homepage", "The homepage", 0, 2000};
constexpr field_rule town_rule{"town", "The hometown", 0, 80};
constexpr field_rule message_rule{"message", "The message", 1, 4000};

// Checks what every value must be; gives the value to store in `value`.
bool check_text(const field_rule& rule, std::string_view posted, std::string& value,
                std::vector<entry_problem>& problems) {
    // Always returns false, so that a failed test can record its problem and leave check_text in
    // one statement.
    const auto refuse = [&](std::string_view what) {
        problems.push_back({std::string(rule.field), std::string(rule.label) + std::string(what)});
        return false;
    };
    // Has to come first, since the steps below decode the text by code points.
    if (!is_valid_utf8(posted)) {
        return refuse(" is not valid UTF-8 text.");
    }
    // Trimming precedes the control check, so a line end after a name is dropped while one inside
    // it is refused.
    value = without_surrounding_white_space(posted);
    const bool is_message = rule.field == message_rule.field;
    if (is_message) {
        // Must precede the control check, which allows LF in a message but not CR.
        value = with_lf_line_ends(value);
    }
    if (has_forbidden_control(value, is_message)) {
        return refuse(is_message ? " holds control characters other than line ends and tabs."
                                 : " holds control characters or line ends.");
    }
    // Measured on the cleaned value: a message of nothing but spaces counts as missing, and a CR
    // LF counts as one character.
    const std::size_t length = code_point_count(value);
    if (length < rule.shortest) {
        return refuse(" is missing.");
    }
    if (length > rule.longest) {
        return refuse(" is longer than " + std::to_string(rule.longest) + " characters.");
    }
    return true;
}

void check_email(std::string_view email, std::vector<entry_problem>& problems) {
    const std::size_t at = email.find('@');
    // An empty address passes because the field is optional. "a@b" passes; "@b", "a@" and "a@b@c"
    // fail on the text before, the text after and the second "@".
    if (email.empty() || (at != std::string_view::npos && at > 0 && at + 1 < email.size() &&
                          email.find('@', at + 1) == email.npos)) {
        return;
    }
    problems.push_back({"email", "The e-mail address needs one \"@\" with text before and after it."});
}

// What the entry step's confirmation page sends on for an empty homepage,
// since its homepage rule puts "http://" in front of every value.
bool is_scheme_alone(std::string_view homepage) {
    return (homepage.size() == 7 && starts_with_ignoring_case(homepage, "http://")) ||
           (homepage.size() == 8 && starts_with_ignoring_case(homepage, "https://"));
}

void check_homepage_address(std::string& homepage, std::vector<entry_problem>& problems) {
    if (is_scheme_alone(homepage)) {
        homepage.clear();
    }
    if (homepage.empty()) {
        return;
    }
    std::string address;
    switch (check_homepage(homepage, address)) {
        case homepage_verdict::accepted:
            // What is stored is the address check_homepage gave back, not the text as posted.
            homepage = address;
            return;
        case homepage_verdict::other_scheme:
            problems.push_back({"homepage", "The homepage must be an http or https address."});
            return;
        case homepage_verdict::no_host:
            problems.push_back({"homepage", "The homepage has no site name after its http:// or https://."});
            return;
        case homepage_verdict::has_space:
            problems.push_back({"homepage", "The homepage must not hold spaces."});
            return;
    }
}

}  // namespace

std::string without_surrounding_white_space(std::string_view text) {
    std::size_t begin = 0;
    // begin moves on only after a white space character, so the break leaves it at the start of
    // the first other one. If there is none, it reaches the end of the text and the result is
    // empty.
    for (std::size_t pos = 0; pos < text.size(); begin = pos) {
        if (!is_white_space(next_code_point(text, pos))) {
            break;
        }
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        if (!is_white_space(next_code_point(text, pos))) {
            // Records the position after each character that is not white space, so inner spaces
            // survive: for "  ab c " begin is 2, end finishes at 6 and "ab c" remains.
            end = pos;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::vector<entry_problem> check_entry(const entry_form& posted, entry_form& checked) {
    std::vector<entry_problem> problems;
    // Cleared before posted is read, so the two arguments must be different objects.
    checked = {};
    check_text(name_rule, posted.name, checked.name, problems);
    if (check_text(email_rule, posted.email, checked.email, problems)) {
        check_email(checked.email, problems);
    }
    if (check_text(homepage_rule, posted.homepage, checked.homepage, problems)) {
        check_homepage_address(checked.homepage, problems);
    }
    check_text(town_rule, posted.town, checked.town, problems);
    check_text(message_rule, posted.message, checked.message, problems);
    return problems;
}
