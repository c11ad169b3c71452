#pragma once

// The program's text streams. Every response, and every file it reads, follows
// one set of line-end rules, whatever the platform's own streams do:
//  - reading: CR LF arrives as LF; any other CR arrives unchanged;
//  - reading a regular file: a 0x1A that is its last byte is not delivered;
//  - reading anything else (pipe, socket, device): a 0x1A ends the input;
//  - writing standard output: every LF leaves as CR LF.

#include <cstddef>
#include <cstdint>
#include <string_view>

// Standard input and output somewhere other than descriptors 0 and 1: the
// FastCGI responder serves them from its records. `read_input` answers as
// read(2) does, but never with EINTR or EAGAIN; `input_has_arrived` tells,
// without waiting, whether a next byte is already here.
struct stream_redirection {
    long (*read_input)(char* out, std::size_t size);
    bool (*input_has_arrived)();
    void (*write_output)(std::string_view bytes);
};

struct text_input {
    int fd = -1;
    const stream_redirection* redirection = nullptr;  // standard input served elsewhere
    bool regular_file = false;
    bool at_end = false;
    std::uint64_t consumed = 0;  // raw bytes read from fd so far
    std::size_t pos = 0;
    std::size_t end = 0;
    // Where the next CR and the next 0x1A stand in `raw` (`end` for none), so
    // that each run of plain bytes is found by one memchr, never rescanned.
    static constexpr std::size_t unknown = static_cast<std::size_t>(-1);
    std::size_t next_cr = unknown;
    std::size_t next_mark = unknown;
    char raw[1 << 16];
};

// Attaches `in` to a descriptor that is already open.
void attach_text_input(text_input& in, int fd);

// Attaches `in` to standard input: descriptor 0, or where it is redirected.
void attach_standard_input(text_input& in);

// Serves standard input and output from `redirection` from now on; null puts
// descriptors 0 and 1 back. Standard output must have been flushed before.
void redirect_standard_streams(const stream_redirection* redirection);

// Opens an existing file for reading. A directory, or a file that cannot be
// opened, is refused; nothing is created.
bool open_text_input(text_input& in, const char* path);

// Returns 0 when the descriptor closed cleanly, -1 otherwise.
int close_text_input(text_input& in);

// Delivers up to `limit` characters into `out` and returns how many; 0 only at
// the end of the input or after a read error. A CR that would be the last
// character the caller may take is judged by the byte after it only when that
// byte has already arrived, so a reader at its limit never waits for input.
std::size_t read_text(text_input& in, char* out, std::size_t limit);

// Reads and throws away raw bytes until `total` of them have been read from
// the descriptor in all (those already read count), it ends, or a read fails.
// A regular file is left as it stands.
void discard_input(text_input& in, std::uint64_t total);

// Standard output, buffered until flush_output() or until the buffer fills.
// Write errors are ignored: they change nothing the program does.
void write_text(std::string_view text);    // each LF leaves as CR LF
void write_bytes(std::string_view bytes);  // passes through unchanged; holds no LF
void flush_output();
