/*
 * Runs the program under test as a FastCGI responder, with a listening socket as its standard
 * input, and observes it from outside. Starting makes a private directory and a socket, then
 * launch() forks; stop_responder() waits for the process, reads its captured output and only then
 * deletes the directory. run_through_fastcgi() plays a CGI test's request over a connection that
 * can serve several requests. The measuring functions read /proc, and send_cutter follows a
 * running process with ptrace from a thread of its own to shorten its sends.
 */
#include "fastcgi_responder.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::perror(what);
        std::abort();
    }
}

// A file that cannot be opened reads as empty.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int listening_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    require(name.size() < sizeof address.sun_path, "socket path too long");
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    require(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "bind");
    // The socket listens before the program is started, so a test can connect at once: the kernel
    // queues the connection until the program accepts it.
    require(::listen(fd, 64) == 0, "listen");
    return fd;
}

// A listening socket on a free port of 127.0.0.1; `port` is set to it.
int listening_tcp_socket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the kernel choose a free one; getsockname() then tells
    // which.
    require(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "bind");
    require(::listen(fd, 64) == 0, "listen");
    socklen_t size = sizeof address;
    require(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0, "getsockname");
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

const char* describe(listener_kind kind) {
    return kind == listener_kind::tcp ? "TCP" : "a Unix socket";
}

namespace {

// A new private directory for the responder's socket and captured output.
void make_home(responder& r) {
    std::string pattern = (fs::temp_directory_path() / "quillnote-fcgi-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X's in `pattern` itself and makes the directory
    // accessible to its owner only.
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    r.home = pattern;
}

// Starts the program with `listener` as its standard input.
void launch(responder& r, const std::string& program, const fs::path& directory, int listener) {
    // Opened before the fork, so the child inherits the open file and can write to it even after
    // giving up the rights needed to open it.
    const int out = ::open((r.home / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((r.home / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(out >= 0 && err >= 0, "open");

    // The environment and arguments are built before the fork: in the child, allocating memory
    // could hang on a lock that another thread held at that moment.
    std::vector<std::string> environment;
    // Sanitizer settings reach the program; nothing else of this process does.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    std::vector<char*> envp = pointers_to(environment);
    std::optional<std::pair<uid_t, gid_t>> user;
    // Only root can change to another user; run by anyone else, the program keeps the current one.
    // The copy is run in place of `program` and belongs to `r` until stop_responder() releases it.
    if (r.unprivileged && ::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        require(nobody != nullptr, "getpwnam nobody");
        user = {nobody->pw_uid, nobody->pw_gid};
        r.copy = std::make_shared<reachable_copy>(program);
    }
    std::vector<std::string> argument_strings = {r.copy ? r.copy->path() : program};
    argument_strings.insert(argument_strings.end(), r.arguments.begin(), r.arguments.end());
    std::vector<char*> argv = pointers_to(argument_strings);

    r.pid = ::fork();
    require(r.pid >= 0, "fork");
    if (r.pid == 0) {
        // Only calls that are safe between fork and exec.
        sigset_t none;
        // Blocked and ignored signals survive exec, so the program would otherwise start with
        // whatever the test process had set.
        sigemptyset(&none);
        (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
        (void)::signal(SIGPIPE, SIG_DFL);
        // The duplicates lack the close-on-exec flag, so 0, 1 and 2 stay open in the program while
        // the originals close. Status 126 means that this preparation failed, 127 that exec did.
        if (::dup2(listener, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(directory.c_str()) != 0) {
            ::_exit(126);
        }
        // The order matters: once setuid() has given up root, the groups could no longer be
        // changed.
        if (user &&
            (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0)) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
}

}  // namespace

responder start_responder(const std::string& program, const fs::path& directory,
                          const std::vector<std::string>& arguments, bool unprivileged, listener_kind kind) {
    responder r;
    r.arguments = arguments;
    r.unprivileged = unprivileged;
    make_home(r);
    int listener = -1;
    if (kind == listener_kind::tcp) {
        listener = listening_tcp_socket(r.address.port);
    } else {
        r.address.socket = r.home / "socket";
        listener = listening_socket(r.address.socket);
    }
    // The child has its own copy of the listener. This process closes its copy afterwards, so that
    // connections are refused once the program has ended instead of waiting in a queue that nobody
    // serves.
    launch(r, program, directory, listener);
    ::close(listener);
    return r;
}

std::vector<responder> start_responder_pool(const std::string& program, const fs::path& directory,
                                            int count) {
    std::vector<responder> pool(static_cast<std::size_t>(count));
    int listener = -1;
    for (responder& r : pool) {
        make_home(r);
        // The first responder's directory holds the one socket that all share. stop_responder()
        // deletes that directory, so the first must be stopped last if new connections are still
        // to reach the others.
        if (listener < 0) {
            r.address.socket = r.home / "socket";
            listener = listening_socket(r.address.socket);
        }
        r.address = pool.front().address;
        launch(r, program, directory, listener);
    }
    ::close(listener);
    return pool;
}

responder_end stop_responder(responder& r, int signal, std::chrono::milliseconds limit) {
    responder_end end;
    // A responder already stopped, or never started, gives the default result.
    if (r.pid <= 0) {
        return end;
    }
    // With signal 0 nothing is sent, and the call just waits for the process to end by itself.
    if (signal != 0) {
        ::kill(r.pid, signal);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(r.pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // `finished` means ended within the limit. Past it the process is killed and waited for
    // without a limit, so that no zombie stays and the status below is set.
    end.finished = waited == r.pid;
    if (!end.finished) {
        ::kill(r.pid, SIGKILL);
        ::waitpid(r.pid, &status, 0);
    }
    end.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Read only after the process has ended, when its output is complete, and before the directory
    // goes.
    end.out = file_bytes(r.home / "out");
    end.err = file_bytes(r.home / "err");
    fs::remove_all(r.home);
    r.copy.reset();
    r.pid = -1;
    return end;
}

bool responder_alive(const responder& r) {
    int status = 0;
    // waitpid() gives 0 only while the child runs. Testing with kill() and signal 0 would also
    // succeed for a child that has ended but not been waited for.
    return r.pid > 0 && ::waitpid(r.pid, &status, WNOHANG) == 0;
}

std::string responder_output(const responder& r) {
    return file_bytes(r.home / "out") + file_bytes(r.home / "err");
}

// Throws when the process's directory in /proc cannot be opened.
int open_descriptors(pid_t pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            // 6 is the length of the label; strtol() skips the blanks after it and stops at the
            // unit, so "VmRSS:   5120 kB" gives 5120.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// The kernel counts a voluntary switch when a process gives up the processor to wait, so the
// difference between two readings shows how often it blocked in between.
long times_waited(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
            return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return -1;
}

// The highest resident size so far; it does not fall when memory is given back, unlike the value
// of resident_kib().
long peak_resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// User and system time together, in clock ticks. The search for the last parenthesis copes with a
// command name that contains blanks or parentheses itself.
long processor_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // After the command's name in parentheses: state, then fields 4 to 13,
    // then user and system time.
    std::size_t at = text.rfind(')');
    long user = 0;
    long system = 0;
    // Skipped fields do not count in the result of sscanf(), so 2 means that both times were read.
    if (at != std::string::npos &&
        std::sscanf(text.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &user,
                    &system) == 2) {
        return user + system;
    }
    return -1;
}

send_cutter::send_cutter(pid_t pid) : pid_(pid) {
#if defined(__x86_64__)
    std::atomic<int> started{0};  // 1: followed, -1: it cannot be
    // ptrace accepts requests only from the thread that attached, so attaching, following and
    // detaching all happen in follow().
    follower_ = std::thread([this, &started] { follow(started); });
    while (started == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    attached_ = started > 0;
#endif
}

send_cutter::~send_cutter() {
    // Must be set before the join, or the thread would go on following until the process ended.
    ending_ = true;
    if (follower_.joinable()) {
        follower_.join();
    }
}

void send_cutter::follow([[maybe_unused]] std::atomic<int>& started) {
#if defined(__x86_64__)
    const auto as_data = [](long value) { return reinterpret_cast<void*>(value); };
    // PTRACE_SEIZE attaches without stopping the process, so the interrupt brings about the first
    // stop. PTRACE_O_TRACESYSGOOD adds 0x80 to the signal of a system call stop, which tells it
    // from a real SIGTRAP.
    if (::ptrace(PTRACE_SEIZE, pid_, nullptr, as_data(PTRACE_O_TRACESYSGOOD)) != 0 ||
        ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0) {
        started = -1;
        return;
    }
    // Taken in turn by `cut_`. A program that sends 10000 bytes and repeats the rest each time
    // gets 1, 3 and 4099 bytes taken, then 1 again. A send no longer than the size whose turn it
    // is passes whole and does not use up the turn.
    constexpr unsigned long long sizes[] = {1, 3, 4099};
    bool interrupted = false;
    bool announced = false;
    for (;;) {
        siginfo_t stop{};
        // Stops only: the process's end is left for its parent to take.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &stop, WSTOPPED | WNOHANG) != 0) {
            break;
        }
        if (stop.si_pid == 0) {
            // A running process cannot be detached, so it is interrupted, once, and the detaching
            // happens at the stop that follows.
            if (ending_ && !interrupted) {
                interrupted = true;
                if (::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0) {
                    break;  // it has ended
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            continue;
        }
        const int code = stop.si_status;
        // An ordinary signal must be handed back or the process would never get it. System call
        // stops and ptrace events are not signals of its own, so they become 0.
        const int signal = (code >> 8) == 0 && code != (SIGTRAP | 0x80) ? code : 0;  // passed on
        __ptrace_syscall_info call{};
        // Only the entry to the call will do, since at its exit the bytes are already sent. The
        // flag limits the cuts to non-blocking sends, where a short count is an ordinary result.
        if (code == (SIGTRAP | 0x80) &&
            ::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, as_data(sizeof call), &call) > 0 &&
            call.op == PTRACE_SYSCALL_INFO_ENTRY && call.entry.nr == SYS_sendto &&
            (call.entry.args[3] & MSG_DONTWAIT) != 0 &&
            call.entry.args[2] > sizes[static_cast<std::size_t>(cut_ % 3)]) {
            user_regs_struct registers{};
            if (::ptrace(PTRACE_GETREGS, pid_, nullptr, &registers) == 0) {
                // rdx carries the third argument of a system call on x86-64.
                registers.rdx = sizes[static_cast<std::size_t>(cut_ % 3)];  // the length asked for
                if (::ptrace(PTRACE_SETREGS, pid_, nullptr, &registers) == 0) {
                    ++cut_;
                }
            }
        }
        if (ending_) {
            (void)::ptrace(PTRACE_DETACH, pid_, nullptr, as_data(signal));
            break;
        }
        // Lets the process run to its next system call entry or exit, delivering the signal held
        // back at this stop.
        if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, as_data(signal)) != 0) {
            break;
        }
        // Announced only after the process has been resumed with system calls traced, so sends
        // made after the constructor returns are seen.
        if (!announced) {
            announced = true;
            started = 1;  // from here on, the constructor may have returned
        }
    }
    // `started` lives in the constructor's frame and may be gone once announced, so it is written
    // here only if the constructor must still be waiting.
    if (!announced) {
        started = -1;
    }
#endif
}

fcgi::pairs parameters_of(const request& r) {
    fcgi::pairs list;
    for (const std::string& e : r.environment) {
        // Splits at the first equals sign: "QUERY_STRING=a=b" gives the value "a=b". An entry
        // without one becomes a name with an empty value.
        const std::size_t equals = e.find('=');
        std::string name = e.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : e.substr(equals + 1);
        // Only this exact entry is filled in; any other length passes unchanged, even one that
        // does not match the body.
        if (e == "CONTENT_LENGTH=auto") {
            value = std::to_string(r.body.size());
        }
        list.emplace_back(std::move(name), std::move(value));
    }
    return list;
}

response run_through_fastcgi(const responder& server, fcgi::connection& c, const request& r) {
    if (c.fd < 0 || c.closed) {
        fcgi::disconnect(c);
        c = fcgi::connect_to(server.address);
    }
    const std::uint16_t id = 1;
    // Every request here uses id 1, so an old end record would be taken for this request's.
    c.records.clear();  // those of the requests before
    const bool held = r.input == input_kind::held_open_pipe;
    bool sent = fcgi::send(c, fcgi::begin(id, fcgi::keep_conn) +
                                  fcgi::stream(fcgi::params, id, fcgi::encode_pairs(parameters_of(r))));
    // The body as the CGI run's writer sends it: in pieces with pauses
    // between them.
    std::size_t at = 0;
    // Offsets behind the last piece or past the body are skipped. For 10 bytes and the pauses 4, 2
    // and 8, the pieces are 0 to 4, 4 to 8 and, after the loop, 8 to 10.
    for (const std::size_t pause_at : r.pauses_before) {
        if (pause_at < at || pause_at > r.body.size()) {
            continue;
        }
        sent = sent &&
               fcgi::send(c, fcgi::stream(fcgi::stdin_stream, id,
                                          std::string_view(r.body).substr(at, pause_at - at), {}, false));
        at = pause_at;
        std::this_thread::sleep_for(r.pause);
    }
    // For a held input the empty record that ends the stream is left out and follows after the
    // pause further down.
    sent = sent && fcgi::send(c, fcgi::stream(fcgi::stdin_stream, id, std::string_view(r.body).substr(at), {},
                                              !held));

    const auto slow_reader = [&] {
        if (r.output_pause.count() > 0) {
            std::this_thread::sleep_for(r.output_pause);
        }
    };
    // Stops reading once enough output has come and hangs up as a client that leaves would. The
    // answer may hold more than was asked for, since a read takes whatever has arrived.
    if (r.close_output_after) {
        (void)fcgi::receive_until(c, [&](const std::vector<fcgi::received>&) {
            return fcgi::answer_of(c.records, id).out.size() >= *r.close_output_after;
        });
        response partial;
        partial.out = fcgi::answer_of(c.records, id).out;
        partial.finished = true;
        // Leaves the descriptor at -1, so the next call with this connection opens a new one.
        fcgi::disconnect(c);
        return partial;
    }
    if (held && sent) {
        std::this_thread::sleep_for(r.pause);
        sent = fcgi::send(c, fcgi::record(fcgi::stdin_stream, id, {}));
    }
    (void)fcgi::receive_until(c, [&](const std::vector<fcgi::received>& records) {
        slow_reader();
        return fcgi::has_end_request(records, id);
    });
    const fcgi::answer a = fcgi::answer_of(c.records, id);
    response result;
    result.out = a.out;
    result.err = a.err;
    result.finished = a.ended;
    // The program's exit status travels in the end record; -1 stands for an answer that never
    // ended.
    result.exit_status = a.ended ? static_cast<int>(a.app_status) : -1;
    result.unread = 0;
    return result;
}
