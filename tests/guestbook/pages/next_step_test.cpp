// The next step: framing, the strict form, the checks, the abuse rules and
// the store's answers, each as the response and what was stored.

#include "next_step.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "web_test_support.h"

namespace {

// The defaults describe a post that is accepted when its body is a valid entry, so a test names
// just what it changes. The rows use designated initializers, which must follow the order of
// declaration here: moving a member breaks rows such as {.remote_addr = ..., .forwarded_for =
// ...}.
struct post_options {
    // These are plain pointers that own nothing. String literals can be kept in a table row for
    // good, but an address built at run time has to stay alive until post() returns.
    const char* method = "POST";
    const char* content_type = "application/x-www-form-urlencoded";
    const char* content_length = nullptr;  // the body's size unless given
    // Needed as a separate flag because a null content_length already means "use the body's size".
    // When this is set it wins over content_length, and the request carries no length at all.
    bool length_absent = false;
    std::optional<std::size_t> arriving = std::nullopt;  // how much of the body arrives; all unless given
    const char* remote_addr = "192.0.2.10";
    const char* forwarded_for = nullptr;
};

// On either engine: the same requests get the same answers.
class NextStep : public store_fixture, public testing::WithParamInterface<engine> {
protected:
    // Hands the suite's parameter to the store fixture, which is how one test body runs against
    // either engine.
    engine engine_under_test() const override { return GetParam(); }

    // Sends one request through answer_next_step as a web server would, using the fixture's
    // current settings, template and store. Entries stay in the store between calls within a test,
    // so a later post can be limited or matched by what earlier ones stored.
    web_response post(const std::string& body, const post_options& options = {}) {
        next_step_request request;
        request.method = options.method;
        request.content_type = options.content_type;
        // A named string rather than a temporary: the request keeps just a pointer into it, which
        // must stay valid until the answer is made. The length is passed as text so that values no
        // number can hold, such as "+5" or an empty one, reach the parser unchanged.
        const std::string length =
            options.content_length != nullptr ? options.content_length : std::to_string(body.size());
        request.content_length = options.length_absent ? nullptr : length.c_str();
        request.remote_addr = options.remote_addr;
        request.forwarded_for = options.forwarded_for;
        request.script_name = "/cgi-bin/confirm";
        // Cleared for each post, since a test may post many times and the flag must speak for the
        // latest one.
        body_was_read = false;
        // Stands in for the server's input stream. It hands over at most the wanted bytes and
        // reports success just when it got exactly that many. With .arriving = 10 and a longer
        // body, read holds the first 10 bytes and the result is false, which is how a connection
        // that ends early looks.
        request.read_body = [&](std::size_t wanted, std::string& read) {
            body_was_read = true;
            const std::size_t arriving = options.arriving.value_or(body.size());
            read = body.substr(0, std::min(wanted, arriving));
            return read.size() == wanted;
        };
        return answer_next_step(request, settings, page, entries, opened);
    }

    // GoogleTest builds a new fixture object for each test and each engine, so changes made here
    // do not reach other tests. Within one test they last until they are set again.
    guestbook_settings settings;
    site_template page = built_in_template();
    // Set when the handler calls read_body, whatever came of the read. It lets a test tell a
    // refusal made from the headers alone from one made after reading.
    bool body_was_read = false;
};

// Joins copies of whole pieces, so a multi-byte character can be repeated by character and not by
// byte: 81 copies of "\xC3\xA9" are 81 characters in 162 bytes. Zero times gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// Appends "&0&1&2..." to a valid entry: names without "=" that all differ and that the form does
// not have. The row that uses it expects field "0" to be named, so the first unknown field decides
// the answer, however many follow.
std::string many_fields(std::size_t count) {
    std::string body = entry_body();
    for (std::size_t i = 0; i < count; ++i) {
        body += '&' + std::to_string(i);
    }
    return body;
}

// One row of the table: what is posted, and the status and text that must come back. The
// description is printed with each failed check, as the loop over the rows gives no other hint of
// which one failed.
struct bad_input {
    std::string description;
    std::string body;
    // Rows outlive the function that builds them, so the pointers in here must be to string
    // literals.
    post_options options;
    int status;
    std::string page_says;  // escaped, as the page shows it
};

// Most rows change one thing in a valid request, so that the expected status can be put down to
// that change. By status: 400 is for a body that is not the form's or is cut short, 422 for a
// well-formed form with unacceptable values, and 405, 411, 413 and 415 for what the method, length
// and type already show.
std::vector<bad_input> bad_inputs() {
    // One byte over the limit, the smallest body that has to be refused for its size. It is not a
    // valid form either, so the 413 also shows that size is judged before content.
    const std::string largest(largest_body + 1, 'a');
    // Lengths sit one over each limit and count characters: 81 three-byte characters are 243
    // bytes, the e-mail is 245 + 10 = 255, the homepage 10 + 1991 = 2001. In the UTF-8 rows, C0 BC
    // is a two-byte spelling of "<", ED B2 80 encodes the surrogate U+DC80, and C2 9B is the
    // control character U+009B, which is valid UTF-8 and so gets the other message. Strings
    // holding NUL are given an explicit size, as they would otherwise end at it.
    std::vector<bad_input> rows = {
        {"a forged field", entry_body({{"admin", "1"}}), {}, 400, "field &quot;admin&quot;"},
        {"a forged field named in markup",
         entry_body({{"<img src=x onerror=alert(1)>", "1"}}),
         {},
         400,
         "&lt;img src=x onerror=alert(1)&gt;"},
        {"a field in another case", entry_body({{"Name", "x"}}), {}, 400, "field &quot;Name&quot;"},
        {"a repeated name", entry_body() + "&name=Bob", {}, 400, "field &quot;name&quot; more than once"},
        {"a repeated message",
         entry_body() + "&message=again",
         {},
         400,
         "&quot;message&quot; more than once"},
        {"a repeated pushbutton", entry_body() + "&pushbutton=Update", {}, 400, "&quot;pushbutton&quot;"},
        {"a malformed escape", entry_body() + "&town=%Z1", {}, 400, "hexadecimal"},
        {"10,000 fields", many_fields(10000), {}, 400, "field &quot;0&quot;"},
        {"10,000 repeated fields", entry_body() + repeated("&town", 10000), {}, 400, "&quot;town&quot;"},
        {"a name of 81 characters", entry_body({{"name", std::string(81, 'n')}}), {}, 422, "longer than 80"},
        {"a name of 81 two-byte characters",
         entry_body({{"name", repeated("\xC3\xA9", 81)}}),
         {},
         422,
         "longer than 80"},
        {"a town of 81 characters",
         entry_body({{"town", repeated("\xE2\x82\xAC", 81)}}),
         {},
         422,
         "longer than 80"},
        {"a message of 4,001 characters",
         entry_body({{"message", std::string(4001, 'm')}}),
         {},
         422,
         "longer than 4000"},
        {"an e-mail of 255 characters",
         entry_body({{"email", std::string(245, 'e') + "@example.o"}}),
         {},
         422,
         "longer than 254"},
        {"a homepage of 2,001 characters",
         entry_body({{"homepage", "a.example/" + std::string(1991, 'p')}}),
         {},
         422,
         "longer than 2000"},
        {"no name", entry_body({{"name", "   "}}), {}, 422, "Your name is missing"},
        {"no message", entry_body({{"message", ""}}), {}, 422, "The message is missing"},
        {"no fields at all", "", {}, 422, "Your name is missing"},
        {"an e-mail without @", entry_body({{"email", "ann.example.org"}}), {}, 422, "one &quot;@&quot;"},
        {"invalid UTF-8", entry_body({{"name", "Ann\xFF"}}), {}, 422, "not valid UTF-8"},
        {"an overlong UTF-8 form", entry_body({{"message", "\xC0\xBCscript"}}), {}, 422, "not valid UTF-8"},
        {"a surrogate", entry_body({{"town", "\xED\xB2\x80"}}), {}, 422, "not valid UTF-8"},
        {"NUL in the name", entry_body({{"name", std::string("A\0nn", 4)}}), {}, 422, "control characters"},
        {"NUL in the message",
         entry_body({{"message", std::string("Hi\0", 3)}}),
         {},
         422,
         "control characters"},
        {"an escape sequence", entry_body({{"town", "\x1B[31mred"}}), {}, 422, "control characters"},
        {"a C1 control", entry_body({{"name", "A\xC2\x9Bnn"}}), {}, 422, "control characters"},
        {"a line end in the name", entry_body({{"name", "A\r\nLocation: x"}}), {}, 422, "control characters"},
        {"a script URL", entry_body({{"homepage", "javascript:alert(1)"}}), {}, 422, "http or https"},
        {"a script URL in capitals",
         entry_body({{"homepage", "JAVASCRIPT:alert(1)"}}),
         {},
         422,
         "http or https"},
        {"a data URL",
         entry_body({{"homepage", "data:text/html;base64,PHNjcmlwdD4="}}),
         {},
         422,
         "http or https"},
        {"a script URL split by a tab",
         entry_body({{"homepage", "java\tscript:alert(1)"}}),
         {},
         422,
         "control characters"},
        {"a script URL split by a space",
         entry_body({{"homepage", "java script:alert(1)"}}),
         {},
         422,
         "spaces"},
        {"a body of 64 KiB + 1", largest, {}, 413, "64 KiB"},
        {"a length beyond any number",
         "name=a",
         {.content_length = "99999999999999999999999999"},
         413,
         "64 KiB"},
        {"GET", entry_body(), {.method = "GET"}, 405, "POST"},
        {"PUT", entry_body(), {.method = "PUT"}, 405, "POST"},
        {"no method", entry_body(), {.method = nullptr}, 405, "POST"},
        {"text/plain", entry_body(), {.content_type = "text/plain"}, 415, "x-www-form-urlencoded"},
        {"multipart",
         entry_body(),
         {.content_type = "multipart/form-data; boundary=x"},
         415,
         "x-www-form-urlencoded"},
        {"a longer type",
         entry_body(),
         {.content_type = "application/x-www-form-urlencodedx"},
         415,
         "x-www-form-urlencoded"},
        {"no content type", entry_body(), {.content_type = nullptr}, 415, "x-www-form-urlencoded"},
        {"no length", entry_body(), {.length_absent = true}, 411, "length"},
        {"an empty length", entry_body(), {.content_length = ""}, 411, "length"},
        {"a signed length", entry_body(), {.content_length = "+5"}, 411, "length"},
        {"a negative length", entry_body(), {.content_length = "-1"}, 411, "length"},
        {"a length with a space", entry_body(), {.content_length = " 5"}, 411, "length"},
        {"a length in hex", entry_body(), {.content_length = "0x10"}, 411, "length"},
        {"less body than its length", entry_body(), {.arriving = 10}, 400, "Less of the entry"},
    };
    return rows;
}

// All rows post from the same default address, far more often than the three entries a network may
// add, so the expected statuses also rely on refused posts not running into the 429 limit. The
// checks are EXPECTs, so one failing row does not hide the rest.
TEST_P(NextStep, RefusesEachBadInputAndStoresNothing) {
    for (const bad_input& row : bad_inputs()) {
        const web_response response = post(row.body, row.options);
        EXPECT_EQ(response.status, row.status) << row.description;
        // The page is cut to 3,000 characters in the failure message, as a refused form can show
        // large values back.
        EXPECT_NE(response.body.find(row.page_says), std::string::npos) << row.description << ":\n"
                                                                        << response.body.substr(0, 3000);
        // Checked for every row, though it matters most for the one whose field name is markup:
        // the page must name that field without producing the tag.
        EXPECT_EQ(response.body.find("<img"), std::string::npos) << row.description;
        EXPECT_EQ(header_of(response, "Location"), std::nullopt) << row.description;
        EXPECT_EQ(header_of(response, "Content-Type"), "text/html; charset=utf-8") << row.description;
        // These four are decided from the method, type and length, before any input is taken.
        // Reading first would mean taking in a body of a size not yet accepted. The 400 and 422
        // rows are left out because they need the body.
        if (row.status == 405 || row.status == 415 || row.status == 411 || row.status == 413) {
            EXPECT_FALSE(body_was_read) << row.description;
        }
        // The store is not emptied between rows, so the first failure here points at the row that
        // stored something, and later rows then fail as well.
        EXPECT_TRUE(all_entries().empty()) << row.description;
    }
}

// Each refusal says what happened in its heading and in the title that the
// template's placeholder takes, and why in the paragraph after it, in the
// site's template, and nothing else.
TEST_P(NextStep, NamesEachRefusalInItsHeadingAndSaysWhy) {
    // A tiny template in place of the built-in one, so that the whole response can be compared for
    // equality. A search for fragments would miss extra text around them.
    page = {"<title><!-- guestbook title --> | Ours</title>\n<main>\n", "</main>\n"};
    struct row {
        const char* description;
        std::string body;
        post_options options;
        int status;
        const char* title;  // as the page shows them, escaped
        const char* why;
    };
    // The apostrophe is written as the page must show it, escaped. The heading is shared by the
    // refusals where the data does not fit the form; a body cut short has a heading of its own
    // though it is a 400 too.
    const char* not_the_form = "This is not the guestbook&#39;s form";
    const std::vector<row> rows = {
        {"a forged field",
         entry_body({{"admin", "1"}}),
         {},
         400,
         not_the_form,
         "The form has a field &quot;admin&quot; that the guestbook&#39;s form does not have."},
        {"a repeated field",
         entry_body() + "&town=x",
         {},
         400,
         not_the_form,
         "The form has the field &quot;town&quot; more than once."},
        {"a malformed escape",
         entry_body() + "&town=%Z1",
         {},
         400,
         not_the_form,
         "The form&#39;s data holds a &quot;%&quot; that is not followed by two hexadecimal digits."},
        {"less body than its length",
         entry_body(),
         {.arriving = 10},
         400,
         "Entry incomplete",
         "Less of the entry arrived than its length says."},
        {"GET",
         entry_body(),
         {.method = "GET"},
         405,
         "Method not allowed",
         "Entries are added only by the guestbook&#39;s form (POST)."},
        {"text/plain",
         entry_body(),
         {.content_type = "text/plain"},
         415,
         "Unsupported form data",
         "The entry must be sent as application/x-www-form-urlencoded."},
        {"no length",
         entry_body(),
         {.length_absent = true},
         411,
         "Length required",
         "The entry must be sent with its length."},
        {"a body of 64 KiB + 1",
         std::string(largest_body + 1, 'a'),
         {},
         413,
         "Entry too large",
         "The entry is larger than 64 KiB."},
    };
    for (const row& r : rows) {
        const web_response response = post(r.body, r.options);
        EXPECT_EQ(response.status, r.status) << r.description;
        // The title must appear twice, once in place of the placeholder and once as the heading.
        // For GET the page starts "<title>Method not allowed | Ours</title>", then has "<h1>Method
        // not allowed</h1>" and a single paragraph.
        EXPECT_EQ(response.body, std::string("<title>") + r.title + " | Ours</title>\n<main>\n<h1>" +
                                     r.title + "</h1>\n<p>" + r.why + "</p>\n</main>\n")
            << r.description;
    }
}

// HTTP requires a 405 answer to list the methods that would be accepted in an Allow header.
TEST_P(NextStep, NamesTheMethodsItAllows) {
    EXPECT_EQ(header_of(post(entry_body(), {.method = "GET"}), "Allow"), "POST");
}

// Covers what is tidied on the way in: spaces around the name go, and both "\r\n" and a lone "\r"
// become "\n". The town has exactly 80 characters in 160 bytes, so a limit counted in bytes would
// refuse it. The content type is accepted in other capitals and with a parameter after it.
TEST_P(NextStep, StoresAValidEntryAndSendsTheVisitorToIt) {
    const web_response response = post(entry_body({{"name", "  \xC3\x89va  "},
                                                   {"message", "One\r\ntwo\rthree"},
                                                   {"town", repeated("\xC3\xA9", 80)}}),
                                       {.content_type = "Application/X-WWW-Form-Urlencoded; charset=UTF-8"});
    // An ASSERT, like the size check below, because the rest reads stored[0], which does not exist
    // if the entry was refused.
    ASSERT_EQ(response.status, 303) << response.body;
    const std::vector<guestbook_entry> stored = all_entries();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(header_of(response, "Location"), "/cgi-bin/guestbook#entry-" + std::to_string(stored[0].id));
    EXPECT_EQ(stored[0].name, "\xC3\x89va");
    EXPECT_EQ(stored[0].email, "ann@example.org");
    EXPECT_EQ(stored[0].homepage, "http://www.example.org");
    EXPECT_EQ(stored[0].town, repeated("\xC3\xA9", 80));
    EXPECT_EQ(stored[0].message, "One\ntwo\nthree");
    EXPECT_EQ(stored[0].network, "192.0.2.0/24");
    EXPECT_EQ(stored[0].state, entry_state::published);
}

// The values mix quotes, a backslash, the LIKE wildcards "%" and "_", and "$1", which is
// PostgreSQL's parameter notation. All must come back byte for byte, which holds as long as values
// are kept apart from the SQL text. The last character, U+202E, changes text direction; it is not
// among the control characters refused in the other test, so it is kept as well.
TEST_P(NextStep, StoresQuotesAndSqlExactly) {
    const std::string name = "O'Brien \"Bobby\"; DROP TABLE entries; --";
    const std::string message = "' OR '1'='1 \\ %_ `x` $1 \xE2\x80\xAE";
    ASSERT_EQ(post(entry_body({{"name", name}, {"message", message}})).status, 303);
    const std::vector<guestbook_entry> stored = all_entries();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, name);
    EXPECT_EQ(stored[0].message, message);
}

// Two fields are wrong here, the homepage and the e-mail, and both problems must be on the one
// page. The visitor's values return inside the form, where quotes matter in attributes and
// "</textarea>" would otherwise end the message box early.
TEST_P(NextStep, ShowsTheProblemsAndTheValuesBackEscaped) {
    const web_response response = post(entry_body({{"name", "<b>\"Ann\"</b>"},
                                                   {"homepage", "javascript:alert(1)"},
                                                   {"message", "</textarea><script>alert(1)</script>"},
                                                   {"email", "x"}}));
    ASSERT_EQ(response.status, 422);
    // This local name hides the fixture's template of the same name for the rest of the test.
    const std::string& page = response.body;
    // Its own title and heading, not those of the confirmation page before it.
    EXPECT_NE(page.find("<title>Your entry needs changes</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<main>\n<h1>Your entry needs changes</h1>\n"), std::string::npos);
    EXPECT_NE(page.find("http or https"), std::string::npos);
    EXPECT_NE(page.find("one &quot;@&quot;"), std::string::npos);
    EXPECT_NE(page.find("value=\"&lt;b&gt;&quot;Ann&quot;&lt;/b&gt;\""), std::string::npos) << page;
    EXPECT_NE(page.find("value=\"javascript:alert(1)\""), std::string::npos);
    EXPECT_NE(page.find("&lt;/textarea&gt;&lt;script&gt;"), std::string::npos);
    // Searches the whole page, so the page itself may not contain a script element either. Adding
    // one to this page or to the built-in template would make this check fail.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // The form posts back to the script_name that post() put in the request, so a corrected entry
    // comes to the same handler wherever it is installed.
    EXPECT_NE(page.find("<form method=\"post\" action=\"/cgi-bin/confirm\""), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/\">"), std::string::npos);
}

// Each entry is held or not as the rules say, and a held one keeps the
// rule that held it for the operator.
TEST_P(NextStep, HoldsWhatTheRulesHold) {
    struct row {
        std::string description;
        std::function<void(guestbook_settings&)> configure;
        std::vector<std::pair<std::string, std::string>> changes;
        std::string reason;  // empty: published
    };
    const std::vector<row> rows = {
        {"two links", [](guestbook_settings&) {}, {{"message", "http://a.example www.b.example"}}, ""},
        {"three links",
         [](guestbook_settings&) {},
         {{"message", "http://a.example www.b.example HTTPS://c"}},
         "too many links (3 > 2)"},
        {"one link over a lower limit",
         [](guestbook_settings& s) { s.max_links = 0; },
         {{"message", "see www.a.example"}},
         "too many links (1 > 0)"},
        {"a blocked word in the message",
         [](guestbook_settings& s) { s.blocked_words = {"casino"}; },
         {{"message", "Best CASINO here"}},
         "blocked word \"casino\""},
        {"a blocked word in the town, after one not found",
         [](guestbook_settings& s) {
             // A word that is not found must not end the search, so the match is on the second
             // one. "Pillsbury" contains "pills" once case is ignored: blocked words match inside
             // longer words too.
             s.blocked_words = {"casino", "pills"};
         },
         {{"town", "Pillsbury"}},
         "blocked word \"pills\""},
        {"a blocked word in the homepage",
         [](guestbook_settings& s) { s.blocked_words = {"spam"}; },
         {{"homepage", "spam.example"}},
         "blocked word \"spam\""},
        {"a blocked word in the e-mail",
         [](guestbook_settings& s) { s.blocked_words = {"spam"}; },
         {{"email", "x@spam.example"}},
         "blocked word \"spam\""},
        {"a blocked word in the name",
         [](guestbook_settings& s) { s.blocked_words = {"spam"}; },
         {{"name", "Spammer"}},
         "blocked word \"spam\""},
        {"moderation holds everything",
         [](guestbook_settings& s) { s.hold_all = true; },
         {},
         "moderation holds every entry"},
        {"moderation before the links",
         [](guestbook_settings& s) { s.hold_all = true; },
         {{"message", "http://a.example www.b.example HTTPS://c"}},
         "moderation holds every entry"},
    };
    int network = 0;
    for (const row& r : rows) {
        // Starts each row from the defaults; otherwise a blocked word or limit set by one row
        // would still apply in the next.
        settings = {};
        r.configure(settings);
        const bool held = !r.reason.empty();
        const std::string address = "198.51." + std::to_string(++network) + ".1";
        const web_response response = post(entry_body(r.changes), {.remote_addr = address.c_str()});
        ASSERT_EQ(response.status, 303) << r.description << response.body;
        const std::vector<guestbook_entry> stored = all_entries();
        // Relies on all_entries() returning the newest entry last, as the store still holds those
        // of the rows before.
        const guestbook_entry& entry = stored.back();
        EXPECT_EQ(entry.state, held ? entry_state::held : entry_state::published) << r.description;
        EXPECT_EQ(entry.hold_reason, r.reason) << r.description;
        // A held entry's address has no id in it, just the review page; a published one points at
        // its own anchor.
        EXPECT_EQ(header_of(response, "Location"),
                  held ? std::string("/cgi-bin/guestbook?review")
                       : "/cgi-bin/guestbook#entry-" + std::to_string(entry.id))
            << r.description;
    }
}

// The visitor is sent to the list page where the operator serves it, its
// own query kept: a held entry to its review page, a published one to the
// entry itself.
TEST_P(NextStep, SendsTheVisitorToTheListPageWhereverItIs) {
    struct row {
        std::string list_url;
        bool held;
        std::string location;  // "N" stands for the entry's id
    };
    // "review" is joined with "?" when the list's address has no query and with "&" when it has
    // one. For a published entry the query stays as it is and the fragment follows it.
    const std::vector<row> rows = {
        {"/cgi-bin/guestbook", true, "/cgi-bin/guestbook?review"},
        {"/cgi-bin/guestbook?lang=en", true, "/cgi-bin/guestbook?lang=en&review"},
        {"/cgi-bin/guestbook?lang=en&theme=dark", true, "/cgi-bin/guestbook?lang=en&theme=dark&review"},
        {"https://www.example.org/guestbook/", true, "https://www.example.org/guestbook/?review"},
        {"/cgi-bin/guestbook?lang=en", false, "/cgi-bin/guestbook?lang=en#entry-N"},
        {"/guestbook/", false, "/guestbook/#entry-N"},
    };
    int network = 0;
    for (const row& r : rows) {
        // Nothing resets the settings in this loop, so both values must be set in each row.
        settings.list_url = r.list_url;
        settings.hold_all = r.held;
        const std::string address = "198.51." + std::to_string(++network) + ".1";
        const web_response response = post(entry_body({{"message", "entry " + std::to_string(network)}}),
                                           {.remote_addr = address.c_str()});
        ASSERT_EQ(response.status, 303) << r.list_url << response.body;
        std::string location = r.location;
        // The id is known only once the entry is stored. The final "N" is replaced by it, so with
        // id 6 "/guestbook/#entry-N" becomes "/guestbook/#entry-6". Rows for held entries do not
        // end this way and are compared unchanged.
        if (location.ends_with("#entry-N")) {
            location.replace(location.size() - 1, 1, std::to_string(all_entries().back().id));
        }
        EXPECT_EQ(header_of(response, "Location"), location) << r.list_url;
        std::string href;
        // The same address also appears as a link in the body, where "&" has to be written
        // "&amp;": "?lang=en&review" becomes "?lang=en&amp;review". No other character in these
        // addresses needs escaping.
        for (const char c : location) {
            href += c == '&' ? std::string("&amp;") : std::string(1, c);
        }
        EXPECT_NE(response.body.find("<a href=\"" + href + "\">"), std::string::npos) << response.body;
    }
}

// The second post differs in its e-mail and comes from another address of the same /24, and is
// still taken as the same entry, so neither makes an entry new. From a different network the same
// text is stored as a second entry.
TEST_P(NextStep, AnswersAResubmissionWithTheSameEntry) {
    const web_response first = post(entry_body(), {.remote_addr = "192.0.2.10"});
    const web_response second =
        post(entry_body({{"email", "other@example.org"}}), {.remote_addr = "192.0.2.99"});
    ASSERT_EQ(first.status, 303);
    ASSERT_EQ(second.status, 303);
    EXPECT_EQ(header_of(first, "Location"), header_of(second, "Location"));
    EXPECT_EQ(all_entries().size(), 1u);
    EXPECT_EQ(post(entry_body(), {.remote_addr = "203.0.113.1"}).status, 303);
    EXPECT_EQ(all_entries().size(), 2u);
}

TEST_P(NextStep, LimitsTheEntriesOfOneNetwork) {
    for (int i = 0; i < 3; ++i) {
        const std::string address = "192.0.2." + std::to_string(10 + i);
        ASSERT_EQ(
            post(entry_body({{"message", "entry " + std::to_string(i)}}), {.remote_addr = address.c_str()})
                .status,
            303);
    }
    const web_response refused = post(entry_body({{"message", "fourth"}}), {.remote_addr = "192.0.2.200"});
    EXPECT_EQ(refused.status, 429);
    const std::optional<std::string> retry_after = header_of(refused, "Retry-After");
    ASSERT_TRUE(retry_after.has_value());
    // The exact wait depends on how long the test has been running, so just the range is checked:
    // at least one second and at most the 600 of the ten-minute window.
    EXPECT_GE(std::stoi(*retry_after), 1);
    EXPECT_LE(std::stoi(*retry_after), 600);
    EXPECT_EQ(all_entries().size(), 3u);

    // A forwarded address from anyone but a trusted proxy changes nothing.
    EXPECT_EQ(post(entry_body({{"message", "forged"}}),
                   {.remote_addr = "192.0.2.201", .forwarded_for = "203.0.113.5"})
                  .status,
              429);
    EXPECT_EQ(post(entry_body({{"message", "other network"}}), {.remote_addr = "192.0.3.1"}).status, 303);

    settings.trusted_proxies = {"192.0.2.1"};
    EXPECT_EQ(post(entry_body({{"message", "through the proxy"}}),
                   {.remote_addr = "192.0.2.1", .forwarded_for = "192.0.2.77, 203.0.113.5"})
                  .status,
              303);
    EXPECT_EQ(all_entries().back().network, "203.0.113.0/24");
    EXPECT_EQ(all_entries().size(), 5u);
}

TEST_P(NextStep, LimitsEntriesOfADayAsSet) {
    // Raised well out of reach so that the limit for a day is the only one that can refuse the
    // third entry.
    settings.entries_per_10_minutes = 100;
    settings.entries_per_day = 2;
    ASSERT_EQ(post(entry_body({{"message", "1"}}), {.remote_addr = "2001:db8:5:1::1"}).status, 303);
    ASSERT_EQ(post(entry_body({{"message", "2"}}), {.remote_addr = "2001:db8:5:2::1"}).status, 303);
    // IPv6 addresses are grouped by their first 48 bits. The fourth group differs in all three
    // posts, but 2001:db8:5 is shared, so this is the third entry of one network and over the
    // limit of 2.
    EXPECT_EQ(post(entry_body({{"message", "3"}}), {.remote_addr = "2001:db8:5:ffff::1"}).status, 429);
    EXPECT_EQ(all_entries().front().network, "2001:db8:5::/48");
}

// A busy store is a passing state: the visitor gets a 503 with the wait from the settings, while
// the database is named in the log line. The same post must succeed once the lock is gone, which
// shows that the failed attempt left nothing half done.
TEST_P(NextStep, AsksToComeBackWhenTheStoreIsLocked) {
    settings.retry_after_seconds = 45;
    hold_write_lock();
    const web_response response = post(entry_body());
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(header_of(response, "Retry-After"), "45");
    EXPECT_NE(response.body.find("try again later"), std::string::npos);
    EXPECT_NE(response.log_line.find(database_in_logs), std::string::npos) << response.log_line;
    EXPECT_EQ(header_of(response, "Location"), std::nullopt);
    // Released before the store is looked at, so that the check and the post after it do not meet
    // the lock.
    release_write_lock();
    EXPECT_TRUE(all_entries().empty());
    EXPECT_EQ(post(entry_body()).status, 303);
    EXPECT_EQ(all_entries().size(), 1u);
}

// Builds its request by hand because post() passes the fixture's open store, and here there must
// be none: a null store comes together with the failure that explains it. The answer is a 503 as
// for a locked store, with the failure's text in the log line.
TEST_P(NextStep, AsksToComeBackWhenTheStoreCannotBeOpened) {
    next_step_request request;
    request.method = "POST";
    request.content_type = "application/x-www-form-urlencoded";
    const std::string body = entry_body();
    const std::string length = std::to_string(body.size());
    request.content_length = length.c_str();
    request.read_body = [&body](std::size_t, std::string& read) {
        read = body;
        return true;
    };
    settings.retry_after_seconds = 1;
    const web_response response = answer_next_step(
        request, settings, page, nullptr, {store_failure::read_only, "attempt to write a readonly database"});
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(header_of(response, "Retry-After"), "1");
    EXPECT_NE(response.log_line.find("readonly database"), std::string::npos);
}

// Runs every NextStep test once per engine. GoogleTest accepts just letters, digits and
// underscores in the generated names, and they must be unique, so engine_name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Engines, NextStep, testing::Values(engine::sqlite, engine::postgresql),
                         [](const testing::TestParamInfo<engine>& info) { return engine_name(info.param); });

// This is the form a CGI program writes: the status as a header line of its own, the other headers
// in the order they were added, an empty line and then the body. With send_body off, the body is
// left out.
TEST(WebResponse, WritesTheStatusHeadersAndBody) {
    web_response response = html_response(303, "<p>x</p>\n");
    response.headers.emplace_back("Location", "/cgi-bin/guestbook#entry-7");
    EXPECT_EQ(response_text(response),
              "Status: 303 See Other\nContent-Type: text/html; charset=utf-8\n"
              "Location: /cgi-bin/guestbook#entry-7\n\n<p>x</p>\n");
    response.send_body = false;
    EXPECT_EQ(response_text(response).find("<p>"), std::string::npos);
}

// A client is asked to wait the seconds set, and never less than one.
TEST(WebResponse, AsksToComeBackAfterTheSecondsSetAndAtLeastOne) {
    const std::vector<std::pair<int, std::string>> rows = {
        {1, "1"}, {2, "2"}, {30, "30"}, {86400, "86400"}, {0, "1"}, {-1, "1"},
    };
    // Values below one are raised to one, so 0 and -1 both send "1", while 86400 passes through
    // unchanged. The log line is compared separately because it must not show up in the text sent
    // to the client.
    for (const auto& [seconds, sent] : rows) {
        const web_response response = retry_later(html_response(503, "<p>busy</p>\n"), seconds, "locked");
        EXPECT_EQ(response_text(response),
                  "Status: 503 Service Unavailable\nContent-Type: text/html; charset=utf-8\nRetry-After: " +
                      sent + "\n\n<p>busy</p>\n")
            << seconds;
        EXPECT_EQ(response.log_line, "locked");
    }
}

}  // namespace
