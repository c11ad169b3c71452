/*
 * Loads known bytes into a pipe, a socket or an in-memory file, puts its read end in place of
 * descriptor 0 and later collects what was not read. replaced_standard_input owns the swap: its
 * constructor saves the old standard input and its destructor puts it back. The set-up calls
 * checked by require end the process when they fail.
 */
#include "standard_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Callers put the system calls themselves in the condition, so it must be evaluated in every
// build; an assert would drop them under NDEBUG.
void require(bool condition, const char* what) {
    if (!condition) {
        std::perror(what);
        std::abort();
    }
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        require(n > 0, "write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

const char* describe(input_kind kind) {
    switch (kind) {
        case input_kind::pipe:
            return "pipe";
        case input_kind::held_open_pipe:
            return "held-open pipe";
        case input_kind::socket:
            return "socket";
        case input_kind::file:
            break;
    }
    return "file";
}

body_source open_body_source(std::string_view bytes, input_kind kind) {
    body_source source;
    if (kind == input_kind::file) {
        source.fd = ::memfd_create("body", MFD_CLOEXEC);
        require(source.fd >= 0, "memfd_create");
        write_all(source.fd, bytes);
        // Writing left the offset at the end, where a reader would find nothing.
        require(::lseek(source.fd, 0, SEEK_SET) == 0, "lseek");
        source.delivered = bytes.size();
        return source;
    }
    int ends[2];
    if (kind == input_kind::socket) {
        require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
    } else {
        require(::pipe2(ends, O_CLOEXEC) == 0, "pipe2");
    }
    if (kind != input_kind::socket && bytes.size() > 65536) {
        (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(bytes.size()));
    }
    // Nobody is reading yet, so a blocking write of more than the buffer holds would hang here;
    // `delivered` records how far it got.
    require(::fcntl(ends[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
    while (source.delivered < bytes.size()) {
        const ssize_t n = ::write(ends[1], bytes.data() + source.delivered, bytes.size() - source.delivered);
        if (n <= 0) {
            break;  // full
        }
        source.delivered += static_cast<std::size_t>(n);
    }
    require(::fcntl(ends[1], F_SETFL, 0) == 0, "fcntl");
    source.fd = ends[0];
    source.writer = ends[1];
    return source;
}

std::string rest_of_input(int fd) {
    std::string rest;
    char chunk[65536];
    // Fails on a pipe or socket, which tells them from a file. A file is then read with pread,
    // which leaves its offset alone.
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset >= 0) {
        off_t at = offset;
        ssize_t n;
        while ((n = ::pread(fd, chunk, sizeof chunk, at)) > 0) {
            rest.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return rest;
    }
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        rest.append(chunk, static_cast<std::size_t>(n));
    }
    return rest;
}

replaced_standard_input::replaced_standard_input(std::string_view bytes, input_kind kind)
    : source_(open_body_source(bytes, kind)), saved_(::dup(STDIN_FILENO)) {
    require(saved_ >= 0, "dup");
    require(::dup2(source_.fd, STDIN_FILENO) == STDIN_FILENO, "dup2");
    ::close(source_.fd);
    source_.fd = STDIN_FILENO;
    if (kind != input_kind::held_open_pipe) {
        close_writer();
    }
}

replaced_standard_input::~replaced_standard_input() {
    close_writer();
    (void)::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
}

void replaced_standard_input::close_writer() {
    if (source_.writer >= 0) {
        ::close(source_.writer);
        // The constructor, rest and the destructor can each come here; without the reset, a later
        // call could close an unrelated descriptor that reuses the number.
        source_.writer = -1;
    }
}

std::string replaced_standard_input::rest() {
    // With the writer open, a blocking read would never see the end of the input.
    close_writer();
    return rest_of_input(STDIN_FILENO);
}
