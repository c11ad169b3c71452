#pragma once

// Runs a CGI program as a web server would: environment, current directory,
// request body on standard input; collects its whole response, what it wrote
// to standard error, how it ended and what it left of its body.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "standard_input.h"

struct request {
    // "CONTENT_LENGTH=auto" stands for the body's size.
    std::vector<std::string> environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=auto"};
    std::string body = {};
    input_kind input = input_kind::pipe;
    std::vector<std::string> arguments = {};

    // A slow client: the body's writer pauses before each of these offsets.
    std::vector<std::size_t> pauses_before = {};
    std::chrono::milliseconds pause{30};
    // A held-open pipe closes once the response has ended with "</html>\r\n"
    // (otherwise only after the program has ended).
    bool close_input_after_response = false;

    bool nonblocking_input = false;
    bool nonblocking_output = false;
    // A slow reader: this long between reads of at most 16 KiB.
    std::chrono::milliseconds output_pause{0};
    // The reader closes standard output once it has this many bytes.
    std::optional<std::size_t> close_output_after = std::nullopt;

    // When the runner is root, the program runs as the user "nobody", so
    // that file modes are enforced on it.
    bool unprivileged = false;

    // The program starts with descriptor 0 closed, as a web server that has
    // no body to give may start it; the body goes nowhere.
    bool standard_input_closed = false;
    // The program's address space limit (RLIMIT_AS) in bytes; 0: as it is.
    std::size_t address_space_limit = 0;
};

struct response {
    std::string out;
    std::string err;
    bool finished = false;  // ended by itself, within the time allowed
    int exit_status = -1;   // -1 when a signal ended it
    int signal = 0;
    std::size_t unread = 0;  // body bytes left: in the pipe after it ended, or after a file's offset
};

// A copy of the program where any user can run it: the build tree may be
// out of an unprivileged user's reach (a clone under a directory of mode 0700).
class reachable_copy {
public:
    explicit reachable_copy(const std::string& program);
    reachable_copy(const reachable_copy&) = delete;
    reachable_copy& operator=(const reachable_copy&) = delete;
    ~reachable_copy();

    const std::string& path() const { return path_; }

private:
    std::filesystem::path directory_;
    std::string path_;
};

response run_program(const std::string& program, const std::filesystem::path& directory, const request& r);

// The argv or envp form of `strings`: pointers into them, ending with null.
std::vector<char*> pointers_to(std::vector<std::string>& strings);
