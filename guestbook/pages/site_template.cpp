/*
 * Splits the site's template at its marker line and puts pages together from the two halves.
 * load_template_setting yields usable parts even when the file is not, by falling back to the
 * built-in template, and headed_page and wrapped then build the page from header, content and
 * footer.
 */
#include "site_template.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "escaping.h"

bool split_site_template(std::string_view text, site_template& parts) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        // The last line may lack its newline; `next` is then the end of the text and the footer
        // comes out empty.
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (is_template_marker_line(
                text.substr(start, next - start - (end == std::string_view::npos ? 0 : 1)))) {
            // The marker line itself goes into neither half: with the marker as the second line,
            // the header ends with the first line's newline and the footer starts at the third
            // line.
            parts.header.assign(text.substr(0, start));
            parts.footer.assign(text.substr(next));
            return true;
        }
        start = next;
    }
    return false;
}

bool load_site_template(const std::string& path, site_template& parts, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting a stream buffer that yields no characters sets failbit, so an empty file fails
    // here too.
    if (!in || !(text << in.rdbuf())) {
        error = "cannot read the site template " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!split_site_template(text.str(), parts)) {
        error = "the site template " + path + " has no line " + std::string(template_marker);
        return false;
    }
    return true;
}

site_template built_in_template() {
    std::string header =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    header += title_placeholder;
    header +=
        "</title>\n"
        // A visitor's word longer than the line must wrap, not widen the page.
        "<style>body { overflow-wrap: anywhere; }</style>\n</head>\n<body>\n<main>\n";
    return {std::move(header), "</main>\n</body>\n</html>\n"};
}

loaded_template load_template_setting(const std::string& path) {
    loaded_template loaded;
    // An empty path skips the load and leaves `error` empty, which tells "no file set" from "file
    // unusable".
    if (path.empty() || !load_site_template(path, loaded.parts, loaded.error)) {
        loaded.parts = built_in_template();
    }
    return loaded;
}

std::string wrapped(const site_template& parts, std::string_view title, std::string_view content) {
    std::string page;
    page.reserve(parts.header.size() + content.size() + parts.footer.size());
    const std::string_view header = parts.header;
    std::size_t start = 0;
    for (std::size_t found = header.find(title_placeholder); found != std::string_view::npos;
         found = header.find(title_placeholder, start)) {
        // The search runs over the header, not the page being built, so a title that itself
        // contains the placeholder is not filled again.
        page += header.substr(start, found - start);
        append_escaped(page, title);
        start = found + title_placeholder.size();
    }
    // The rest after the last placeholder, or the whole header when it has none.
    page += header.substr(start);
    page += content;
    page += parts.footer;
    return page;
}

std::string headed_page(const site_template& parts, std::string_view title, std::string_view content) {
    std::string body = "<h1>";
    append_escaped(body, title);
    body += "</h1>\n";
    body += content;
    // `title` is passed on unescaped because wrapped escapes it; passing the escaped form would
    // show "&amp;" in the browser's tab.
    return wrapped(parts, title, body);
}
