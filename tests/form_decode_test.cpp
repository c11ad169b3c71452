/*
 * Sends form bodies through the process's real standard input and compares the decoded list with
 * expected names and values. The decode helpers put a body in place of standard input, attach a
 * reader to it, decode up to a length and copy the linked list into a vector. The reader is one
 * static object, so it is attached again after each replacement. Other tests call the escape, plus
 * and hex digit functions directly.
 */
#include "form_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "reading_rules.h"
#include "standard_input.h"
#include "text_stream.h"

namespace {

// An absent value and an empty one differ: the body "flag" gives no value, "k=" gives an empty
// one, and the defaulted comparison keeps them apart.
struct entry {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const entry& e) {
    return out << '"' << e.name << "\" " << (e.value ? '"' + *e.value + '"' : std::string("(absent)"));
}

std::vector<entry> entries_of(const form_entry* list) {
    std::vector<entry> entries;
    for (; list != nullptr; list = list->next) {
        // A null value has to be tested first, because building a std::string from a null pointer
        // is undefined.
        entries.push_back({list->name, list->value ? std::optional<std::string>(list->value) : std::nullopt});
    }
    return entries;
}

form_entry* decode_standard_input(int length) {
    static text_input in;
    attach_text_input(in, 0);
    return decode_form_body(in, length);
}

std::vector<entry> decode(std::string_view body, int length, input_kind kind = input_kind::pipe) {
    // Standard input stays replaced until this object is destroyed, which happens after entries_of
    // has copied the texts out of the list.
    const replaced_standard_input input(body, kind);
    return entries_of(decode_standard_input(length));
}

std::vector<entry> decode(std::string_view body) {
    return decode(body, static_cast<int>(body.size()));
}

std::string unescaped(std::string text) {
    // Decoding happens in place in this function's own copy, and returning through c_str() cuts
    // the text at the first zero byte, so "ab%00cd" gives "ab".
    unescape_percent(text.data());
    return text.c_str();
}

TEST(FormBody, SplitsIntoNamedPiecesAndDecodesValuesOnly) {
    struct row {
        std::string body;
        std::vector<entry> expected;
    };
    // Pieces are split at & before escapes are decoded, so %26 stays inside its value. A %00 ends
    // just its own value, while the raw zero byte in the last row ends the whole body and c is
    // lost. That row passes the count 12 because the literal would otherwise stop at the zero.
    const row rows[] = {
        {"a=a+b%41", {{"a", "a bA"}}},
        {"first+name=Ann+Lee", {{"first+name", "Ann Lee"}}},
        {"x%41=1", {{"x%41", "1"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a=%26b%3Dc", {{"a", "&b=c"}}},
        {"&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"flag", {{"flag", std::nullopt}}},
        {"=v", {{"", "v"}}},
        {"k=", {{"k", ""}}},
        {"f1=Ann+Lee&f2=&f3&f4=Here&f5=Hi%21",
         {{"f1", "Ann Lee"}, {"f2", ""}, {"f3", std::nullopt}, {"f4", "Here"}, {"f5", "Hi!"}}},
        {"&&&", {}},
        {"a=%2B+b", {{"a", "+ b"}}},
        {"a=1&b=2%00x&c", {{"a", "1"}, {"b", "2"}, {"c", std::nullopt}}},
        {std::string("a=1&b\0=2&c=3", 12), {{"a", "1"}, {"b", std::nullopt}}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(decode(r.body), r.expected) << "body: " << r.body;
    }
}

TEST(FormBody, UnescapePercentDecodesEachEscapeOnce) {
    struct row {
        std::string text;
        std::string expected;
    };
    // A non-digit counts 0 in an escape: %of is 0 * 16 + 15, and in "%%41" the pair after the
    // first % is "%4", giving 4 and leaving "1". With fewer than two characters left the % stays
    // as it is.
    const row rows[] = {
        {"%2541", "%41"},
        {"100%25", "100%"},
        {"%4a%4A", "JJ"},
        {"50%off",
         "50\x0f"
         "f"},
        {"%%41",
         "\x04"
         "1"},
        {"%G1", "\x01"},
        {"ab%00cd", "ab"},
        {"ab%zzcd", "ab"},
        {"%E9t%C3%A9", "\xe9t\xc3\xa9"},
        {"100%", "100%"},
        {"a%4", "a%4"},
        {"%", "%"},
        {"%41%", "A%"},
        {"no escapes", "no escapes"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(unescaped(r.text), r.expected) << "text: " << r.text;
    }
}

TEST(FormBody, HexDigitValueCountsZeroForEveryNonDigit) {
    for (int byte = 0; byte < 256; ++byte) {
        EXPECT_EQ(hex_digit_value(static_cast<unsigned char>(byte)), model_hex_value(static_cast<char>(byte)))
            << "byte " << byte;
    }
}

TEST(FormBody, PlusToSpaceLeavesAnAbsentTextAlone) {
    std::string text = "a+b++c";
    plus_to_space(text.data());
    EXPECT_EQ(text, "a b  c");
    plus_to_space(nullptr);
}

TEST(FormBody, LengthBelowOneLeavesStandardInputUnread) {
    for (const int length : {0, -1, -2147483647 - 1}) {
        replaced_standard_input input("a=1", input_kind::pipe);
        EXPECT_EQ(decode_standard_input(length), nullptr);
        EXPECT_EQ(input.rest(), "a=1") << "length " << length;
    }
}

TEST(FormBody, ReadingStopsAtLengthLineFeedOrEnd) {
    struct row {
        std::string body;
        int length;
        input_kind kind;
        std::vector<entry> expected;
    };
    // A CR LF pair ends the line even when the length, 4 for "a=1\r\nb", stops at the CR; a CR
    // followed by something else, or by the end, is data.
    const row rows[] = {
        {"a=1&b=2", 3, input_kind::pipe, {{"a", "1"}}},
        {"a=1&b=2", 1000, input_kind::pipe, {{"a", "1"}, {"b", "2"}}},
        {"a=1&b=2", 2147483647, input_kind::file, {{"a", "1"}, {"b", "2"}}},
        {"a=1&b=2\r\nc=3", 12, input_kind::pipe, {{"a", "1"}, {"b", "2"}}},
        {"a=1&b=2\nc=3", 11, input_kind::file, {{"a", "1"}, {"b", "2"}}},
        {"a=1\r2&b=2", 9, input_kind::pipe, {{"a", "1\r2"}, {"b", "2"}}},
        {"a=1\r", 4, input_kind::pipe, {{"a", "1\r"}}},
        {"a=1\r\nb", 4, input_kind::pipe, {{"a", "1"}}},
        // A 0x1A ends piped input; in a file only a final one is dropped.
        {"a=1\x1a&b=2", 9, input_kind::pipe, {{"a", "1"}}},
        {"a=1\x1a&b=2", 9, input_kind::file, {{"a", "1\x1a"}, {"b", "2"}}},
        {"a=1&b=2\x1a", 8, input_kind::file, {{"a", "1"}, {"b", "2"}}},
        {"a=1&b=2\x1a", 100, input_kind::file, {{"a", "1"}, {"b", "2"}}},
        {"a=1&b=2\x1a\x1a", 100, input_kind::file, {{"a", "1"}, {"b", "2\x1a"}}},
        {"", 10, input_kind::pipe, {}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(decode(r.body, r.length, r.kind), r.expected)
            << "body: " << r.body << " length " << r.length << " from a " << describe(r.kind);
    }
}

TEST(FormBody, NeverWaitsForInputBeyondTheLengthOrTheLineEnd) {
    // The writer keeps its end open: any wait for more input would hang here.
    EXPECT_EQ(decode("a=1&b=2", 3, input_kind::held_open_pipe), (std::vector<entry>{{"a", "1"}}));
    EXPECT_EQ(decode("a=1\nb=2", 100, input_kind::held_open_pipe), (std::vector<entry>{{"a", "1"}}));
    // Telling a lone CR from a CR LF needs the next byte, which never arrives here, so the CR has
    // to be kept without waiting for it.
    EXPECT_EQ(decode("a=1\r", 4, input_kind::held_open_pipe), (std::vector<entry>{{"a", "1\r"}}));
    EXPECT_EQ(decode("a=1\x1a", 100, input_kind::held_open_pipe), (std::vector<entry>{{"a", "1"}}));
}

TEST(FormBody, LargeBodiesCrossEveryBufferBoundary) {
    // Values of escapes straddle the growth points of the body buffer and of
    // the input buffer; each must decode whole.
    std::string message;
    // Each piece takes 7 bytes and decodes to 3, so the message is 2,100,000 bytes long and
    // becomes 900,000.
    for (int i = 0; i < 300000; ++i) {
        message += "%41%2b+";
    }
    const std::string body = "a=1&b=2&c=3&d=4&e=" + message;
    const std::string expected_message = [] {
        std::string s;
        for (int i = 0; i < 300000; ++i) {
            s += "A+ ";
        }
        return s;
    }();
    const std::vector<entry> expected = {
        {"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", expected_message}};
    EXPECT_EQ(decode(body, static_cast<int>(body.size()), input_kind::file), expected);
    EXPECT_EQ(decode(body, 2147483647, input_kind::file), expected);
}

}  // namespace
