// The list page: keyset pages, escaping of hostile entries, the template,
// conditional requests, HEAD, the review page and the Atom feed.

#include "list_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "web_test_support.h"

namespace {

// What a test may vary in a request besides its query, set by designated initializers such as
// {.method = "HEAD"}. A null header pointer stands for a header that was not sent.
struct get_options {
    const char* method = "GET";
    const char* if_none_match = nullptr;
    const char* if_modified_since = nullptr;
};

// On either engine: the same entries give the same pages.
class ListPage : public store_fixture, public testing::WithParamInterface<engine> {
protected:
    // The fixture's engine is the test parameter, so each test below runs once for each value
    // listed in the instantiation.
    engine engine_under_test() const override { return GetParam(); }

    // Calls the page directly, without a web server. The request holds bare pointers into the
    // query and the options, which stay valid because the response is built before this returns.
    // Settings and page are read anew at each call, so a test can change them between two
    // requests.
    web_response get(const std::string& query, const get_options& options = {}) {
        list_request request;
        request.method = options.method;
        request.query = query.c_str();
        request.if_none_match = options.if_none_match;
        request.if_modified_since = options.if_modified_since;
        // The mixed case is deliberate: the feed test expects the ids it builds from this name in
        // lower case.
        request.server_name = "Guestbook.Example";
        return answer_list_page(request, settings, page, entries, opened);
    }

    using field_value = std::pair<std::string guestbook_entry::*, std::string>;

    // Imports one entry and fills what the test leaves empty with text derived from the id. Values
    // are given as pairs of a member pointer and its text, so a table row can name the field that
    // it attacks. A fatal assertion in here ends this helper, not the test that called it.
    void add(std::int64_t id, entry_state state = entry_state::published,
             const std::vector<field_value>& values = {}) {
        guestbook_entry entry;
        for (const auto& [field, value] : values) {
            entry.*field = value;
        }
        entry.id = id;
        entry.state = state;
        // One hour apart, so a higher id is also a later entry. Id 7 gives 1700025200, which is
        // 2023-11-15T05:13:20Z, and id 2 gives 2023-11-15T00:13:20Z; tests spell out both.
        entry.created = 1700000000 + id * 3600;
        if (entry.name.empty()) {
            entry.name = "Visitor " + std::to_string(id);
        }
        if (entry.message.empty()) {
            entry.message = "Message " + std::to_string(id);
        }
        if (entry.email.empty()) {
            // A marker for private data: the paging test searches whole pages for "secret" and for
            // the start of the network below, and neither may appear.
            entry.email = "secret" + std::to_string(id) + "@example.org";
        }
        entry.network = "203.0.113.0/24";
        if (engine_under_test() == engine::postgresql) {
            // Its text cannot hold NUL, which the store refuses; SOH is
            // another control character that the page must replace alike.
            for (std::string* text : {&entry.name, &entry.town, &entry.message}) {
                std::replace(text->begin(), text->end(), '\0', '\x01');
            }
        }
        bool added = false;
        ASSERT_TRUE(import_entry(*entries, entry, added));
        ASSERT_TRUE(added);
    }

    // Built anew with the fixture for each test, so a changed page size or template does not reach
    // the next one.
    guestbook_settings settings;
    // The second member is the load error; empty means that the template can be used.
    loaded_template page{built_in_template(), ""};
};

// The ids of the entries the page shows, in page order.
std::vector<std::int64_t> shown_ids(const std::string& body) {
    std::vector<std::int64_t> ids;
    // Kept in a variable because the iterator refers to the expression while it walks the body.
    const std::regex entry_id("id=\"entry-([0-9]+)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry_id); it != std::sregex_iterator();
         ++it) {
        ids.push_back(std::stoll((*it)[1]));
    }
    return ids;
}

// Returns the address of the link with this rel, or nothing if the page has none. The rel must be
// the first attribute and the href the last, so a change in how the page writes its paging links
// shows up here as a missing link.
std::optional<std::string> link_with_rel(const std::string& body, const std::string& rel) {
    const std::regex link("<a rel=\"" + rel + "\" href=\"([^\"]*)\">");
    std::smatch match;
    if (!std::regex_search(body, match, link)) {
        return std::nullopt;
    }
    return match[1].str();
}

TEST_P(ListPage, ShowsPublishedEntriesNewestFirstAPageAtATime) {
    settings.page_size = 3;
    for (std::int64_t id = 1; id <= 10; ++id) {
        // With 4 held, the published ids are 10 to 5 and 3 to 1: nine entries, or three full
        // pages. The gap shows that a page is filled by counting published entries, not by
        // subtracting ids.
        add(id, id == 4 ? entry_state::held : entry_state::published);
    }
    // These two are newer than anything published, so the first page must still start at 10 and
    // offer no newer link.
    add(11, entry_state::held);
    add(12, entry_state::hidden);
    struct row {
        std::string query;
        std::vector<std::int64_t> ids;
        std::optional<std::string> newer;
        std::optional<std::string> older;
    };
    // An older link carries the lowest id shown. A newer link takes the next three published
    // entries upwards and adds one to the highest: after "before=2" these are 2, 3 and 5, giving
    // "before=6"; after "before=1" they are 1, 2 and 3, giving "before=4" although 4 is held. When
    // they reach the newest entry, as 8, 9 and 10 do, the link is the plain address. Bounds need
    // not name an existing entry: 13 and 99 show the first page.
    const std::vector<row> rows = {
        {"", {10, 9, 8}, std::nullopt, "/cgi-bin/guestbook?before=8"},
        {"before=8", {7, 6, 5}, "/cgi-bin/guestbook", "/cgi-bin/guestbook?before=5"},
        {"before=5", {3, 2, 1}, "/cgi-bin/guestbook?before=8", std::nullopt},
        {"before=4", {3, 2, 1}, "/cgi-bin/guestbook?before=8", std::nullopt},
        {"before=2", {1}, "/cgi-bin/guestbook?before=6", std::nullopt},
        {"before=1", {}, "/cgi-bin/guestbook?before=4", std::nullopt},
        {"before=13", {10, 9, 8}, std::nullopt, "/cgi-bin/guestbook?before=8"},
        {"before=99", {10, 9, 8}, std::nullopt, "/cgi-bin/guestbook?before=8"},
    };
    for (const row& r : rows) {
        const web_response response = get(r.query);
        ASSERT_EQ(response.status, 200) << r.query;
        EXPECT_EQ(shown_ids(response.body), r.ids) << r.query;
        EXPECT_EQ(link_with_rel(response.body, "prev"), r.newer) << r.query;
        EXPECT_EQ(link_with_rel(response.body, "next"), r.older) << r.query;
        EXPECT_EQ(response.body.find("secret"), std::string::npos) << r.query;
        EXPECT_EQ(response.body.find("203.0.113"), std::string::npos) << r.query;
    }
    // Going past the oldest entry is an ordinary page with a notice, not an error.
    EXPECT_NE(get("before=1").body.find("No older entries"), std::string::npos);
}

TEST_P(ListPage, FollowsItsOwnLinksThroughEveryEntryOnce) {
    settings.page_size = 7;
    for (std::int64_t id = 1; id <= 50; ++id) {
        // Holds 10 of the 50, which leaves 40 entries: five pages of seven and a last one of five.
        // The held ids fall at different places in the pages.
        add(id, id % 5 == 0 ? entry_state::held : entry_state::published);
    }
    std::vector<std::int64_t> seen;
    std::string query;
    std::vector<std::string> queries;
    for (;;) {
        // Keeps the queries in the order visited, the first being empty, for the walk back below.
        queries.push_back(query);
        const web_response response = get(query);
        ASSERT_EQ(response.status, 200);
        const std::vector<std::int64_t> ids = shown_ids(response.body);
        EXPECT_LE(ids.size(), 7u);
        seen.insert(seen.end(), ids.begin(), ids.end());
        const std::optional<std::string> older = link_with_rel(response.body, "next");
        if (!older) {
            break;
        }
        // An older link always carries a query, so what follows the question mark is the next
        // request.
        query = older->substr(older->find('?') + 1);
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t id = 50; id >= 1; --id) {
        if (id % 5 != 0) {
            expected.push_back(id);
        }
    }
    // One comparison covers order, gaps and repeats across page borders.
    EXPECT_EQ(seen, expected);
    // Each page's newer link leads to the page before it.
    for (std::size_t i = 1; i < queries.size(); ++i) {
        const std::optional<std::string> newer = link_with_rel(get(queries[i]).body, "prev");
        ASSERT_TRUE(newer.has_value());
        // Compares the entries shown rather than the addresses, since two bounds can name the same
        // page, as "before=5" and "before=4" do in the test above. A newer link without a question
        // mark is the first page, which is the empty query.
        EXPECT_EQ(
            shown_ids(
                get(newer->find('?') == std::string::npos ? "" : newer->substr(newer->find('?') + 1)).body),
            shown_ids(get(queries[i - 1]).body));
    }
}

TEST_P(ListPage, RefusesAMalformedQuery) {
    // The long number does not fit in 64 bits and must be refused, not wrapped or clamped. Zero,
    // signs, trailing characters, repeated and unknown parameters are refused too, and "review" is
    // accepted only as a bare word.
    for (const std::string query : {"before=abc", "before=", "before=0", "before=-1", "before=+5",
                                    "before=1x", "before=99999999999999999999", "x=1", "before=5&before=6",
                                    "feed=rss", "before=5&x", "review=1", "<script>"}) {
        const web_response response = get(query);
        EXPECT_EQ(response.status, 400) << query;
        // The last query is itself markup, so this also shows that the error page does not repeat
        // the query unescaped.
        EXPECT_EQ(response.body.find("<script"), std::string::npos);
    }
}

TEST_P(ListPage, AnswersOnlyGetAndHead) {
    // Method names are case-sensitive in HTTP, so "get" is not GET.
    for (const char* method : {"POST", "PUT", "DELETE", "get"}) {
        const web_response response = get("", {.method = method});
        EXPECT_EQ(response.status, 405) << method;
        EXPECT_EQ(header_of(response, "Allow"), "GET, HEAD");
    }
}

// Every tag on the page is one the page writes itself, each attribute
// whole; a link's address is the list page's own or an http(s) address.
void expect_only_own_markup(const std::string& body, const std::string& description) {
    // Matches one whole tag: an optional slash, a lower-case name, then attributes that each
    // follow a single space and hold no quote or angle bracket. A value that broke out of its
    // attribute leaves something that this cannot match.
    const std::regex tag(R"re(<(/?)([a-z0-9]+)((?: [a-z-]+="[^"<>]*")*)>)re");
    const std::regex attribute(R"re( ([a-z-]+)="([^"]*)")re");
    // The h1 is absent because the scan starts at the entries' div, which comes after the heading.
    const std::vector<std::string> allowed = {"div",  "article", "h2", "bdi", "p",
                                              "span", "time",    "a",  "br",  "nav"};
    const std::size_t start = body.find("<div class=\"guestbook-entries\">");
    ASSERT_NE(start, std::string::npos) << description;
    // Up to the template's footer, which closes the main element.
    const std::size_t end = body.rfind("</main>");
    // Visits each "<" in the entries, so one that was left unescaped in a visitor's text is taken
    // as a tag and has to pass the same checks. If the template has no closing main tag, end is
    // npos and the scan runs to the last "<".
    for (std::size_t pos = body.find('<', start); pos < end; pos = body.find('<', pos + 1)) {
        std::smatch match;
        const std::string rest = body.substr(pos, 3000);
        // Without match_continuous the search would skip a broken tag and accept the next good
        // one. With it, the match must begin at this very "<".
        ASSERT_TRUE(std::regex_search(rest, match, tag, std::regex_constants::match_continuous))
            << description << ": " << rest.substr(0, 200);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), match[2].str()), allowed.end())
            << description << ": " << match[0];
        const std::string attributes = match[3];
        for (auto it = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
             it != std::sregex_iterator(); ++it) {
            const std::string name = (*it)[1];
            const std::string value = (*it)[2];
            // Event handlers such as onclick start with these two letters.
            EXPECT_EQ(name.substr(0, 2) == "on", false) << description << ": " << match[0];
            if (name == "href") {
                EXPECT_TRUE(value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0 ||
                            value.rfind("/cgi-bin/guestbook", 0) == 0)
                    << description << ": " << value;
            }
        }
    }
}

TEST_P(ListPage, EscapesHostileEntries) {
    struct row {
        std::string description;
        std::string guestbook_entry::*field;
        std::string value;
        std::string shown;  // how the value appears, escaped
    };
    using e = guestbook_entry;
    // Literals are split after some hex escapes because a following letter such as "e" or "b"
    // would be read as another hex digit. The last row gives its length, 6, since a string built
    // from a bare pointer would stop at the NUL. Direction overrides are kept but must sit inside
    // a bdi element, which confines their effect, while control characters become U+FFFD.
    const std::vector<row> rows = {
        {"a script element", &e::name, "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"an attribute break", &e::town, "\"onmouseover=\"alert(1)", "&quot;onmouseover=&quot;alert(1)"},
        {"a single-quote break", &e::message, "' onfocus='alert(1)", "&#39; onfocus=&#39;alert(1)"},
        {"a script homepage", &e::homepage, "javascript:alert(1)", ""},
        {"a homepage with spaces before its scheme", &e::homepage, " javascript:alert(1)", ""},
        {"a data homepage", &e::homepage, "data:text/html,<script>alert(1)</script>", ""},
        {"a homepage that breaks its attribute", &e::homepage, "http://a.example/\"onmouseover=\"alert(1)",
         "href=\"http://a.example/&quot;onmouseover=&quot;alert(1)\""},
        {"a textarea end", &e::message, "</textarea><img src=x onerror=alert(1)>",
         "&lt;/textarea&gt;&lt;img src=x onerror=alert(1)&gt;"},
        {"a right-to-left override", &e::name,
         "\xE2\x80\xAE"
         "evil\xE2\x80\xAC",
         "<bdi>\xE2\x80\xAE"
         "evil"},
        {"zero-width characters", &e::town,
         "a\xE2\x80\x8B\xE2\x80\x8D"
         "b",
         "a\xE2\x80\x8B\xE2\x80\x8D"
         "b"},
        {"an entity", &e::message, "&lt;script&gt;", "&amp;lt;script&amp;gt;"},
        {"line ends", &e::message, "one\ntwo<br>", "one<br>\ntwo&lt;br&gt;"},
        {"a comment opener", &e::message, "<!-- x", "&lt;!-- x"},
        {"a NUL and an escape", &e::message, std::string("a\0\x1B[2J", 6), "a\xEF\xBF\xBD\xEF\xBF\xBD[2J"},
    };
    std::int64_t id = 0;
    for (const row& r : rows) {
        // Each new entry is the newest, so it is on the first page whatever the page size. Earlier
        // rows' entries stay in the store and may be checked again beside it.
        add(++id, entry_state::published, {{r.field, r.value}});
        const web_response response = get("");
        ASSERT_EQ(response.status, 200);
        expect_only_own_markup(response.body, r.description);
        EXPECT_NE(response.body.find(r.shown), std::string::npos) << r.description;
    }
    const std::string body = get("").body;
    EXPECT_NE(body.find("<a class=\"guestbook-homepage\" href=\"http://a.example/"), std::string::npos);
    EXPECT_NE(body.find("rel=\"nofollow ugc noopener\""), std::string::npos);
    // Looks for the refused schemes at the start of a link's address, where a browser would act on
    // them; the same words in escaped text do no harm.
    EXPECT_EQ(body.find("href=\"javascript"), std::string::npos);
    EXPECT_EQ(body.find("href=\" javascript"), std::string::npos);
    EXPECT_EQ(body.find("href=\"data"), std::string::npos);
}

TEST_P(ListPage, ShowsEachEntrysValuesAndDate) {
    using e = guestbook_entry;
    add(7, entry_state::published,
        {{&e::name, "Ann"},
         {&e::homepage, "https://ann.example/"},
         {&e::town, "Bergen"},
         {&e::message, "Hi"}});
    const std::string body = get("").body;
    EXPECT_NE(body.find("<article class=\"guestbook-entry\" id=\"entry-7\">"), std::string::npos);
    EXPECT_NE(body.find("<bdi>Ann</bdi>"), std::string::npos);
    EXPECT_NE(body.find("<bdi>Bergen</bdi>"), std::string::npos);
    // The machine-readable value holds the full UTC time, the visible text just the day.
    EXPECT_NE(body.find("<time datetime=\"2023-11-15T05:13:20Z\">2023-11-15</time>"), std::string::npos)
        << body;
    EXPECT_NE(body.find("href=\"https://ann.example/\" rel=\"nofollow ugc noopener\""), std::string::npos);
}

TEST_P(ListPage, WrapsThePageInTheSiteTemplate) {
    // The marker line has indentation, trailing spaces and a CRLF. The page must replace the line
    // as a whole, so the header ends after the h1 line and the footer starts at its own tag.
    ASSERT_TRUE(
        split_site_template("<html><head><meta charset=\"utf-8\"></head><body>\n<h1>Ours</h1>\n"
                            "  <!-- guestbook entries -->  \r\n<footer>end</footer></body></html>\n",
                            page.parts));
    add(1);
    const web_response response = get("");
    EXPECT_EQ(header_of(response, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.body.rfind("<html><head><meta charset=\"utf-8\"></head><body>\n<h1>Ours</h1>\n", 0),
              0u);
    EXPECT_NE(response.body.find("</div>\n<footer>end</footer></body></html>\n"), std::string::npos);
    EXPECT_EQ(response.body.find("guestbook entries -->"), std::string::npos);
    // Error pages wear it too.
    EXPECT_EQ(get("before=x").body.rfind("<html><head>", 0), 0u);
    site_template unsplit;
    // A marker that shares its line with other markup does not count, and the split reports
    // failure.
    EXPECT_FALSE(split_site_template("<html><!-- guestbook entries --></html>", unsplit));
}

// The template's title placeholder, wherever the header holds it, takes each
// page's own title, which its heading repeats; one in the footer is left.
TEST_P(ListPage, GivesEachPageItsOwnTitleAndHeading) {
    ASSERT_TRUE(
        split_site_template("<title><!-- guestbook title --> | Ours</title>\n"
                            "<meta name=\"title\" content=\"<!-- guestbook title -->\">\n"
                            "<!-- guestbook entries -->\n<!-- guestbook title -->\n",
                            page.parts));
    add(1);
    // Covers a filled list, an empty one, the review page and an error page, which all go through
    // the same title and heading.
    const struct {
        std::string query;
        std::string title;
        std::string opening;  // what the content opens with after its heading
    } rows[] = {
        {"", "Guestbook entries", "<div class=\"guestbook-entries\">\n<article"},
        {"before=1", "Guestbook entries", "<div class=\"guestbook-entries\">\n<p>No older entries."},
        {"review", "Thank you for your entry", "<p>Your entry is awaiting review."},
        {"x=1", "Page not found", "<p>"},
    };
    for (const auto& r : rows) {
        const std::string body = get(r.query).body;
        // The expected start of the body is spelled out in full, so it checks both header
        // placeholders, the h1 and the first content in one comparison.
        const std::string header = "<title>" + r.title + " | Ours</title>\n<meta name=\"title\" content=\"" +
                                   r.title + "\">\n<h1>" + r.title + "</h1>\n" + r.opening;
        EXPECT_EQ(body.substr(0, header.size()), header) << r.query;
        EXPECT_TRUE(body.ends_with(">\n<!-- guestbook title -->\n")) << r.query << ": " << body;
    }
}

TEST_P(ListPage, ReportsATemplateItCannotUse) {
    const std::string without_marker = (folder.path / "template-without-marker.html").string();
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before it is loaded.
    std::ofstream(without_marker) << "<html><body></body></html>\n";
    for (const std::string& path : {without_marker, (folder.path / "no-such-template.html").string()}) {
        // Loading does not throw or stop the test: the failure is kept in the page's error and
        // turns into a 500 when a request is answered.
        page = load_template_setting(path);
        const web_response response = get("");
        EXPECT_EQ(response.status, 500) << path;
        EXPECT_NE(response.log_line.find(path), std::string::npos) << response.log_line;
        // Neither path provides this tag, so the error page must have been wrapped in some other
        // template.
        EXPECT_NE(response.body.find("<meta charset=\"utf-8\">"), std::string::npos);
    }
    const std::string good = (folder.path / "template-good.html").string();
    std::ofstream(good) << "<p>top</p>\n<!-- guestbook entries -->\n<p>bottom</p>\n";
    page = load_template_setting(good);
    EXPECT_EQ(page.error, "");
    // The heading and the entries take the place of the marker line, directly after the header.
    EXPECT_EQ(get("").body.rfind("<p>top</p>\n<h1>Guestbook entries</h1>\n<div", 0), 0u);
}

TEST_P(ListPage, WrapsThePageInTheSampleSitesTemplate) {
    page = load_template_setting(SAMPLE_TEMPLATE);
    ASSERT_EQ(page.error, "");
    add(1);
    const std::string body = get("").body;
    EXPECT_EQ(body.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_NE(body.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(body.find("<title>Guestbook entries</title>"), std::string::npos);
    // The page's heading and content are the template's main landmark.
    EXPECT_NE(body.find("<main>\n"), std::string::npos);
    EXPECT_LT(body.find("<main>\n"),
              body.find("<h1>Guestbook entries</h1>\n<div class=\"guestbook-entries\">"));
    EXPECT_LT(body.find("<div class=\"guestbook-entries\">"), body.find("</main>\n</body>"));
    expect_only_own_markup(body, "the sample site's template");
}

TEST_P(ListPage, AnswersConditionalRequests) {
    add(1);
    const web_response first = get("");
    const std::optional<std::string> tag = header_of(first, "ETag");
    const std::optional<std::string> modified = header_of(first, "Last-Modified");
    ASSERT_TRUE(tag && modified);
    EXPECT_EQ(tag->front(), '"');
    EXPECT_EQ(tag->back(), '"');

    // The tag is sent back exactly as received, quotes included, as a browser would do.
    const web_response unchanged = get("", {.if_none_match = tag->c_str()});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_FALSE(unchanged.send_body);
    EXPECT_EQ(header_of(unchanged, "ETag"), tag);
    EXPECT_EQ(response_text(unchanged).find("<"), std::string::npos);
    // If-None-Match may hold a list, and its comparison ignores the W/ prefix, so the second item
    // matches the page's tag.
    const std::string listed = "\"other\", W/" + *tag;
    EXPECT_EQ(get("", {.if_none_match = listed.c_str()}).status, 304);
    EXPECT_EQ(get("", {.if_none_match = "*"}).status, 304);
    EXPECT_EQ(get("", {.if_none_match = "\"other\""}).status, 200);
    EXPECT_EQ(get("", {.if_modified_since = modified->c_str()}).status, 304);
    EXPECT_EQ(get("", {.if_modified_since = "Mon, 01 Jan 2001 00:00:00 GMT"}).status, 200);
    // A date that cannot be parsed is ignored and the full page is sent.
    EXPECT_EQ(get("", {.if_modified_since = "yesterday"}).status, 200);
    // If-None-Match decides when both are sent.
    EXPECT_EQ(get("", {.if_none_match = "\"other\"", .if_modified_since = modified->c_str()}).status, 200);

    EXPECT_NE(header_of(get("before=5"), "ETag"), tag);
    EXPECT_NE(header_of(get("feed=atom"), "ETag"), tag);
    // With one entry both page sizes show the same list, yet the tag must differ. Going back to
    // the default size must give the first tag again, so the tag has to be repeatable for the same
    // entries and settings.
    settings.page_size = 5;
    EXPECT_NE(header_of(get(""), "ETag"), tag);
    settings.page_size = guestbook_settings{}.page_size;
    EXPECT_EQ(header_of(get(""), "ETag"), tag);

    add(2);
    EXPECT_NE(header_of(get(""), "ETag"), tag);
    EXPECT_EQ(get("", {.if_none_match = tag->c_str()}).status, 200);
    int changed = 0;
    // After this the list shows entry 1 alone, just as at the first request, but the first tag
    // must not match any more. A tag derived from just the visible ids would fail here.
    ASSERT_TRUE(set_state(*entries, {2}, entry_state::hidden, changed));
    const web_response after_hiding = get("", {.if_none_match = tag->c_str()});
    EXPECT_EQ(after_hiding.status, 200);
    EXPECT_EQ(shown_ids(after_hiding.body), std::vector<std::int64_t>{1});
}

TEST_P(ListPage, AnswersHeadWithTheHeadersAlone) {
    add(1);
    // Takes in an error page as well, since the rule for HEAD does not depend on the status.
    for (const std::string query : {"", "feed=atom", "review", "before=x"}) {
        const web_response full = get(query);
        const web_response head = get(query, {.method = "HEAD"});
        EXPECT_EQ(head.status, full.status) << query;
        EXPECT_EQ(head.headers, full.headers) << query;
        EXPECT_FALSE(head.send_body) << query;
        const std::string text = response_text(head);
        // The text ends with the blank line that closes the headers, so nothing of the body
        // follows.
        EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << query;
        EXPECT_EQ(text.find("<"), std::string::npos) << query;
    }
}

TEST_P(ListPage, ShowsTheReviewPage) {
    const web_response response = get("review");
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("awaiting review"), std::string::npos);
    EXPECT_NE(response.body.find("<a href=\"/cgi-bin/guestbook\">"), std::string::npos);
}

TEST_P(ListPage, AsksToComeBackWhenTheStoreCannotServe) {
    list_request request;
    request.method = "GET";
    // A null store goes together with the reason why it could not be opened. The page must look at
    // this before it uses the store.
    const web_response response =
        answer_list_page(request, settings, page, nullptr, {store_failure::unavailable, "cannot open it"});
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(header_of(response, "Retry-After"), std::to_string(settings.retry_after_seconds));
    EXPECT_NE(response.log_line.find("cannot open it"), std::string::npos);
    EXPECT_NE(response.body.find("try again later"), std::string::npos);
}

// Each page that answers in place of the list says what happened in its
// heading and in the title that the template's placeholder takes, and why in
// the paragraph after it, in the site's template.
TEST_P(ListPage, NamesEachRefusalInItsHeadingAndSaysWhy) {
    // A template this small lets the loop compare whole bodies, so text beyond the heading and the
    // reason makes a row fail.
    page.parts = {"<title><!-- guestbook title --></title>\n<main>\n", "</main>\n"};
    struct row {
        const char* description;
        // Called in the loop rather than while the table is built. The lambdas capture the
        // fixture, so they see the template set above.
        std::function<web_response()> answer;
        int status;
        std::string title;
        std::string why;
    };
    const std::vector<row> rows = {
        {"a malformed query", [this] { return get("x=1"); }, 400, "Page not found",
         "This address does not name a page of the guestbook."},
        {"POST", [this] { return get("", {.method = "POST"}); }, 405, "Method not allowed",
         "This page answers GET and HEAD."},
        {"a template it cannot use",
         [this] {
             // The parts are usable and the error alone makes the page refuse, which is why the
             // expected body can still be wrapped in this test's template.
             const loaded_template broken{page.parts, "the template cannot be read"};
             list_request request;
             request.method = "GET";
             return answer_list_page(request, settings, broken, entries, opened);
         },
         500, "The guestbook is not set up", "The guestbook&#39;s page template cannot be read."},
        {"a store that cannot serve",
         [this] {
             list_request request;
             request.method = "GET";
             // The detail "locked" must stay out of the body, which the exact comparison below
             // ensures; the visitor gets a general sentence instead.
             return answer_list_page(request, settings, page, nullptr, {store_failure::busy, "locked"});
         },
         503, "The guestbook is busy", "The guestbook cannot be shown just now. Please try again later."},
    };
    for (const row& r : rows) {
        const web_response response = r.answer();
        EXPECT_EQ(response.status, r.status) << r.description;
        EXPECT_EQ(response.body, "<title>" + r.title + "</title>\n<main>\n<h1>" + r.title + "</h1>\n<p>" +
                                     r.why + "</p>\n</main>\n")
            << r.description;
    }
}

// The feed tests further down are included too, since GoogleTest combines tests and parameters
// when it starts, not in source order. The names returned here become part of the test names,
// which allow just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, ListPage, testing::Values(engine::sqlite, engine::postgresql),
                         [](const testing::TestParamInfo<engine>& info) { return engine_name(info.param); });

// Has a separate Python script read the feed and print what it found as JSON, so the test compares
// parsed values rather than the page's own XML text. If the script prints nothing the result is a
// null value, which the callers catch with is_object().
nlohmann::json parsed_feed(const std::string& feed, const std::filesystem::path& folder) {
    const std::string path = (folder / "feed.xml").string();
    // Binary mode keeps the bytes as the page produced them, and the closed temporary has written
    // them before the script starts.
    std::ofstream(path, std::ios::binary) << feed;
    const std::string command = std::string("python3 ") + FEED_CHECK + " " + path;
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char chunk[4096];
    // Reads until the script closes its output; fread returns 0 then, which ends the loop.
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) {
        output.append(chunk, n);
    }
    // A non-zero exit status means that the script failed, and the whole feed is printed to help
    // find the cause.
    EXPECT_EQ(pclose(pipe), 0) << feed;
    std::remove(path.c_str());
    return output.empty() ? nlohmann::json() : nlohmann::json::parse(output);
}

TEST_P(ListPage, OffersAWellFormedAtomFeedOfTheLatestEntries) {
    using e = guestbook_entry;
    // Of the five entries 3 is held, so the feed has 5, 4 and 2, and entry 1 falls beyond the
    // limit.
    settings.feed_size = 3;
    add(1);
    add(2, entry_state::published,
        {{&e::name, "<b>\"Ann\" & 'Bob'</b>"},
         {&e::message,
          "]]><x/> \xE2\x80\xAE"
          "line\nend &amp;"}});
    add(3, entry_state::held);
    // The length of 4 keeps the NUL and the escape character; both come back as U+FFFD, which XML
    // can carry while it cannot carry these two.
    add(4, entry_state::published, {{&e::name, "Nul"}, {&e::message, std::string("a\0b\x1B", 4)}});
    add(5);
    const web_response response = get("feed=atom");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(header_of(response, "Content-Type"), "application/atom+xml; charset=utf-8");
    EXPECT_TRUE(header_of(response, "ETag").has_value());
    const nlohmann::json feed = parsed_feed(response.body, folder.path);
    ASSERT_TRUE(feed.is_object());
    EXPECT_EQ(feed["id"], "tag:guestbook.example,2026:guestbook");
    ASSERT_EQ(feed["entries"].size(), 3u);
    EXPECT_EQ(feed["entries"][0]["title"], "Visitor 5");
    // The bound is the entry's id plus one, so the linked page starts with that entry and the
    // fragment leads to it.
    EXPECT_EQ(feed["entries"][0]["link"], "/cgi-bin/guestbook?before=6#entry-5");
    EXPECT_EQ(feed["entries"][1]["content"],
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    // After parsing, the name must be exactly what the visitor typed: escaping too little would
    // break the XML, escaping twice would leave entities in the text.
    EXPECT_EQ(feed["entries"][2]["title"], "<b>\"Ann\" & 'Bob'</b>");
    EXPECT_EQ(feed["entries"][2]["author"], "<b>\"Ann\" & 'Bob'</b>");
    EXPECT_EQ(feed["entries"][2]["content"],
              "]]><x/> \xE2\x80\xAE"
              "line\nend &amp;");
    // The date in the id is the day the entry was created, taken in UTC, and the host name is in
    // lower case.
    EXPECT_EQ(feed["entries"][2]["id"], "tag:guestbook.example,2023-11-15:guestbook/entry-2");
    EXPECT_EQ(feed["entries"][2]["updated"], "2023-11-15T00:13:20Z");
}

TEST_P(ListPage, OffersAnEmptyFeed) {
    // A guestbook without entries still gives a feed that the script can read, with an empty list
    // in it.
    const nlohmann::json feed = parsed_feed(get("feed=atom").body, folder.path);
    ASSERT_TRUE(feed.is_object());
    EXPECT_TRUE(feed["entries"].empty());
}

}  // namespace
