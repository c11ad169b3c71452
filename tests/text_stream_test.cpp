#include "text_stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

using namespace std::string_literals;

namespace {

std::FILE* file_holding(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
    std::rewind(file);
    return file;
}

// Reads a whole file through a text_input, `chunk` characters at a time.
std::string read_all(const std::string& bytes, std::size_t chunk) {
    std::FILE* file = file_holding(bytes);
    static text_input in;
    attach_text_input(in, ::fileno(file));
    std::string text;
    std::string buffer(chunk, '\0');
    while (const std::size_t n = read_text(in, buffer.data(), chunk)) {
        text.append(buffer, 0, n);
    }
    std::fclose(file);
    return text;
}

std::string expected_reading(std::string bytes) {
    if (!bytes.empty() && bytes.back() == '\x1a') {
        bytes.pop_back();
    }
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
            text += bytes[i];
        }
    }
    return text;
}

TEST(TextInput, LineEndsAndEndMarkAreTranslatedAcrossBufferBoundaries) {
    const std::size_t buffer = sizeof(text_input::raw);
    const std::string filler(buffer - 1, 'x');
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
        "nul\0byte\x80\xff"s,
        "",
    };
    for (const std::string& bytes : files) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, buffer, 3 * buffer}) {
            EXPECT_EQ(read_all(bytes, chunk), expected_reading(bytes))
                << "file of " << bytes.size() << " bytes ending in " << int(bytes.empty() ? 0 : bytes.back())
                << ", read " << chunk << " at a time";
        }
    }
}

TEST(TextOutput, EveryLineFeedLeavesAsCarriageReturnLineFeed) {
    std::FILE* captured = std::tmpfile();
    const int saved = ::dup(1);
    ::dup2(::fileno(captured), 1);
    const std::string long_line(200000, 'y');
    write_text("a\nb\r\n\n");
    write_bytes("raw\r");
    write_text(long_line + "\n");
    flush_output();
    ::dup2(saved, 1);
    ::close(saved);

    std::string written(300000, '\0');
    std::rewind(captured);
    written.resize(std::fread(written.data(), 1, written.size(), captured));
    std::fclose(captured);
    EXPECT_EQ(written, "a\r\nb\r\r\n\r\nraw\r" + long_line + "\r\n");
}

}  // namespace
