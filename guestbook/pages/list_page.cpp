/*
 * Answers requests for the guestbook's public pages: the paged list of entries, the notice that an
 * entry awaits review, and the Atom feed. The query string picks the view, one read of the store
 * brings the entries along with the change mark, and the mark goes into the ETag and Last-Modified
 * headers. If the client's validators show that its copy is current, a 304 goes out and no content
 * is built. Otherwise the view's builder fills a string, which is wrapped in the site template or,
 * for the feed, sent as it is. Failures on the way become pages of their own, with a log line
 * where the operator has something to mend.
 */
#include "list_page.h"

#include <charconv>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "escaping.h"
#include "homepage.h"
#include "text_view.h"
#include "time_text.h"

namespace {

// The view decides what is read from the store, which builder runs and which content type is sent.
enum class list_view { page, review, feed };

struct list_query {
    list_view view = list_view::page;
    std::int64_t before = 0;  // 0: from the newest entry
};

// Accepts exactly four forms: an empty query, "review", "feed=atom" and "before=" with a positive
// number. Anything else is refused, so an unknown parameter leads to the 400 page and not to the
// first page.
bool parse_query(std::string_view query, list_query& parsed) {
    parsed = {};
    if (query.empty()) {
        return true;
    }
    if (query == "review") {
        parsed.view = list_view::review;
        return true;
    }
    if (query == "feed=atom") {
        parsed.view = list_view::feed;
        return true;
    }
    constexpr std::string_view before = "before=";
    if (query.substr(0, before.size()) != before) {
        return false;
    }
    const std::string_view digits = query.substr(before.size());
    // The first digit must be 1 to 9, which rules out a sign, leading zeros and 0 itself, the
    // value that stands for the newest entry. Each page thus has one spelling of its number.
    if (digits.empty() || digits.front() < '1' || digits.front() > '9') {
        return false;
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.before);
    // The number must reach the end of the query and fit in 64 bits: "before=12x" stops early and
    // a number of 30 digits is out of range, and both are refused.
    return error == std::errc{} && end == digits.data() + digits.size();
}

web_response page_response(int status, const site_template& page, std::string_view title,
                           std::string_view content) {
    return html_response(status, headed_page(page, title, content));
}

// A page with a single paragraph, used for the errors. `why` is escaped here, so callers pass
// plain text and not markup.
web_response plain_page(int status, const site_template& page, std::string_view title, std::string_view why) {
    std::string content = "<p>";
    append_escaped(content, why);
    content += "</p>\n";
    return page_response(status, page, title, content);
}

// The visitor sees only a general text with status 503. The cause goes into the log line, and the
// wait suggested to the client comes from the settings.
web_response unavailable(const guestbook_settings& settings, const site_template& page,
                         std::string log_line) {
    return retry_later(plain_page(503, page, "The guestbook is busy",
                                  "The guestbook cannot be shown just now. Please try again later."),
                       settings.retry_after_seconds, std::move(log_line));
}

// Carries on from the hash it is given, so several parts can be chained by feeding each result
// into the next call. The cast matters: a negative char would otherwise flip the upper bits too.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), hash, [](std::uint64_t sum, char c) {
        return (sum ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    });
}

// Changes with every change to the entries and with everything else that
// shapes the response: the query, the sizes and the template.
std::string entity_tag(const change_mark& mark, std::string_view query, const guestbook_settings& settings,
                       const site_template& page) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::string_view part :
         {query, std::string_view(page.header), std::string_view(page.footer)}) {
        // The length goes in before each part, so that text moving from one part to the next
        // changes the hash: "ab" and "c" are hashed as "2ab1c", but "a" and "bc" as "1a2bc".
        hash = fnv1a(hash, std::to_string(part.size()));
        hash = fnv1a(hash, part);
    }
    hash = fnv1a(hash, std::to_string(settings.page_size) + '/' + std::to_string(settings.feed_size));
    // A 64-bit value has at most 16 hexadecimal digits, so to_chars cannot run out of room. It
    // writes no terminating NUL, which is why the digits are appended by their end pointer.
    char hex[17];
    const auto end = std::to_chars(hex, hex + 16, hash, 16).ptr;
    std::string tag = "\"";
    // The serial stands in front of the hash: serial 42 gives a tag of the form "42-" and the
    // hexadecimal digits, with the quotes as part of the tag.
    tag += std::to_string(mark.serial);
    tag += '-';
    tag.append(hex, end);
    tag += '"';
    return tag;
}

// If-None-Match compares weakly: "W/" is ignored.
bool tag_matches(std::string_view if_none_match, std::string_view tag) {
    // Takes one candidate per round from the comma-separated list. Splitting at each comma suits
    // the tags made here, which hold only digits, a hyphen and hexadecimal letters between their
    // quotes.
    while (!if_none_match.empty()) {
        const std::size_t comma = if_none_match.find(',');
        std::string_view candidate = trimmed(if_none_match.substr(0, comma), spaces_and_tabs);
        if_none_match.remove_prefix(comma == std::string_view::npos ? if_none_match.size() : comma + 1);
        if (candidate.substr(0, 2) == "W/") {
            candidate.remove_prefix(2);
        }
        // The star matches whatever the current tag is, as HTTP defines it for this header.
        if (candidate == "*" || candidate == tag) {
            return true;
        }
    }
    return false;
}

// If-None-Match decides alone when it is present: if no tag matches, the date is not consulted.
// This is HTTP's order of precedence, and it matters because two changes within one second share a
// date but not a serial.
bool is_unchanged(const list_request& request, std::string_view tag, std::int64_t last_modified) {
    if (request.if_none_match != nullptr) {
        return tag_matches(request.if_none_match, tag);
    }
    if (request.if_modified_since == nullptr) {
        return false;
    }
    const std::optional<std::int64_t> since = parse_http_date(request.if_modified_since);
    // A date that cannot be parsed counts as no condition and leads to a full answer. Equal times
    // count as unchanged.
    return since && last_modified <= *since;
}

// The list's address may already have a query: "/guestbook" becomes "/guestbook?before=40", and
// "/index?p=2" becomes "/index?p=2&before=40". The result is not escaped yet; callers do that when
// they put it into an attribute.
std::string before_link(const std::string& list_url, std::int64_t before) {
    return list_url + (list_url.find('?') == std::string::npos ? "?" : "&") +
           "before=" + std::to_string(before);
}

// Escapes the message piece by piece and puts a line break element between the pieces. The element
// is added outside the escaping, since it would show up as text otherwise.
void append_message(std::string& out, std::string_view message) {
    for (std::size_t start = 0;;) {
        const std::size_t end = message.find('\n', start);
        append_escaped(out, message.substr(start, end - start));
        if (end == std::string_view::npos) {
            return;
        }
        out += "<br>\n";
        start = end + 1;
    }
}

// Each value a visitor wrote sits in its own <bdi>, so that right-to-left
// text or a direction override in it cannot reorder the page around it.
void append_isolated(std::string& out, std::string_view text) {
    out += "<bdi>";
    append_escaped(out, text);
    out += "</bdi>";
}

// The article's id is the target of the fragment in the feed's links, so the two must keep the
// same form.
void append_entry(std::string& out, const guestbook_entry& entry) {
    out += "<article class=\"guestbook-entry\" id=\"entry-" + std::to_string(entry.id) + "\">\n";
    out += "<h2 class=\"guestbook-name\">";
    append_isolated(out, entry.name);
    out += "</h2>\n<p class=\"guestbook-about\">";
    if (!entry.town.empty()) {
        out += "<span class=\"guestbook-town\">";
        append_isolated(out, entry.town);
        out += "</span> ";
    }
    out += "<time datetime=\"" + rfc3339(entry.created) + "\">" + iso_date(entry.created) + "</time>";
    // The address becomes a link only when it passes this test; other text in the field is left
    // out of the page. Escaping alone would not stop a "javascript:" address from working as a
    // link.
    if (is_web_address(entry.homepage)) {
        out += " <a class=\"guestbook-homepage\" href=\"";
        append_escaped(out, entry.homepage);
        out += "\" rel=\"nofollow ugc noopener\">";
        append_isolated(out, entry.homepage);
        out += "</a>";
    }
    out += "</p>\n<p class=\"guestbook-message\">";
    append_message(out, entry.message);
    out += "</p>\n</article>\n";
}

// The ids from `before` up tell where the page of newer entries begins;
// with a page of them or fewer, it is the first page itself.
std::string newer_link(const std::vector<std::int64_t>& newer, const guestbook_settings& settings) {
    const auto page_size = static_cast<std::size_t>(settings.page_size);
    if (newer.empty()) {
        return {};
    }
    // With 10 entries to a page and before=16, up to 11 newer ids are read, counting up from 16.
    // If they are 16 to 26, the tenth is 25 and the link says before=26, a page that shows 25 down
    // to 16. With 10 ids or fewer, the plain list address shows them.
    return newer.size() > page_size ? before_link(settings.list_url, newer[page_size - 1] + 1)
                                    : settings.list_url;
}

// A page's entries are read one more than a page, to tell whether there
// are older ones, and its newer ids only past the first page; the feed
// reads the latest entries.
store_status read_shown(store& entries, const list_query& query, const guestbook_settings& settings,
                        page_read& shown) {
    if (query.view == list_view::feed) {
        return read_page(entries, entry_state::published, 0, settings.feed_size, 0, shown);
    }
    return read_page(entries, entry_state::published, query.before, settings.page_size + 1,
                     query.before != 0 ? settings.page_size + 1 : 0, shown);
}

// Trims `shown.entries` to one page, which is why it takes the read result by a non-const
// reference.
void list_content(page_read& shown, const list_query& query, const guestbook_settings& settings,
                  std::string& content) {
    std::vector<guestbook_entry>& page = shown.entries;
    const auto page_size = static_cast<std::size_t>(settings.page_size);
    std::string older;
    if (page.size() > page_size) {
        // The extra entry has only shown that older ones exist. With a page size of 10 and ids 35
        // to 25 read, 25 is dropped and the link says before=26, so that the next page begins with
        // 25.
        page.resize(page_size);
        older = before_link(settings.list_url, page.back().id);
    }
    const std::string newer = newer_link(shown.newer, settings);
    content += "<div class=\"guestbook-entries\">\n";
    if (page.empty()) {
        // An empty result without a starting point means an empty guestbook. With one, it means
        // only that nothing lies below that id.
        content += query.before == 0 ? "<p>No entries yet.</p>\n" : "<p>No older entries.</p>\n";
    }
    for (const guestbook_entry& entry : page) {
        append_entry(content, entry);
    }
    content += "</div>\n";
    if (!newer.empty() || !older.empty()) {
        content += "<nav class=\"guestbook-pages\">\n";
        if (!newer.empty()) {
            content += "<a rel=\"prev\" href=\"" + escaped(newer) + "\">Newer entries</a>\n";
        }
        if (!older.empty()) {
            content += "<a rel=\"next\" href=\"" + escaped(older) + "\">Older entries</a>\n";
        }
        content += "</nav>\n";
    }
}

constexpr std::string_view list_title = "Guestbook entries";
constexpr std::string_view review_title = "Thank you for your entry";

std::string review_content(const guestbook_settings& settings) {
    return "<p>Your entry is awaiting review. It will be shown once the guestbook's "
           "owner has approved it.</p>\n<p><a href=\"" +
           escaped(settings.list_url) + "\">Back to the guestbook</a></p>\n";
}

// The feed's ids are tag URIs under the server's name; only letters,
// digits, "." and "-" of it are kept, so that every id is a valid URI.
std::string tag_authority(std::string_view server_name) {
    std::string authority;
    for (const char c : server_name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
            authority += c;
        } else if (c >= 'A' && c <= 'Z') {
            authority += static_cast<char>(c - 'A' + 'a');
        }
    }
    return authority.empty() ? "localhost" : authority;
}

// Builds the whole document as a string. Text from entries and the link addresses go through
// escaping, because a single stray "<" or "&" would make the XML unreadable.
void feed_content(const page_read& shown, const list_request& request, const guestbook_settings& settings,
                  std::string& feed) {
    const change_mark& mark = shown.mark;
    const std::vector<guestbook_entry>& latest = shown.entries;
    const std::string authority = tag_authority(text_of(request.server_name));
    feed = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
    feed += "<title>Guestbook</title>\n<id>tag:" + authority + ",2026:guestbook</id>\n";
    // The feed's own time is that of the last change, not that of the newest entry, so it also
    // moves when a change adds no entry.
    feed += "<updated>" + rfc3339(mark.time) + "</updated>\n";
    feed += "<link rel=\"alternate\" type=\"text/html\" href=\"" + escaped(settings.list_url) + "\"/>\n";
    for (const guestbook_entry& entry : latest) {
        feed += "<entry>\n<title>";
        append_escaped(feed, entry.name);
        // The id is made from the creation date and the number of the entry. Feed readers
        // recognise entries by it, so a change to its form would make old entries appear as new.
        feed += "</title>\n<id>tag:" + authority + ',' + iso_date(entry.created) + ":guestbook/entry-" +
                std::to_string(entry.id) + "</id>\n";
        feed += "<updated>" + rfc3339(entry.created) + "</updated>\n<author><name>";
        append_escaped(feed, entry.name);
        feed += "</name></author>\n<link rel=\"alternate\" type=\"text/html\" href=\"" +
                escaped(before_link(settings.list_url, entry.id + 1) + "#entry-" + std::to_string(entry.id)) +
                "\"/>\n<content type=\"text\">";
        append_escaped(feed, entry.message);
        feed += "</content>\n</entry>\n";
    }
    feed += "</feed>\n";
}

// Tests the query first, then the template, then the database, and the first failure decides the
// answer. The error answers return before the caching headers are added, so they carry no ETag.
web_response answer_reading(const list_request& request, const guestbook_settings& settings,
                            const loaded_template& page, store* entries, const store_status& opened) {
    list_query query;
    if (!parse_query(text_of(request.query), query)) {
        return plain_page(400, page.parts, "Page not found",
                          "This address does not name a page of the guestbook.");
    }
    if (!page.error.empty()) {
        web_response failure = plain_page(500, page.parts, "The guestbook is not set up",
                                          "The guestbook's page template cannot be read.");
        failure.log_line = page.error;
        return failure;
    }
    if (entries == nullptr) {
        return unavailable(settings, page.parts, "cannot open the database: " + opened.detail);
    }
    // The tag and the entries shown come from one state of the database:
    // the entries come with the change mark in one read, which also costs
    // less than a read of the mark alone and then one of the entries.
    page_read shown;
    // The review notice shows no entries, so it needs only the change mark for its headers.
    const store_status read = query.view == list_view::review ? newest_change(*entries, shown.mark)
                                                              : read_shown(*entries, query, settings, shown);
    if (!read) {
        return unavailable(settings, page.parts, "cannot read the database: " + read.detail);
    }
    const change_mark& mark = shown.mark;
    const std::string tag = entity_tag(mark, text_of(request.query), settings, page.parts);
    // Decided before any content is built, which spares a 304 the work of rendering.
    const bool unchanged = is_unchanged(request, tag, mark.time);
    std::string content;
    if (!unchanged) {
        switch (query.view) {
            case list_view::page:
                list_content(shown, query, settings, content);
                break;
            case list_view::feed:
                feed_content(shown, request, settings, content);
                break;
            case list_view::review:
                content = review_content(settings);
                break;
        }
    }
    web_response answer;
    if (unchanged) {
        answer.status = 304;
        answer.send_body = false;
    } else {
        if (query.view == list_view::feed) {
            answer.headers.emplace_back("Content-Type", "application/atom+xml; charset=utf-8");
            answer.body = std::move(content);
        } else {
            // This replaces the whole response, so the shared headers can only be added after it.
            answer = page_response(200, page.parts,
                                   query.view == list_view::review ? review_title : list_title, content);
        }
    }
    // These headers go out with 200 and 304 alike. "no-cache" lets a client store the page but
    // makes it ask again before each use, and the tag then keeps that question cheap.
    answer.headers.emplace_back("ETag", tag);
    answer.headers.emplace_back("Last-Modified", http_date(mark.time));
    answer.headers.emplace_back("Cache-Control", "no-cache");
    return answer;
}

}  // namespace

// Turns away other methods before anything is read from the store.
web_response answer_list_page(const list_request& request, const guestbook_settings& settings,
                              const loaded_template& page, store* entries, const store_status& opened) {
    const std::string_view method = text_of(request.method);
    if (method != "GET" && method != "HEAD") {
        web_response response =
            plain_page(405, page.parts, "Method not allowed", "This page answers GET and HEAD.");
        response.headers.emplace_back("Allow", "GET, HEAD");
        return response;
    }
    web_response response = answer_reading(request, settings, page, entries, opened);
    // HEAD takes the same path as GET, so its status and headers are those GET would get; only the
    // body is held back.
    if (method == "HEAD") {
        response.send_body = false;
    }
    return response;
}
