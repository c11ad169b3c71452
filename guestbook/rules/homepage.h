#pragma once

// quillnote's homepage rule, as the guestbook stores and shows homepages:
// an http or https address, "http://" added where the text has no scheme,
// and never an address of any other scheme.

#include <string>
#include <string_view>

enum class homepage_verdict { accepted, other_scheme, no_host, has_space };

// Decides on a homepage as entered (already trimmed, not empty) and gives
// the address to store in `address`.
homepage_verdict check_homepage(std::string_view entered, std::string& address);

// Whether `address` begins with "http://" or "https://" (in any letter case)
// followed by something: the only addresses the list page links to.
bool is_web_address(std::string_view address);
