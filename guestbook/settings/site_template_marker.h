#pragma once

// The line that splits the file of the site_template setting into the
// pages' header and footer: the pages split the file at it, and the
// operator's check looks for it before a page would fail without it. And
// the text that the header may hold where each page's own title goes.

#include <algorithm>
#include <string_view>

// A line holding only this (and white space) separates header from footer.
inline constexpr std::string_view template_marker = "<!-- guestbook entries -->";

// Whether `line`, without its LF, is the marker line: spaces and tabs are
// allowed around the marker, and a CR after it (a file with CR LF lines).
constexpr bool is_template_marker_line(std::string_view line) {
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    const auto last = line.find_last_not_of(" \t\r");
    return last != std::string_view::npos && line.substr(0, last + 1) == template_marker;
}

// Each occurrence of this in the header, in its <title> for one, becomes the
// page's own title, escaped. A header without it is sent as it is.
inline constexpr std::string_view title_placeholder = "<!-- guestbook title -->";
