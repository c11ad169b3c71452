// The checks of an entry's values and the rules that hold an entry for review.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry_checks.h"
#include "hold_rules.h"

namespace {

TEST(Trimming, RemovesAsciiAndUnicodeWhiteSpaceAroundOnly) {
    EXPECT_EQ(without_surrounding_white_space(" \t\r\n a b \f\v"), "a b");
    EXPECT_EQ(without_surrounding_white_space("\xC2\xA0\xE3\x80\x80name\xE2\x80\x83"),
              "name");  // NBSP, ideographic, em space
    EXPECT_EQ(without_surrounding_white_space("\xE2\x80\x8Bname"),
              "\xE2\x80\x8Bname");  // zero width is not white space
    EXPECT_EQ(without_surrounding_white_space("   "), "");
    EXPECT_EQ(without_surrounding_white_space(""), "");
}

// The starting point for the cases below: it passes every check, so a problem reported after one
// field is changed comes from that change.
entry_form valid_form() {
    return {"Ann", "ann@example.org", "www.example.org", "Bergen", "Hello"};
}

// Keeps the order of check_entry and any repeats, so a comparison with an expected list also fails
// if a field is reported twice or the fields come in another order.
std::vector<std::string> problem_fields(const entry_form& posted, entry_form& checked) {
    std::vector<std::string> fields;
    for (const entry_problem& problem : check_entry(posted, checked)) {
        fields.push_back(problem.field);
    }
    return fields;
}

TEST(EntryChecks, GivesTheValuesToStore) {
    entry_form posted = valid_form();
    posted.name = "  Ann  ";
    // CR LF and a lone CR each become one LF. The TAB stays because it stands inside the text,
    // while the two spaces at the end go.
    posted.message = "one\r\ntwo\rthree\n\tfour  ";
    entry_form checked;
    EXPECT_TRUE(check_entry(posted, checked).empty());
    EXPECT_EQ(checked.name, "Ann");
    EXPECT_EQ(checked.homepage, "http://www.example.org");
    EXPECT_EQ(checked.message, "one\ntwo\nthree\n\tfour");
}

TEST(EntryChecks, CountsLengthsInCharacters) {
    struct row {
        std::string field;
        std::size_t longest;
        std::string character;
    };
    const std::vector<row> rows = {
        {"name", 80, "a"},      {"name", 80, "\xC3\xA9"},          {"town", 80, "\xF0\x9F\x98\x80"},
        {"message", 4000, "b"}, {"message", 4000, "\xE2\x82\xAC"}, {"homepage", 2000, "h"},
    };
    for (const row& r : rows) {
        // Tries both sides of the limit: the longest value that passes and the first that does
        // not.
        for (const std::size_t length : {r.longest, r.longest + 1}) {
            entry_form posted = valid_form();
            std::string value;
            for (std::size_t i = 0; i < length; ++i) {
                value += r.character;
            }
            // A new field in the rows needs a branch of its own, as any name not listed here ends
            // up in the homepage.
            if (r.field == "name") {
                posted.name = value;
            } else if (r.field == "town") {
                posted.town = value;
            } else if (r.field == "message") {
                posted.message = value;
            } else {
                posted.homepage = value;
            }
            entry_form checked;
            const std::vector<std::string> expected =
                length > r.longest ? std::vector<std::string>{r.field} : std::vector<std::string>{};
            EXPECT_EQ(problem_fields(posted, checked), expected) << r.field << " of " << length;
        }
    }
}

TEST(EntryChecks, RefusesWhatNoValueMayHold) {
    struct row {
        std::string description;
        entry_form posted;
        std::vector<std::string> fields;
    };
    const auto with = [](auto change) {
        entry_form posted = valid_form();
        change(posted);
        return posted;
    };
    // Values with a NUL are built with an explicit length, since a plain literal would stop at the
    // NUL and leave "A", a valid name. The byte sequences lie just outside valid UTF-8: C0 AF is
    // "/" in two bytes, ED A0 80 is U+D800 and F4 90 80 80 is U+110000. The long e-mail is 250
    // letters and the five characters of "@b.cd", 255 in all.
    const std::vector<row> rows = {
        {"all well", valid_form(), {}},
        {"no name", with([](entry_form& f) { f.name = " \t "; }), {"name"}},
        {"no message", with([](entry_form& f) { f.message = "\r\n"; }), {"message"}},
        {"NUL in the name", with([](entry_form& f) { f.name = std::string("A\0n", 3); }), {"name"}},
        {"escape in the town", with([](entry_form& f) { f.town = "\x1B[2J"; }), {"town"}},
        {"DEL in the message", with([](entry_form& f) { f.message = "a\x7F"; }), {"message"}},
        {"C1 in the name", with([](entry_form& f) { f.name = "A\xC2\x9B"; }), {"name"}},
        {"NUL in the message", with([](entry_form& f) { f.message = std::string("a\0b", 3); }), {"message"}},
        {"line end in the name", with([](entry_form& f) { f.name = "A\nB"; }), {"name"}},
        {"TAB in the town", with([](entry_form& f) { f.town = "A\tB"; }), {"town"}},
        {"overlong UTF-8", with([](entry_form& f) { f.name = "\xC0\xAF"; }), {"name"}},
        {"a surrogate", with([](entry_form& f) { f.message = "\xED\xA0\x80"; }), {"message"}},
        {"above U+10FFFF", with([](entry_form& f) { f.town = "\xF4\x90\x80\x80"; }), {"town"}},
        {"e-mail without @", with([](entry_form& f) { f.email = "ann.example.org"; }), {"email"}},
        {"e-mail with two @", with([](entry_form& f) { f.email = "a@b@c"; }), {"email"}},
        {"e-mail without a local part", with([](entry_form& f) { f.email = "@example.org"; }), {"email"}},
        {"e-mail without a domain", with([](entry_form& f) { f.email = "ann@"; }), {"email"}},
        {"e-mail of 255 characters",
         with([](entry_form& f) { f.email = std::string(250, 'a') + "@b.cd"; }),
         {"email"}},
        {"script URL", with([](entry_form& f) { f.homepage = "javascript:alert(1)"; }), {"homepage"}},
        {"several at once",
         with([](entry_form& f) {
             // All problems are reported in one pass, in the order of the form's fields, and not
             // just the first.
             f.name = "";
             f.email = "x";
             f.message = "";
         }),
         {"name", "email", "message"}},
    };
    for (const row& r : rows) {
        entry_form checked;
        EXPECT_EQ(problem_fields(r.posted, checked), r.fields) << r.description;
    }
    entry_form checked;
    entry_form empty_optional = valid_form();
    empty_optional.email = empty_optional.homepage = empty_optional.town = "";
    EXPECT_TRUE(check_entry(empty_optional, checked).empty());
    // The confirmation page sends an empty homepage on as its scheme alone.
    for (const char* scheme_alone : {"http://", "HTTPS://"}) {
        entry_form no_homepage = valid_form();
        no_homepage.homepage = scheme_alone;
        EXPECT_TRUE(check_entry(no_homepage, checked).empty()) << scheme_alone;
        // The scheme is recognised in either case and stored as an empty homepage, not as a link
        // that leads nowhere.
        EXPECT_EQ(checked.homepage, "") << scheme_alone;
    }
}

TEST(HoldRules, CountsLinks) {
    EXPECT_EQ(link_count("no links"), 0u);
    EXPECT_EQ(link_count("see http://a.example and HTTPS://b.example"), 2u);
    EXPECT_EQ(link_count("http://www.a.example www.b.example WWW.c.example"), 3u);
}

TEST(HoldRules, HoldsManyLinksBlockedWordsAndEverythingUnderModeration) {
    // The message holds two links. The homepage is a third address but is not counted, or the
    // limit of 2 in the first check would hold the entry.
    const entry_form entry = {"Ann", "ann@example.org", "http://example.org", "Bergen",
                              "http://a.example http://b.example"};
    EXPECT_FALSE(is_held(entry, false, 2, {}));
    EXPECT_TRUE(is_held(entry, false, 1, {}));
    EXPECT_TRUE(is_held(entry, true, 2, {}));
    // Blocked words match in any case and as part of a longer word: "BERG" is found in the town
    // "Bergen". The next two checks find theirs in other fields, the last with the second word of
    // its list.
    EXPECT_TRUE(is_held(entry, false, 2, {"BERG"}));
    EXPECT_TRUE(is_held(entry, false, 2, {"ann@"}));
    EXPECT_TRUE(is_held(entry, false, 2, {"casino", "Example.ORG"}));
    // An empty word is contained in every text, so it has to be passed over; otherwise one blank
    // item in the list would hold all entries.
    EXPECT_FALSE(is_held(entry, false, 2, {"casino", ""}));
}

}  // namespace
