#include "text_stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "reading_rules.h"
#include "standard_input.h"

using namespace std::string_literals;

namespace {

// Reads a whole file through a text_input, `chunk` characters at a time.
std::string read_all(const std::string& bytes, std::size_t chunk) {
    const body_source file = open_body_source(bytes, input_kind::file);
    static text_input in;
    attach_text_input(in, file.fd);
    std::string text;
    std::string buffer(chunk, '\0');
    while (const std::size_t n = read_text(in, buffer.data(), chunk)) {
        text.append(buffer, 0, n);
    }
    ::close(file.fd);
    return text;
}

TEST(TextInput, LineEndsAndEndMarkAreTranslatedAcrossBufferBoundaries) {
    const std::size_t buffer = sizeof(text_input::raw);
    const std::string filler(buffer - 1, 'x');
    // A mark and a lone CR in a short last fill, where the full fill before
    // it left a mark and a CR just past the bytes read: the search for the
    // next of each ends at the bytes read.
    std::string full_fill(buffer, 'f');
    full_fill[110] = '\x1a';
    full_fill[120] = '\r';
    std::string short_fill(100, 's');
    short_fill[40] = '\x1a';
    short_fill[50] = '\r';
    const std::string files[] = {
        filler + "\r\nafter",  // CR LF split by a refill
        filler + "\rafter",    // lone CR at the end of a fill
        filler + "\r",         // lone CR ending the file
        filler +
            "\x1a"
            "after",                 // mark at the end of a fill, not the last byte
        filler + "\x1a",             // mark as the last byte, after a refill
        filler + "x\x1a",            // mark as the first byte of a fill and the last of the file
        "a\r\r\nb\r\n\r\n\x1a\x1a",  // CR CR LF, blank lines, two marks
        full_fill + short_fill,
        "nul\0byte\x80\xff"s,
        "",
    };
    for (const std::string& bytes : files) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, buffer, 3 * buffer}) {
            EXPECT_EQ(read_all(bytes, chunk), model_read_text(bytes, true))
                << "file of " << bytes.size() << " bytes ending in " << int(bytes.empty() ? 0 : bytes.back())
                << ", read " << chunk << " at a time";
        }
    }
}

TEST(TextOutput, EveryLineFeedLeavesAsCarriageReturnLineFeed) {
    std::FILE* captured = std::tmpfile();
    static text_output out;
    attach_text_output(out, ::fileno(captured));
    const std::string long_line(200000, 'y');
    write_text(out, "a\nb\r\n\n");
    write_bytes(out, "raw\r");
    write_text(out, long_line + "\n");
    flush_output(out);

    std::string written(300000, '\0');
    std::rewind(captured);
    written.resize(std::fread(written.data(), 1, written.size(), captured));
    std::fclose(captured);
    EXPECT_EQ(written, "a\r\nb\r\r\n\r\nraw\r" + long_line + "\r\n");
}

}  // namespace
