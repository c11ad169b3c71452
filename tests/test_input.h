#pragma once

// Puts bytes on standard input for the code under test: through a pipe (its
// write end closed, or held open to show that nothing waits for more) or from
// a regular file.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

enum class input_kind { pipe, held_open_pipe, file };

class standard_input_replacement {
public:
    standard_input_replacement(std::string_view bytes, input_kind kind) : saved_(::dup(0)) {
        int fd = -1;
        if (kind == input_kind::file) {
            std::FILE* file = std::tmpfile();
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fflush(file);
            fd = ::dup(::fileno(file));
            std::fclose(file);
            ::lseek(fd, 0, SEEK_SET);
        } else {
            int ends[2];
            if (::pipe(ends) != 0) {
                return;
            }
            // Bodies here are far below the pipe's capacity, so this never blocks.
            (void)!::write(ends[1], bytes.data(), bytes.size());
            fd = ends[0];
            if (kind == input_kind::held_open_pipe) {
                held_writer_ = ends[1];
            } else {
                ::close(ends[1]);
            }
        }
        ::dup2(fd, 0);
        ::close(fd);
    }
    standard_input_replacement(const standard_input_replacement&) = delete;
    standard_input_replacement& operator=(const standard_input_replacement&) = delete;
    ~standard_input_replacement() {
        ::dup2(saved_, 0);
        ::close(saved_);
        if (held_writer_ >= 0) {
            ::close(held_writer_);
        }
    }

    // What the code under test left unread.
    static std::string rest() {
        std::string rest;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(0, chunk, sizeof chunk)) > 0) {
            rest.append(chunk, static_cast<std::size_t>(n));
        }
        return rest;
    }

private:
    int saved_;
    int held_writer_ = -1;
};
