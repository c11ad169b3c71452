#include "homepage.h"

#include <algorithm>

#include "ascii_case.h"

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t web_scheme_size(std::string_view text) {
    if (starts_with_ignoring_case(text, "http://")) {
        return 7;
    }
    if (starts_with_ignoring_case(text, "https://")) {
        return 8;
    }
    return 0;
}

// A host followed by a port ("www.example.org:8080/") looks like a scheme;
// digits up to the end of the authority after the colon tell it apart.
bool is_port(std::string_view after_colon) {
    std::size_t digits = 0;
    while (digits < after_colon.size() && is_digit(after_colon[digits])) {
        ++digits;
    }
    return digits > 0 && (digits == after_colon.size() || after_colon[digits] == '/' ||
                          after_colon[digits] == '?' || after_colon[digits] == '#');
}

// Whether `text` opens with a scheme and its colon: a letter, then letters,
// digits, "+", "-" or ".", then ":" that does not start a port.
bool has_scheme(std::string_view text) {
    if (text.empty() || !is_ascii_letter(text[0])) {
        return false;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            return !is_port(text.substr(i + 1));
        }
        if (!is_ascii_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return false;
}

}  // namespace

// The entry step shows any homepage, with "http://" in front of one that is
// not an http or https address. The guestbook refuses instead: it stores the
// homepage and links it on the list page for every reader, so another
// scheme, a missing host or a space goes back to the visitor to correct.
homepage_verdict check_homepage(std::string_view entered, std::string& address) {
    if (std::any_of(entered.begin(), entered.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
        return homepage_verdict::has_space;
    }
    const std::size_t scheme = web_scheme_size(entered);
    if (scheme == 0 && has_scheme(entered)) {
        return homepage_verdict::other_scheme;
    }
    address.assign(scheme == 0 ? "http://" : "");
    address += entered;
    return is_web_address(address) ? homepage_verdict::accepted : homepage_verdict::no_host;
}

bool is_web_address(std::string_view address) {
    const std::size_t scheme = web_scheme_size(address);
    return scheme != 0 && address.size() > scheme && address[scheme] != '/';
}
