#pragma once

// The site's template, which wraps every page of the guestbook's programs:
// a file holding the header and the footer, split at the marker line. The
// header may hold the title placeholder, which each page fills with its own
// title.

#include <string>
#include <string_view>

#include "site_template_marker.h"

struct site_template {
    std::string header;  // up to the marker line
    std::string footer;  // after it
};

// Splits `text`; false when it has no marker line.
bool split_site_template(std::string_view text, site_template& parts);

// Reads and splits the file at `path`. False, with the reason for the
// operator in `error`, when it cannot be read or has no marker line.
bool load_site_template(const std::string& path, site_template& parts, std::string& error);

// A plain UTF-8 page for when the site's template is not set or cannot be
// read: the title placeholder in its <title>, the content in its <main>.
site_template built_in_template();

// The template as the site_template setting gives it: `error` says why the
// file set there cannot be used (and `parts` is then the built-in one);
// empty when all is well or no file is set.
struct loaded_template {
    site_template parts;
    std::string error;
};
loaded_template load_template_setting(const std::string& path);

// The page: the header with `title` (plain text) in place of each title
// placeholder, `content`, then the footer.
std::string wrapped(const site_template& parts, std::string_view title, std::string_view content);

// The page whose heading is its title too, so that a visitor's browser tab
// and history tell the pages apart: <h1>, then `content`, wrapped.
std::string headed_page(const site_template& parts, std::string_view title, std::string_view content);
