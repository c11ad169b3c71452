#pragma once

// The program's text streams. Every response, and every file it reads, follows
// one set of line-end rules, whatever the platform's own streams do:
//  - reading: CR LF arrives as LF; any other CR arrives unchanged;
//  - reading a regular file: a 0x1A that is its last byte is not delivered;
//  - reading anything else (pipe, socket, device, source): a 0x1A ends the input;
//  - writing: every LF leaves as CR LF.

#include <cstddef>
#include <cstdint>
#include <string_view>

// Where a stream's bytes come from when it is not a descriptor. `read`
// answers as read(2) does, but never with EINTR or EAGAIN; `has_arrived`
// tells, without waiting, whether a next byte (or the end) is already here.
struct byte_source {
    long (*read)(void* context, char* out, std::size_t size) = nullptr;
    bool (*has_arrived)(void* context) = nullptr;
    void* context = nullptr;
};

// Where a stream's bytes go when it is not a descriptor.
struct byte_sink {
    void (*write)(void* context, std::string_view bytes) = nullptr;
    void* context = nullptr;
};

inline constexpr std::uint64_t no_input_limit = UINT64_MAX;

struct text_input {
    int fd = -1;
    byte_source source;  // used when it has a read function
    bool regular_file = false;
    bool at_end = false;
    std::uint64_t consumed = 0;  // raw bytes read so far
    std::uint64_t limit = no_input_limit;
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

// Attaches `in` to a source other than a descriptor; it is read as a pipe.
void attach_text_source(text_input& in, byte_source source);

// From a pipe, socket or source, never consume more than `raw_bytes` in all:
// reads ask only for what the limit still allows. The one byte past it that
// may be taken is the one after a CR at the limit, and only once it has
// arrived. A regular file is read as before.
void limit_input(text_input& in, std::uint64_t raw_bytes);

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

// Delivers up to `limit` raw bytes, untranslated, and returns how many; 0 only
// at the end of the input (or of its limit) or after a read error.
std::size_t read_bytes(text_input& in, char* out, std::size_t limit);

// Reads and throws away raw bytes until `total` of them have been read in all
// (those already read count), the input ends, or a read fails. A regular file
// is left as it stands.
void discard_input(text_input& in, std::uint64_t total);

// An output stream, buffered until flush_output() or until the buffer fills.
// Write errors are ignored: they change nothing the program does.
struct text_output {
    int fd = -1;
    byte_sink sink;  // used when it has a write function
    std::size_t size = 0;
    char buffer[1 << 16];
};

void attach_text_output(text_output& out, int fd);
void attach_text_sink(text_output& out, byte_sink sink);

void write_text(text_output& out, std::string_view text);    // each LF leaves as CR LF
void write_bytes(text_output& out, std::string_view bytes);  // passes through unchanged
void flush_output(text_output& out);
