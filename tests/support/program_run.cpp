/*
 * Runs a program once per call with a chosen environment, body and identity, and reports what it
 * wrote and how it ended. run_program prepares strings, pointers and pipes before it forks, so the
 * child has little but system calls to make. The parent then reads both outputs in collect while a
 * body_writer thread feeds the input; collect can release that thread when the response has ended.
 * Unread input is counted only after the process has been reaped.
 */
#include "program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

namespace {

// How long the program may go without writing anything before it counts as hung.
constexpr int quiet_limit_ms = 10000;

void require(bool condition, const char* what) {
    if (!condition) {
        std::perror(what);
        std::abort();
    }
}

// F_SETFL replaces all the status flags, so the others are read first and kept. The flag belongs
// to the open file: duplicates made by fork and dup2 share it.
void set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    require(flags >= 0 && ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0, "fcntl");
}

std::vector<std::string> environment_of(const request& r) {
    std::vector<std::string> environment;
    // Sanitizer settings reach the program; nothing else of this process does.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    for (const std::string& e : r.environment) {
        environment.push_back(e == "CONTENT_LENGTH=auto" ? "CONTENT_LENGTH=" + std::to_string(r.body.size())
                                                         : e);
    }
    return environment;
}

// The writer of a piped body: the rest of the body after what the pipe took
// at once, in pieces with pauses between them; then its end closes, at once
// or when released.
class body_writer {
public:
    // The thread keeps a reference to `r`, so the request must outlive the writer. It starts last,
    // when the mutex and flag it uses already exist.
    body_writer(const request& r, int fd, std::size_t delivered) : fd_(fd) {
        thread_ = std::thread([this, &r, delivered] { write(r, delivered); });
    }
    body_writer(const body_writer&) = delete;
    body_writer& operator=(const body_writer&) = delete;
    ~body_writer() {
        // Without this a held-open pipe's thread would wait for ever and join() would never
        // return.
        release();
        thread_.join();
    }

    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void write(const request& r, std::size_t delivered) {
        std::string_view rest = std::string_view(r.body).substr(delivered);
        std::size_t at = delivered;
        // Offsets count from the start of the body and must lie within it. With 40 bytes, 10
        // delivered and pauses at 10 and 25: a pause, bytes 10 to 24, a pause, then the last 15.
        // An offset already passed is skipped without a pause.
        for (const std::size_t pause_at : r.pauses_before) {
            if (pause_at < at) {
                continue;
            }
            send(rest.substr(0, pause_at - at));
            rest.remove_prefix(pause_at - at);
            at = pause_at;
            std::this_thread::sleep_for(r.pause);
        }
        send(rest);
        if (r.input == input_kind::held_open_pipe) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return released_; });
        }
        ::close(fd_);
    }

    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::thread thread_;
};

// Reads standard output and standard error until both end; false when the
// program goes quiet for too long.
bool collect(const request& r, int out_fd, int err_fd, response& result, body_writer* writer) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        // The limit is per wait, not for the whole run: output on either pipe starts it afresh.
        if (::poll(fds, 2, quiet_limit_ms) <= 0) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[16384];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                // poll skips negative descriptors, so an ended output no longer wakes the loop.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            sinks[i]->append(chunk, static_cast<std::size_t>(n));
            if (i == 1) {
                continue;
            }
            // The test is on all the output so far, so an ending split between two reads is still
            // seen.
            if (writer != nullptr && r.close_input_after_response && result.out.ends_with("</html>\r\n")) {
                writer->release();
            }
            // The size is checked after a whole chunk, so `out` may pass the limit: with a limit
            // of 100, the first read can bring 16,384 bytes.
            if (r.close_output_after && result.out.size() >= *r.close_output_after) {
                ::close(out_fd);
                fds[0].fd = -1;
                --open_count;
            } else if (r.output_pause.count() > 0) {
                std::this_thread::sleep_for(r.output_pause);
            }
        }
    }
    return true;
}

struct account {
    uid_t uid;
    gid_t gid;
};

std::optional<account> unprivileged_account(const request& r) {
    if (!r.unprivileged || ::geteuid() != 0) {
        return std::nullopt;
    }
    const passwd* nobody = ::getpwnam("nobody");
    require(nobody != nullptr, "getpwnam nobody");
    return account{nobody->pw_uid, nobody->pw_gid};
}

}  // namespace

reachable_copy::reachable_copy(const std::string& program) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillnote-program-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place and makes the directory with mode 0700,
    // which is why its permissions are widened below.
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    directory_ = pattern;
    path_ = (directory_ / "quillnote").string();
    std::filesystem::copy_file(program, path_);
    const auto readable_and_runnable =
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
        std::filesystem::perms::others_exec;
    std::filesystem::permissions(directory_, readable_and_runnable);
    std::filesystem::permissions(path_, readable_and_runnable);
}

reachable_copy::~reachable_copy() {
    std::filesystem::remove_all(directory_);
}

response run_program(const std::string& program, const std::filesystem::path& directory, const request& r) {
    std::vector<std::string> environment = environment_of(r);
    std::vector<char*> envp = pointers_to(environment);
    const std::optional<account> user = unprivileged_account(r);
    std::optional<reachable_copy> copy;
    if (user) {
        copy.emplace(program);
    }
    // This is also the path given to execve, which runs after chdir: a relative one would be
    // looked up from `directory`.
    std::vector<std::string> arguments = {copy ? copy->path() : program};
    arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
    std::vector<char*> argv = pointers_to(arguments);

    // Only the bytes before the first pause go in ahead of time: with a pause at 5 in a body of
    // 20, at most 5 are waiting when the program starts.
    const std::size_t first_pause = r.pauses_before.empty() ? r.body.size() : r.pauses_before.front();
    const body_source input =
        open_body_source(r.input == input_kind::file ? std::string_view(r.body)
                                                     : std::string_view(r.body).substr(0, first_pause),
                         r.input);
    if (r.nonblocking_input) {
        set_nonblocking(input.fd, true);
    }
    int out[2];
    int err[2];
    // The close-on-exec originals vanish in the program; only the dup2 copies on 1 and 2 stay.
    // Once those are closed everywhere, collect sees the end.
    require(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe2");
    if (r.nonblocking_output) {
        set_nonblocking(out[1], true);
    }

    const pid_t pid = ::fork();
    require(pid >= 0, "fork");
    if (pid == 0) {
        // Only calls that are safe between fork and exec. The program starts
        // with SIGPIPE at its default, whatever this process does with it.
        (void)::signal(SIGPIPE, SIG_DFL);
        const bool input_ready =
            r.standard_input_closed ? ::close(0) == 0 || errno == EBADF : ::dup2(input.fd, 0) >= 0;
        if (!input_ready || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
            ::chdir(directory.c_str()) != 0) {
            ::_exit(126);
        }
        const rlimit address_space{r.address_space_limit, r.address_space_limit};
        if (r.address_space_limit > 0 && ::setrlimit(RLIMIT_AS, &address_space) != 0) {
            ::_exit(126);
        }
        // The user id goes last: once root is given up, the groups could no longer be changed.
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);

    response result;
    {
        std::optional<body_writer> writer;
        if (input.writer >= 0) {
            writer.emplace(r, input.writer, input.delivered);
        }
        result.finished = collect(r, out[0], err[0], result, writer ? &*writer : nullptr);
        // waitpid below has no time limit, so a program that went quiet must be killed first.
        if (!result.finished) {
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // An exit with 3 gives 3 and signal 0; the kill above gives -1 and signal 9.
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        if (writer) {
            // The program has ended: what it left in the pipe is read to the
            // pipe's end while the writer finishes.
            writer->release();
            // In non-blocking mode the reading would stop at an empty pipe, perhaps before the
            // writer has sent everything.
            set_nonblocking(input.fd, false);
            // This needs its own thread because writer.reset() joins a writer that may be blocked
            // on a full pipe: reading makes room, and the writer's close then ends the reading.
            std::thread reader([&result, fd = input.fd] { result.unread = rest_of_input(fd).size(); });
            writer.reset();
            reader.join();
        } else {
            // For a file, the program's reads moved the offset shared with this descriptor, so
            // reading goes on from where it stopped.
            result.unread = rest_of_input(input.fd).size();
        }
    }
    if (!r.close_output_after) {
        ::close(out[0]);
    }
    ::close(err[0]);
    ::close(input.fd);
    return result;
}

// The pointers hold only while the strings and their vector stay unchanged; execve needs the null
// to find the end.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}
