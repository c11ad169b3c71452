// The rules for visitors' text: UTF-8, escaping, the homepage rule and times.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escaping.h"
#include "homepage.h"
#include "time_text.h"
#include "utf8.h"

namespace {

TEST(Utf8, AcceptsOnlyTheShortestFormOfValidCodePoints) {
    struct row {
        std::string text;
        bool valid;
    };
    const std::vector<row> rows = {
        {"plain", true},
        {"\xC3\xA9t\xC3\xA9", true},     // été
        {"\xE2\x82\xAC", true},          // U+20AC
        {"\xF0\x9F\x98\x80", true},      // U+1F600
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\xC0\xAF", false},             // overlong "/"
        {"\xE0\x80\xAF", false},         // overlong "/"
        {"\xF0\x80\x80\xAF", false},     // overlong "/"
        {"\xED\xA0\x80", false},         // U+D800, a surrogate
        {"\xED\xBF\xBF", false},         // U+DFFF
        {"\xF4\x90\x80\x80", false},     // U+110000
        {"\xF5\x80\x80\x80", false},     // no such lead byte
        {"\xC3", false},                 // cut short
        {"\xE2\x82", false},             // cut short
        {"\x80", false},                 // a lone continuation byte
        {"a\xC3(", false},               // a lead byte without its continuation
        {std::string("a\0b", 3), true},  // NUL is valid UTF-8; the checks refuse it
    };
    for (const row& r : rows) {
        EXPECT_EQ(is_valid_utf8(r.text), r.valid) << testing::PrintToString(r.text);
    }
}

TEST(Utf8, CountsCodePointsNotBytes) {
    EXPECT_EQ(code_point_count("abc"), 3u);
    EXPECT_EQ(code_point_count("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(code_point_count("\xFF\xFE"), 2u);
}

TEST(Escaping, ReplacesEveryMarkupCharacter) {
    EXPECT_EQ(escaped("<script>alert('x')</script>"), "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;");
    EXPECT_EQ(escaped("\"onmouseover=x a&b"), "&quot;onmouseover=x a&amp;b");
    EXPECT_EQ(escaped("one\r\ntwo"), "one&#13;&#10;two");
    EXPECT_EQ(escaped("tab\there"), "tab\there");
}

TEST(Escaping, GivesValidUtf8WithoutControlCharacters) {
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(escaped("a\xFF"
                      "b"),
              "a" + replacement + "b");
    EXPECT_EQ(escaped(std::string("a\0b", 3)), "a" + replacement + "b");
    EXPECT_EQ(escaped("\x1B[31m"), replacement + "[31m");
    EXPECT_EQ(escaped("\x7F"), replacement);
    EXPECT_EQ(escaped("\xC2\x85"), replacement);                                 // U+0085, a C1 control
    EXPECT_EQ(escaped("\xEF\xBF\xBF"), replacement);                             // U+FFFF
    EXPECT_EQ(escaped("\xE2\x80\xAE\xE2\x80\x8B"), "\xE2\x80\xAE\xE2\x80\x8B");  // RTL override, zero width
}

TEST(Homepage, FollowsQuillnotesRule) {
    struct row {
        std::string entered;
        homepage_verdict verdict;
        std::string address;
    };
    const std::vector<row> rows = {
        {"http://example.org/", homepage_verdict::accepted, "http://example.org/"},
        {"HTTPS://example.org", homepage_verdict::accepted, "HTTPS://example.org"},
        {"www.example.org", homepage_verdict::accepted, "http://www.example.org"},
        {"example.org:8080/x", homepage_verdict::accepted, "http://example.org:8080/x"},
        {"localhost:8080", homepage_verdict::accepted, "http://localhost:8080"},
        {"example.org/a:b", homepage_verdict::accepted, "http://example.org/a:b"},
        {"javascript:alert(1)", homepage_verdict::other_scheme, ""},
        {"JavaScript:alert(1)", homepage_verdict::other_scheme, ""},
        {"vbscript:msgbox", homepage_verdict::other_scheme, ""},
        {"data:text/html,<script>", homepage_verdict::other_scheme, ""},
        {"ftp://example.org", homepage_verdict::other_scheme, ""},
        {"http:example.org", homepage_verdict::other_scheme, ""},
        {"java\tscript:alert(1)", homepage_verdict::has_space, ""},
        {"http://exa mple.org", homepage_verdict::has_space, ""},
        {"http://", homepage_verdict::no_host, ""},
        {"//evil.example", homepage_verdict::no_host, ""},
    };
    for (const row& r : rows) {
        std::string address;
        EXPECT_EQ(check_homepage(r.entered, address), r.verdict) << r.entered;
        if (r.verdict == homepage_verdict::accepted) {
            EXPECT_EQ(address, r.address) << r.entered;
        }
    }
}

TEST(Homepage, TheListPageLinksOnlyToWebAddresses) {
    EXPECT_TRUE(is_web_address("http://example.org"));
    EXPECT_TRUE(is_web_address("hTTps://example.org"));
    EXPECT_FALSE(is_web_address("javascript:alert(1)"));
    EXPECT_FALSE(is_web_address("http://"));
    EXPECT_FALSE(is_web_address(" http://example.org"));
    EXPECT_FALSE(is_web_address("example.org"));
}

TEST(TimeText, WritesAndReadsUtc) {
    EXPECT_EQ(iso_date(0), "1970-01-01");
    EXPECT_EQ(rfc3339(784111777), "1994-11-06T08:49:37Z");
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(1951302600), "Sat, 01 Nov 2031 12:30:00 GMT");
    EXPECT_EQ(rfc3339(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date(http_date(1951302600)), 1951302600);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 UTC"), std::nullopt);
    EXPECT_EQ(parse_http_date("Sun, 06 Nox 1994 08:49:37 GMT"), std::nullopt);
    EXPECT_EQ(parse_http_date("Sun, 32 Nov 1994 08:49:37 GMT"), std::nullopt);
}

}  // namespace
