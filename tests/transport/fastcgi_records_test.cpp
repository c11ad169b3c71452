// The FastCGI record and name-value codec on its own: bytes in, values out
// and back, with no socket.

#include "fastcgi_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_literals;

namespace {

TEST(FastCgiRecords, HeadersReadAndWriteTheSameBytes) {
    struct row {
        std::string bytes;
        fcgi::record_header header;
        std::size_t size;
    };
    // The fields are big-endian: in the second row 0x01 0x02 is 258 bytes of content, so with 8 of
    // header and 7 of padding the record takes 273. The last row's version 2 is passed on as it
    // stands, not refused.
    const row rows[] = {
        {"\x01\x05\x00\x01\x00\x00\x00\x00"s, {1, fcgi::stdin_stream, 1, 0, 0}, 8},
        {"\x01\x06\xff\xfe\x01\x02\x07\x00"s, {1, fcgi::stdout_stream, 0xfffe, 0x0102, 7}, 8 + 0x0102 + 7},
        // The largest record: 65,535 bytes of content and 255 of padding.
        {"\x01\x04\x80\x00\xff\xff\xff\x00"s, {1, fcgi::params, 0x8000, 0xffff, 0xff}, fcgi::max_record_size},
        {"\x02\x0b\x00\x00\x00\x08\x00\x00"s, {2, fcgi::unknown_type, 0, 8, 0}, 16},
    };
    for (const row& r : rows) {
        const fcgi::record_header h = fcgi::read_header(r.bytes);
        EXPECT_EQ(h.version, r.header.version);
        EXPECT_EQ(h.type, r.header.type);
        EXPECT_EQ(h.id, r.header.id);
        EXPECT_EQ(h.content_size, r.header.content_size);
        EXPECT_EQ(h.padding, r.header.padding);
        EXPECT_EQ(fcgi::record_size(h), r.size);
        std::string written;
        fcgi::append_header(written, r.header);
        // The eighth byte matches none of the five fields, so it must come back as zero.
        EXPECT_EQ(written, r.bytes);
    }
    EXPECT_EQ(fcgi::max_record_size, 8u + 65535u + 255u);
    std::string record;
    fcgi::append_record(record, fcgi::stdout_stream, 3, "abc", 2);
    // The literal is split because the last escape would otherwise take in a, b and c as hex
    // digits; the `s` suffix keeps the zero bytes.
    EXPECT_EQ(record,
              "\x01\x06\x00\x03\x00\x03\x02\x00"
              "abc\0\0"s);
}

TEST(FastCgiRecords, RequestBodiesCarryTheirFields) {
    fcgi::begin_body begin;
    EXPECT_TRUE(fcgi::read_begin_body("\x00\x01\x01\x00\x00\x00\x00\x00"s, begin));
    EXPECT_EQ(begin.role, fcgi::responder);
    EXPECT_EQ(begin.flags, fcgi::keep_conn);
    // The same struct is read into again, so flags of 0 show that the earlier keep_conn was
    // overwritten. The role 0x0102 shows the order of its two bytes.
    EXPECT_TRUE(fcgi::read_begin_body("\x01\x02\x00\x00\x00\x00\x00\x00"s, begin));
    EXPECT_EQ(begin.role, 0x0102);
    EXPECT_EQ(begin.flags, 0);
    EXPECT_FALSE(fcgi::read_begin_body("\x00\x01\x01\x00\x00\x00\x00"s, begin)) << "7 bytes";
    std::string written;
    fcgi::append_begin_body(written, {fcgi::filter, fcgi::keep_conn});
    EXPECT_EQ(written, "\x00\x03\x01\x00\x00\x00\x00\x00"s);

    written.clear();
    fcgi::append_end_body(written, {0x01020304, fcgi::unknown_role});
    EXPECT_EQ(written, "\x01\x02\x03\x04\x03\x00\x00\x00"s);
    fcgi::end_body end;
    EXPECT_TRUE(fcgi::read_end_body(written, end));
    EXPECT_EQ(end.app_status, 0x01020304u);
    EXPECT_EQ(end.protocol_status, fcgi::unknown_role);
    // An end body must be exactly 8 bytes: 9 and 7 are both refused.
    EXPECT_FALSE(fcgi::read_end_body(written + "x", end));
    EXPECT_FALSE(fcgi::read_end_body(written.substr(0, 7), end));
}

TEST(FastCgiRecords, PairsAreTakenOnlyWhenWhole) {
    struct row {
        std::string described;
        std::string data;
        bool whole;
        std::string name, value;
        std::size_t size = 0;  // of the pair, when whole
    };
    const std::string long_name(200, 'N');
    // A length below 128 is written in one byte, a longer one in four with the top bit set. So
    // 0xc8 is a 200-byte name and its pair takes 4 + 1 + 200 + 1 = 206 bytes. A value of 128 is
    // the shortest that needs four: 1 + 4 + 1 + 128 = 134. The last row's name length is
    // 0x7fffffff without its top bit, far more than the data holds.
    const row rows[] = {
        {"one-byte lengths",
         "\x01\x02"
         "abc"
         "rest"s,
         true, "a", "bc", 5},
        {"empty name and value", "\x00\x00"s, true, "", "", 2},
        {"a four-byte name length", "\x80\x00\x00\xc8\x01"s + long_name + "v", true, long_name, "v", 206},
        {"a four-byte value length",
         "\x01\x80\x00\x00\x80"
         "n"s +
             std::string(128, 'v'),
         true, "n", std::string(128, 'v'), 134},
        {"the top bit of a four-byte length is not part of it", "\x00\x80\x00\x00\x00"s, true, "", "", 5},
        {"nothing", "", false, "", ""},
        {"a value length missing", "\x01"s, false, "", ""},
        {"a four-byte length cut after 1 byte", "\x80"s, false, "", ""},
        {"a four-byte length cut after 2 bytes", "\x80\x00"s, false, "", ""},
        {"a four-byte length cut after 3 bytes", "\x80\x00\x01"s, false, "", ""},
        {"a four-byte value length cut after 3 bytes", "\x01\x80\x00\x00"s, false, "", ""},
        {"a name cut short",
         "\x03\x00"
         "ab"s,
         false, "", ""},
        {"a value cut short",
         "\x01\x03"
         "abc"s,
         false, "", ""},
        {"a length past any record",
         "\xff\xff\xff\xff\x00"
         "abc"s,
         false, "", ""},
    };
    for (const row& r : rows) {
        std::string_view data = r.data;
        std::string_view name;
        std::string_view value;
        ASSERT_EQ(fcgi::take_pair(data, name, value), r.whole) << r.described;
        if (r.whole) {
            EXPECT_EQ(name, r.name) << r.described;
            EXPECT_EQ(value, r.value) << r.described;
            // take_pair moves `data` past the pair, so the drop in size is what it took: 9 - 4 = 5
            // in the first row.
            EXPECT_EQ(r.data.size() - data.size(), r.size) << r.described;
            std::string written;
            fcgi::append_pair(written, r.name, r.value);
            // This row spells a zero length in four bytes where append_pair uses one, so the bytes
            // differ.
            if (r.described != "the top bit of a four-byte length is not part of it") {
                EXPECT_EQ(written, r.data.substr(0, r.size)) << r.described;
            }
        } else {
            // A refused pair must leave the view untouched, so the same bytes can be tried again
            // once more have come.
            EXPECT_EQ(data, r.data) << r.described << ": taken in part";
        }
    }
}

TEST(FastCgiRecords, PairRunsAreWellFormedOnlyWhenEveryPairIsWhole) {
    std::string run;
    fcgi::append_pair(run, "REQUEST_METHOD", "POST");
    fcgi::append_pair(run, std::string(300, 'n'), std::string(70000, 'v'));
    fcgi::append_pair(run, "", "");
    EXPECT_TRUE(fcgi::well_formed_pairs(run));
    EXPECT_TRUE(fcgi::well_formed_pairs(""));
    // Every cut but at a pair's end leaves a pair unfinished.
    const std::size_t ends[] = {2 + 14 + 4, run.size() - 2, run.size()};
    // The pairs take 20, 70,308 and 2 bytes. Each cut up to 400 is tried, which covers the second
    // pair's lengths and name; steps of 997 then keep the loop short. Of the cuts reached, only 20
    // is a pair's end.
    for (std::size_t cut = 1; cut < run.size(); cut += cut < 400 ? 1 : 997) {
        const bool at_end = std::find(std::begin(ends), std::end(ends), cut) != std::end(ends);
        EXPECT_EQ(fcgi::well_formed_pairs(std::string_view(run).substr(0, cut)), at_end) << "cut at " << cut;
    }
    fcgi::pair_sizes sizes;
    // The second pair starts at byte 20. Both its lengths are over 127, so they take 4 + 4 = 8
    // bytes; with only 7 the value's length is incomplete.
    ASSERT_TRUE(fcgi::read_pair_sizes(std::string_view(run).substr(20), sizes));
    EXPECT_EQ(sizes.lengths, 8u);
    EXPECT_EQ(sizes.name, 300u);
    EXPECT_EQ(sizes.value, 70000u);
    EXPECT_FALSE(fcgi::read_pair_sizes(std::string_view(run).substr(20, 7), sizes));
}

}  // namespace
