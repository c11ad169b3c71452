#pragma once

// Starts the program as a FastCGI responder, as a process manager would: a
// listening Unix socket, or a TCP socket on 127.0.0.1, as its standard input,
// a site directory as its current directory. Runs the CGI suite's requests
// through it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fastcgi_client.h"
#include "program_run.h"

enum class listener_kind { unix_socket, tcp };

const char* describe(listener_kind kind);

struct responder {
    pid_t pid = -1;
    std::filesystem::path home;  // a private directory: the socket, the captured output
    fcgi::endpoint address;
    std::vector<std::string> arguments;
    bool unprivileged = false;
    std::shared_ptr<reachable_copy> copy;  // what "nobody" runs
};

// Starts `program` listening on a fresh socket. When `unprivileged` and the
// caller is root, it runs as the user "nobody", from a copy of the program
// that any user can reach.
responder start_responder(const std::string& program, const std::filesystem::path& directory,
                          const std::vector<std::string>& arguments = {}, bool unprivileged = false,
                          listener_kind kind = listener_kind::unix_socket);

// Starts `count` processes of `program` that share one listening Unix
// socket, as a process manager's pool does; each has the same address.
std::vector<responder> start_responder_pool(const std::string& program,
                                            const std::filesystem::path& directory, int count);

struct responder_end {
    bool finished = false;  // ended within the time allowed
    int exit_status = -1;   // -1 when a signal ended it
    int signal = 0;
    std::string out;  // what it wrote to its standard output and error
    std::string err;
};

// Sends `signal` (none: 0) and waits up to `limit` for the process to end;
// kills it after that. Removes the socket's directory.
responder_end stop_responder(responder& r, int signal,
                             std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether the process is still running.
bool responder_alive(const responder& r);

// What the process has written to standard output and error so far.
std::string responder_output(const responder& r);

// Its open descriptors, resident memory, processor time used (in clock
// ticks) and the times it has waited (voluntary context switches), from /proc.
int open_descriptors(pid_t pid);
long resident_kib(pid_t pid);
long processor_ticks(pid_t pid);
long times_waited(pid_t pid);

// The peak of its resident memory so far (VmHWM), in KiB.
long peak_resident_kib(pid_t pid);

// Cuts the process's sends that do not wait short, as a socket with little
// room left would: the kernel takes only the first byte of the first one, the
// first 3 of the next, then 4,099 bytes, and so over again. It follows the
// process's system calls from a thread of its own (ptrace) until it is
// destroyed; meanwhile nothing else may wait for the process
// (stop_responder, responder_alive). `attached` is false where the process
// cannot be followed so, or on machines other than x86-64.
class send_cutter {
public:
    explicit send_cutter(pid_t pid);
    ~send_cutter();
    send_cutter(const send_cutter&) = delete;
    send_cutter& operator=(const send_cutter&) = delete;

    bool attached() const { return attached_; }
    long sends_cut() const { return cut_; }  // how many have been cut short so far

private:
    void follow(std::atomic<int>& started);

    pid_t pid_;
    bool attached_ = false;
    std::atomic<bool> ending_{false};
    std::atomic<long> cut_{0};
    std::thread follower_;
};

// The CGI environment as FastCGI parameters ("CONTENT_LENGTH=auto" stands
// for the body's size).
fcgi::pairs parameters_of(const request& r);

// Runs a request of the CGI suite through the responder on `c` (a kept
// connection, opened anew when it is closed): the body is one stream of
// records, cut where the CGI run's writer pauses; a held-open pipe becomes a
// stream whose end is sent after a pause (the responder takes in the whole
// body before its response begins, so it waits for that end). The
// response carries the FastCGI answer: its FCGI_STDOUT bytes as `out`, its
// FCGI_STDERR bytes as `err`, appStatus as the exit status, `finished` when
// FCGI_END_REQUEST came; `unread` is always 0.
response run_through_fastcgi(const responder& server, fcgi::connection& c, const request& r);
