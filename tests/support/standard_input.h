#pragma once

// Bytes for a reader's standard input, as the program may be given them.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

enum class input_kind {
    pipe,            // a pipe whose write end closes once the bytes are in
    held_open_pipe,  // a pipe whose write end stays open: nothing may wait for more
    file,            // a regular file, read from its start
    socket,          // a stream socket whose other end closes once the bytes are in
};

const char* describe(input_kind kind);

// The read end of a pipe or socket holding what it could take of `bytes`
// without waiting (its write end still open, in blocking mode), or a regular
// file holding them all.
struct body_source {
    int fd = -1;
    int writer = -1;
    std::size_t delivered = 0;
};
body_source open_body_source(std::string_view bytes, input_kind kind);

// What is left to read: the rest of a pipe (to its end, or what is there when
// it is in non-blocking mode), or a file's bytes after its offset.
std::string rest_of_input(int fd);

// This process's standard input, replaced for the code under test until the
// object goes. A pipe's write end is closed at once, unless held open.
class replaced_standard_input {
public:
    replaced_standard_input(std::string_view bytes, input_kind kind);
    replaced_standard_input(const replaced_standard_input&) = delete;
    replaced_standard_input& operator=(const replaced_standard_input&) = delete;
    ~replaced_standard_input();

    // How many of the bytes standard input holds.
    std::size_t delivered() const { return source_.delivered; }
    void close_writer();
    // What the code under test left unread (a held-open pipe's writer closes first).
    std::string rest();

private:
    body_source source_;
    int saved_ = -1;
};
