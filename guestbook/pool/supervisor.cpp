/*
 * Keeps the configured number of processes running for each pool, in a single-threaded loop.
 * run_supervisor() blocks the signals, opens the sockets and enters serve(), where each pass
 * starts what is lacking, waits up to a tick for log output, status callers and signals, then
 * reaps the dead and moves the living through their stages. A process shares a page of memory with
 * the supervisor, where its request count and state are read. Recycling and reloading start
 * successors first and stop the old processes afterwards, on the same listening socket.
 */
#include "supervisor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "listeners.h"
#include "pool_config.h"
#include "pool_record.h"
#include "status_report.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto early_end = 2s;  // a process that ends sooner counts towards a crash loop
// The first two early ends are followed by a new start at once; waiting begins with the third.
constexpr int early_ends_before_backoff = 3;
constexpr auto longest_backoff = 60s;
constexpr auto successor_wait = 10s;  // a reload's old processes wait this long at most for ready successors
// The stages, the waits before a new start and the request time limits are checked once a pass, so
// they can be late by about this much.
constexpr int tick_ms = 100;
// The size for creating, mapping and unmapping a record alike; it has to hold a
// pool_process_record.
constexpr std::size_t record_size = 4096;
// Bounds what is kept for a program that writes without ever ending its line.
constexpr std::size_t longest_log_line = 4096;
constexpr const char* own_name = "quillnote-pool";
constexpr const char* search_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A process moves only forwards through these. Just those in `serving` count towards the pool's
// wanted number, so leaving that stage is what makes keep_whole() start a replacement.
enum class process_stage {
    serving,
    retiring,  // stops once its successors wait for connections
    stopping,  // has been sent SIGTERM and finishes what it has begun
    ending,    // has been killed for a request that took too long
};

// One child of the supervisor. Its record is mapped by start_process() and unmapped by
// forget_process(); its error pipe is closed by read_errors() at the end of the stream.
struct process {
    pid_t pid = -1;
    steady::time_point started;
    pool_process_record* record = nullptr;
    int errors = -1;      // the read end of its standard error
    std::string partial;  // the start of a line it has not ended yet
    process_stage stage = process_stage::serving;
    steady::time_point retiring_since;
};

// A listening socket and the processes that accept from it. The totals outlive single processes
// and, when the address stays the same, a reload too.
struct pool {
    pool_config config;
    int listener = -1;
    std::vector<process> processes;
    // The requests of processes that are gone; status_of() adds those of the living.
    unsigned long long served_by_ended = 0;
    unsigned long long restarts = 0;
    unsigned long long recycled = 0;
    int early_ends = 0;
    // No process of this pool is started before this time, which is pushed forwards after repeated
    // early ends or a failed start.
    steady::time_point next_start;
    bool removed = false;  // gone from the configuration: closes once its processes have ended
};

struct account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool switches = false;  // the processes take this account: the supervisor runs as root
    std::string home;
    std::string shell;
};

struct supervisor {
    supervisor_config config;
    account user;
    // Held by pointer, so a pool keeps its address while the vector grows or shrinks; serve() and
    // reload() keep plain pointers to pools.
    std::vector<std::unique_ptr<pool>> pools;
    int log_fd = STDERR_FILENO;
    bool log_times = true;
    int signals = -1;
    int status_listener = -1;
    bool stopping = false;
    bool pid_file_written = false;
};

// ---- the log -----------------------------------------------------------------

void write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a log that cannot be written loses the line, never the pools
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Writes for example "quillnote-pool[812]: pool web: started process 815", after the time if the
// log needs it. The line is put together first so that it goes out in one piece, not in several
// writes.
void log_line(const supervisor& s, std::string_view program, pid_t pid, std::string_view text) {
    std::string line;
    if (s.log_times) {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char stamp[32];
        line.append(stamp, std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc));
    }
    line.append(program).append("[").append(std::to_string(pid)).append("]: ").append(text).append("\n");
    write_whole(s.log_fd, line);
}

void note(const supervisor& s, std::string_view text) {
    log_line(s, own_name, ::getpid(), text);
}

void note(const supervisor& s, const pool& p, std::string_view text) {
    note(s, "pool " + p.config.name + ": " + std::string(text));
}

// Under systemd the journal stamps each line itself.
bool standard_error_is_the_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat own {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &own) != 0) {
        return false;
    }
    // "DEVICE:INODE" of the stream the journal gave the service.
    return std::string(stream) == std::to_string(own.st_dev) + ":" + std::to_string(own.st_ino);
}

// Used at the start, on a reload and on SIGUSR1, which opens the path afresh after the file has
// been moved away. The old log is closed only once the new one is open, so on failure logging goes
// on where it was.
bool open_log(supervisor& s, std::string& error) {
    if (s.config.log.empty()) {
        if (s.log_fd != STDERR_FILENO) {
            ::close(s.log_fd);
        }
        s.log_fd = STDERR_FILENO;
        s.log_times = !standard_error_is_the_journal();
        return true;
    }
    const int fd = ::open(s.config.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = s.config.log + ": " + std::strerror(errno);
        return false;
    }
    if (s.log_fd != STDERR_FILENO) {
        ::close(s.log_fd);
    }
    s.log_fd = fd;
    s.log_times = true;
    return true;
}

// ---- the account -------------------------------------------------------------

bool resolve_account(const supervisor_config& config, account& user, std::string& error) {
    const bool root = ::geteuid() == 0;
    const passwd* entry = nullptr;
    if (config.user.empty()) {
        if (root) {
            error = "user must be set when quillnote-pool runs as root";
            return false;
        }
        entry = ::getpwuid(::geteuid());
    } else {
        entry = ::getpwnam(config.user.c_str());
        if (entry == nullptr) {
            error = "no user " + config.user;
            return false;
        }
        if (!root && entry->pw_uid != ::geteuid()) {
            error = "only root can run the processes as " + config.user;
            return false;
        }
    }
    if (entry == nullptr) {
        error = "this process's user has no passwd entry";
        return false;
    }
    // Copied out at once, because getpwnam() and getpwuid() return storage that a later lookup may
    // overwrite.
    account found;
    found.name = entry->pw_name;
    found.uid = entry->pw_uid;
    found.gid = entry->pw_gid;
    found.home = entry->pw_dir;
    found.shell = entry->pw_shell;
    found.switches = root;
    if (!config.group.empty()) {
        const group* named = ::getgrnam(config.group.c_str());
        if (named == nullptr) {
            error = "no group " + config.group;
            return false;
        }
        if (!root && named->gr_gid != ::getegid()) {
            error = "only root can run the processes in group " + config.group;
            return false;
        }
        found.gid = named->gr_gid;
    } else if (!root) {
        // Without root the processes keep the group the supervisor runs in, which need not be the
        // one in the passwd entry.
        found.gid = ::getegid();
    }
    user = std::move(found);
    return true;
}

// What a process starts with: its user's, and the pool's own lines, which
// may replace any of them.
std::vector<std::string> environment_of(const account& user, const pool_config& config) {
    std::vector<std::string> variables = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                          "SHELL=" + user.shell, std::string("PATH=") + search_path};
    for (const std::string& line : config.environment) {
        // The name is compared with its = included, so "HOME=/srv" replaces HOME but would leave a
        // HOMEPAGE alone. When the pool sets a name twice, the later line wins.
        const std::string_view name = std::string_view(line).substr(0, line.find('=') + 1);
        std::erase_if(variables, [&](const std::string& v) { return v.starts_with(name); });
        variables.push_back(line);
    }
    // The number is that of the descriptor on which become_process() puts the record; the two must
    // change together.
    variables.push_back(std::string(pool_record_variable) + "=3");
    return variables;
}

// ---- starting a process ------------------------------------------------------

// In the child: its descriptors, folder and account, then the program. What
// fails is said on its standard error, which the log shows.
[[noreturn]] void become_process(const pool& p, const account& user, int errors, int record,
                                 std::vector<char*>& argv, std::vector<char*>& envp) {
    // Above the four it takes first, so that no dup2() overwrites another.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // In the order of their targets: the listener becomes 0, where a FastCGI program expects it,
    // /dev/null becomes 1, the error pipe 2 and the record 3. Had /dev/null not opened, its copy
    // is -1 and the check below ends the child.
    const int moved[] = {::fcntl(p.listener, F_DUPFD_CLOEXEC, 10), ::fcntl(null, F_DUPFD_CLOEXEC, 10),
                         ::fcntl(errors, F_DUPFD_CLOEXEC, 10), ::fcntl(record, F_DUPFD_CLOEXEC, 10)};
    for (int target = 0; target < 4; ++target) {
        // dup2() does not pass close-on-exec on, so these four stay open in the program while the
        // copies from 10 upwards close. A failure here ends without a message, since standard
        // error may not be the pipe yet.
        if (moved[target] < 0 || ::dup2(moved[target], target) != target) {
            _exit(127);
        }
    }
    // Blocked and ignored signals stay so across exec. The supervisor blocks SIGTERM and ignores
    // SIGPIPE, and without this the program would never be told to stop.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)std::signal(SIGPIPE, SIG_DFL);
    // Leaves by _exit(), so that the child does not run the exit handlers or flush the buffers it
    // has copied from the supervisor.
    const auto fail = [&](const std::string& what) {
        const std::string message =
            "cannot start " + p.config.program + ": " + what + ": " + std::strerror(errno) + "\n";
        write_whole(STDERR_FILENO, message);
        _exit(127);
    };
    if (::chdir(p.config.directory.c_str()) != 0) {
        fail(p.config.directory);
    }
    if (user.switches) {
        // The groups go first: once setuid() has given up root, they can no longer be changed.
        if (::initgroups(user.name.c_str(), user.gid) != 0 || ::setgid(user.gid) != 0) {
            fail("the groups of " + user.name);
        }
        if (::setuid(user.uid) != 0) {
            fail("the user " + user.name);
        }
    }
    ::execve(p.config.program.c_str(), argv.data(), envp.data());
    // Reached only when execve() fails, as it does not return otherwise.
    fail("exec");
    _exit(127);
}

// Creates the shared record and the error pipe, then forks. On failure it logs the reason,
// releases what it had made and returns false, and keep_whole() tries again a second later.
bool start_process(supervisor& s, pool& p) {
    // The memory starts out as zeros, which the supervisor reads as no requests, not busy and not
    // yet waiting. The mapping stays valid after the descriptor is closed below; the child has its
    // own copy of the descriptor.
    const int record = ::memfd_create("quillnote-pool-record", MFD_CLOEXEC);
    void* mapped = MAP_FAILED;
    if (record >= 0 && ::ftruncate(record, record_size) == 0) {
        mapped = ::mmap(nullptr, record_size, PROT_READ | PROT_WRITE, MAP_SHARED, record, 0);
    }
    int errors[2] = {-1, -1};
    if (mapped == MAP_FAILED || ::pipe2(errors, O_CLOEXEC) != 0) {
        note(s, p, std::string("cannot start a process: ") + std::strerror(errno));
        if (mapped != MAP_FAILED) {
            ::munmap(mapped, record_size);
        }
        if (record >= 0) {
            ::close(record);
        }
        return false;
    }
    std::vector<std::string> variables = environment_of(s.user, p.config);
    // These pointers lead into the strings of `variables`, which must not change until the child
    // has called exec. The extra entry is the null that ends the list.
    std::vector<char*> envp(variables.size() + 1, nullptr);
    std::transform(variables.begin(), variables.end(), envp.begin(), [](std::string& v) { return v.data(); });
    std::string program = p.config.program;
    std::vector<char*> argv = {program.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        become_process(p, s.user, errors[1], record, argv, envp);
    }
    ::close(errors[1]);
    ::close(record);
    if (pid < 0) {
        note(s, p, std::string("cannot start a process: ") + std::strerror(errno));
        ::close(errors[0]);
        ::munmap(mapped, record_size);
        return false;
    }
    (void)::fcntl(errors[0], F_SETFL, O_NONBLOCK);
    // The supervisor has closed its write end by now, so the pipe reports its end once the
    // process, and whatever inherited the pipe from it, is gone. The read end does not block,
    // which lets read_errors() empty it without holding up the loop.
    process started;
    started.pid = pid;
    started.started = steady::now();
    started.record = static_cast<pool_process_record*>(mapped);
    started.errors = errors[0];
    p.processes.push_back(std::move(started));
    note(s, p, "started process " + std::to_string(pid));
    return true;
}

// ---- what processes write ----------------------------------------------------

std::string program_name(const pool& p) {
    return p.config.program.substr(p.config.program.rfind('/') + 1);
}

// Logs the whole lines a process has written; at its end, the rest too.
void read_errors(const supervisor& s, const pool& p, process& d) {
    char buffer[65536];
    for (;;) {
        // With the pipe closed already, this acts as the end of the stream, so take_end() may call
        // again after serve() has seen that end.
        const ssize_t n = d.errors < 0 ? 0 : ::read(d.errors, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;  // nothing more for now
        }
        if (n > 0) {
            d.partial.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t start = 0;
        for (std::size_t end; (end = d.partial.find('\n', start)) != std::string::npos; start = end + 1) {
            log_line(s, program_name(p), d.pid, std::string_view(d.partial).substr(start, end - start));
        }
        d.partial.erase(0, start);
        if (n == 0 || d.partial.size() > longest_log_line) {
            if (!d.partial.empty()) {
                log_line(s, program_name(p), d.pid, d.partial);
                d.partial.clear();
            }
        }
        if (n == 0) {
            if (d.errors >= 0) {
                ::close(d.errors);
                d.errors = -1;
            }
            break;
        }
    }
}

// ---- processes that end --------------------------------------------------------

std::string how_it_ended(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // A signal without a known abbreviation gives null and is shown as "SIG?"; signal 9 reads
        // "killed by signal 9 (SIGKILL)".
        const char* name = ::sigabbrev_np(signal);
        return "killed by signal " + std::to_string(signal) + " (SIG" + (name != nullptr ? name : "?") + ")";
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

void forget_process(pool& p, std::size_t index) {
    process& d = p.processes[index];
    // Added before the record is unmapped, so the pool's total does not drop when a process goes.
    p.served_by_ended += d.record->requests.load(std::memory_order_relaxed);
    ::munmap(d.record, record_size);
    p.processes.erase(p.processes.begin() + static_cast<std::ptrdiff_t>(index));
}

// Accounts for a process that waitpid() has collected. One that was told to stop leaves without a
// word; one killed for its time limit counts as a restart, already logged by watch_processes();
// one that ended by itself is logged and may count towards the backoff.
void take_end(supervisor& s, pool& p, std::size_t index, int status) {
    process& d = p.processes[index];
    // Takes its last output first, so that the log shows the reason before the end.
    read_errors(s, p, d);
    const auto lived = steady::now() - d.started;
    if (d.stage == process_stage::ending) {
        ++p.restarts;
    } else if (d.stage == process_stage::serving) {
        ++p.restarts;
        note(s, p, "process " + std::to_string(d.pid) + " " + how_it_ended(status) + "; starting another");
        // A process that ended before it came to wait for connections failed
        // to start; one killed while it served, however young, did not.
        const bool failed_to_start = d.record->waiting.load(std::memory_order_relaxed) == 0;
        if (lived < early_end && failed_to_start) {
            if (++p.early_ends >= early_ends_before_backoff) {
                // Doubles with each further early end: 1 s after the third, 2 s after the fourth,
                // 32 s after the eighth. The ninth would give 64 s and is cut to 60; capping the
                // shift at 6 keeps it from overflowing however long the loop lasts.
                const auto delay = std::min<steady::duration>(
                    1s * (1LL << std::min(p.early_ends - early_ends_before_backoff, 6)), longest_backoff);
                p.next_start = steady::now() + delay;
                note(s, p,
                     std::to_string(p.early_ends) +
                         " processes ended within 2 s of starting; next start in " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
                         " s");
            }
        } else {
            p.early_ends = 0;
        }
    }
    // Must come last, as it erases the element that `d` refers to.
    forget_process(p, index);
}

// Several children may end behind a single SIGCHLD, so this goes on until waitpid() has no more to
// give. It also runs once in each pass of the loop, signal or not.
void reap(supervisor& s) {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        for (auto& p : s.pools) {
            const auto found = std::find_if(p->processes.begin(), p->processes.end(),
                                            [&](const process& d) { return d.pid == pid; });
            if (found != p->processes.end()) {
                take_end(s, *p, static_cast<std::size_t>(found - p->processes.begin()), status);
                break;
            }
        }
    }
}

// ---- keeping the pools -------------------------------------------------------

std::size_t count_serving(const pool& p) {
    return static_cast<std::size_t>(
        std::count_if(p.processes.begin(), p.processes.end(),
                      [](const process& d) { return d.stage == process_stage::serving; }));
}

// Starts processes until each pool has its wanted number in `serving`. Retiring and stopping ones
// do not count, so for a while a pool can have more processes than configured: up to twice as many
// just after a reload.
void keep_whole(supervisor& s) {
    if (s.stopping) {
        return;
    }
    const auto now = steady::now();
    for (auto& p : s.pools) {
        if (p->removed) {
            continue;
        }
        for (std::size_t n = count_serving(*p); n < static_cast<std::size_t>(p->config.processes); ++n) {
            if (now < p->next_start) {
                break;
            }
            if (!start_process(s, *p)) {
                // Short of memory or descriptors, another attempt at once would likely fail too
                // and fill the log.
                p->next_start = now + 1s;
                break;
            }
        }
    }
}

// Sends SIGTERM once, however often it is called; a process already killed for its time limit is
// left alone.
void stop_process(process& d) {
    if (d.stage != process_stage::ending && d.stage != process_stage::stopping) {
        (void)::kill(d.pid, SIGTERM);
        d.stage = process_stage::stopping;
    }
}

// A process whose request has run too long is ended; one that has served
// its share is retired; retired ones stop once their successors serve.
void watch_processes(supervisor& s) {
    const auto now = steady::now();
    const std::int64_t now_ns = pool_clock_ns();
    for (auto& p : s.pools) {
        const pool_config& c = p->config;
        for (process& d : p->processes) {
            // The process may change its record at any moment, so the value is read once, and the
            // test and the message work on the same one. 0 means no request is under way.
            const std::int64_t busy_since = d.record->busy_since_ns.load(std::memory_order_relaxed);
            // Widened before multiplying: 3 s in nanoseconds is already too large for an int. The
            // limit holds for retiring and stopping processes as well, so a stuck request does not
            // delay a stop for ever, unless the limit is 0.
            const std::int64_t limit_ns =
                static_cast<std::int64_t>(c.request_timeout_seconds) * 1'000'000'000;
            if (c.request_timeout_seconds > 0 && d.stage != process_stage::ending && busy_since != 0 &&
                now_ns - busy_since > limit_ns) {
                note(s, *p,
                     "process " + std::to_string(d.pid) + " busy with one request for " +
                         std::to_string((now_ns - busy_since) / 1'000'000'000) + " s: ending it");
                (void)::kill(d.pid, SIGKILL);
                d.stage = process_stage::ending;
            }
            const auto served = d.record->requests.load(std::memory_order_relaxed);
            // Only a serving process is tested, so each is counted as recycled once, though its
            // count stays above the limit until it ends.
            if (c.max_requests > 0 && d.stage == process_stage::serving && served >= c.max_requests) {
                note(s, *p,
                     "process " + std::to_string(d.pid) + " served " + std::to_string(served) +
                         " requests: recycling it");
                ++p->recycled;
                d.stage = process_stage::retiring;
                d.retiring_since = now;
            }
        }
        // Counted after the loop above, so a process that has just been retired is missing here
        // and the pool is not whole until keep_whole() has started its successor.
        std::size_t waiting = 0;
        std::size_t serving = 0;
        bool all_old_enough = true;
        for (const process& d : p->processes) {
            if (d.stage == process_stage::serving) {
                ++serving;
                waiting += d.record->waiting.load(std::memory_order_relaxed) != 0 ? 1 : 0;
                all_old_enough = all_old_enough && now - d.started >= early_end;
            }
        }
        // Retiring processes stop when the wanted number serves and all of those wait for
        // connections; after 10 s a single waiting successor is enough. With four wanted after a
        // reload and one of the new ones stuck, the old ones stop 10 s after the reload.
        const bool whole = serving >= static_cast<std::size_t>(c.processes);
        if (whole && all_old_enough) {
            p->early_ends = 0;
        }
        for (process& d : p->processes) {
            if (d.stage != process_stage::retiring) {
                continue;
            }
            // Successors that never come to wait leave the old processes serving.
            if ((whole && waiting == serving) || (waiting > 0 && now - d.retiring_since >= successor_wait)) {
                stop_process(d);
            }
        }
    }
}

void close_pool(const pool& p) {
    ::close(p.listener);
    // Only a Unix socket leaves a file behind; an address such as HOST:PORT has nothing to remove.
    if (!p.config.listen.empty() && p.config.listen.front() == '/') {
        ::unlink(p.config.listen.c_str());
    }
}

// A removed pool keeps its listener until its last process has ended; only then is the socket
// closed and its path removed.
void drop_ended_pools(supervisor& s) {
    std::erase_if(s.pools, [](const std::unique_ptr<pool>& p) {
        if (p->removed && p->processes.empty()) {
            close_pool(*p);
            return true;
        }
        return false;
    });
}

// ---- signals -----------------------------------------------------------------

void begin_stop(supervisor& s) {
    s.stopping = true;
    note(s, "stopping");
    for (const auto& p : s.pools) {
        for (process& d : p->processes) {
            stop_process(d);
        }
    }
}

std::unique_ptr<pool> new_pool(const pool_config& config, int listener) {
    auto p = std::make_unique<pool>();
    p->config = config;
    p->listener = listener;
    return p;
}

// The new configuration takes over as a whole or not at all: every new
// socket is bound before anything running changes.
void reload(supervisor& s, const std::string& path) {
    note(s, "reloading");
    supervisor_config fresh;
    account user;
    std::string error;
    if (!read_pool_config(path, fresh, error) || !resolve_account(fresh, user, error)) {
        note(s, "reload failed: " + error + "; the running pools go on");
        return;
    }
    // Both run parallel to the new pools: each ends up with either the running pool on the same
    // address in `kept` or a new socket in `opened`. A pool is known by its address, so it may
    // change its name or program and keep its socket, with the connections waiting in it.
    std::vector<pool*> kept(fresh.pools.size(), nullptr);
    std::vector<int> opened(fresh.pools.size(), -1);
    for (std::size_t i = 0; i < fresh.pools.size(); ++i) {
        for (auto& p : s.pools) {
            // A pool on its way out is not taken up again, as its processes are stopping and its
            // socket is about to close.
            if (!p->removed && p->config.listen == fresh.pools[i].listen) {
                kept[i] = p.get();
            }
        }
        if (kept[i] == nullptr) {
            opened[i] = open_listener(fresh.pools[i], user.uid, user.gid, error);
            if (opened[i] < 0) {
                for (const int fd : opened) {
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
                note(s, "reload failed: " + error + "; the running pools go on");
                return;
            }
        }
    }
    const auto now = steady::now();
    for (auto& p : s.pools) {
        if (std::find(kept.begin(), kept.end(), p.get()) == kept.end()) {
            p->removed = true;
        }
        // Old processes of a kept pool go on accepting until their successors are ready; those of
        // a removed pool have no successors and are told to stop at once.
        for (process& d : p->processes) {
            if (p->removed) {
                stop_process(d);
            } else if (d.stage == process_stage::serving) {
                d.stage = process_stage::retiring;
                d.retiring_since = now;
            }
        }
    }
    for (std::size_t i = 0; i < fresh.pools.size(); ++i) {
        if (kept[i] != nullptr) {
            kept[i]->config = fresh.pools[i];
            // The new settings may have cured a crash loop, so they are tried at once instead of
            // after the old delay.
            kept[i]->early_ends = 0;
            kept[i]->next_start = now;
        } else {
            s.pools.push_back(new_pool(fresh.pools[i], opened[i]));
        }
    }
    // The status socket and the pid file stay where the supervisor began.
    fresh.status_socket = s.config.status_socket;
    fresh.pid_file = s.config.pid_file;
    // Compared before the move below, which replaces the old path and empties `fresh`.
    const bool log_moved = fresh.log != s.config.log;
    s.config = std::move(fresh);
    s.user = std::move(user);
    if (log_moved && !open_log(s, error)) {
        note(s, "cannot open the new log: " + error);
    }
    note(s, "reloaded");
}

// Empties the descriptor, which does not block. SIGCHLD needs no branch of its own because reap()
// follows in any case. Once stopping, further SIGTERM, SIGINT and SIGHUP are read and dropped,
// while SIGUSR1 still opens the log again.
void take_signals(supervisor& s, const std::string& path) {
    signalfd_siginfo info{};
    while (::read(s.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const auto signal = static_cast<int>(info.ssi_signo);
        if ((signal == SIGTERM || signal == SIGINT) && !s.stopping) {
            begin_stop(s);
        } else if (signal == SIGHUP && !s.stopping) {
            reload(s, path);
        } else if (signal == SIGUSR1) {
            std::string error;
            if (!open_log(s, error)) {
                note(s, "cannot open the log again: " + error);
            }
        }
    }
    reap(s);
}

// ---- the status report -------------------------------------------------------

std::string status_of(const supervisor& s) {
    std::vector<pool_status> pools;
    const auto now = steady::now();
    const std::int64_t now_ns = pool_clock_ns();
    for (const auto& p : s.pools) {
        if (p->removed) {
            continue;
        }
        pool_status status;
        status.name = p->config.name;
        status.address = described_address(p->config.listen);
        status.program = p->config.program;
        status.wanted = p->config.processes;
        status.requests = p->served_by_ended;
        status.restarts = p->restarts;
        status.recycled = p->recycled;
        status.queue_known = listen_queue(p->listener, status.queue_waiting, status.queue_length);
        for (const process& d : p->processes) {
            process_status one;
            one.pid = d.pid;
            one.up_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - d.started).count();
            one.requests = d.record->requests.load(std::memory_order_relaxed);
            const std::int64_t busy_since = d.record->busy_since_ns.load(std::memory_order_relaxed);
            one.busy_seconds = busy_since == 0 ? -1.0 : static_cast<double>(now_ns - busy_since) / 1e9;
            one.waiting = d.record->waiting.load(std::memory_order_relaxed) != 0;
            // Retiring processes are shown as stopping too, so `serving` can be below the number
            // of lines listed.
            one.stopping = d.stage != process_stage::serving;
            status.requests += one.requests;
            status.serving += one.stopping ? 0 : 1;
            status.processes.push_back(one);
        }
        pools.push_back(std::move(status));
    }
    return status_report(pools);
}

// Only root and the supervisor's own user may read the report.
void answer_status(const supervisor& s) {
    const int fd = ::accept4(s.status_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        (peer.uid == 0 || peer.uid == ::geteuid())) {
        // The loop is single-threaded, so a caller that connects and does not read must not hold
        // it for good: sending gives up when it has to wait for a second.
        const timeval patience{1, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        const std::string report = status_of(s);
        (void)::send(fd, report.data(), report.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

// ---- the loop ----------------------------------------------------------------

bool all_ended(const supervisor& s) {
    return std::all_of(s.pools.begin(), s.pools.end(), [](const auto& p) { return p->processes.empty(); });
}

// Ends only when a stop was asked for and no process is left. Within a pass, output is read before
// signals are taken, and pools are dropped last, so the pool pointers gathered for poll() stay
// valid while they are used.
void serve(supervisor& s, const std::string& path) {
    std::vector<pollfd> waits;
    std::vector<std::pair<pool*, pid_t>> owners;
    while (!(s.stopping && all_ended(s))) {
        keep_whole(s);
        waits.assign({{s.signals, POLLIN, 0}, {s.status_listener, POLLIN, 0}});
        // Two placeholders for the signal and status descriptors, so that owners[i] belongs to
        // waits[i].
        owners.assign(2, {nullptr, 0});
        for (auto& p : s.pools) {
            for (const process& d : p->processes) {
                if (d.errors >= 0) {
                    waits.push_back({d.errors, POLLIN, 0});
                    // The pid is kept and not a pointer to the process, whose place in the vector
                    // changes when another is added or erased.
                    owners.emplace_back(p.get(), d.pid);
                }
            }
        }
        const int ready = ::poll(waits.data(), waits.size(), tick_ms);
        if (ready > 0) {
            for (std::size_t i = 2; i < waits.size(); ++i) {
                if (waits[i].revents == 0) {
                    continue;
                }
                pool& p = *owners[i].first;
                for (process& d : p.processes) {
                    if (d.pid == owners[i].second) {
                        read_errors(s, p, d);
                    }
                }
            }
            if (waits[1].revents != 0) {
                answer_status(s);
            }
            if (waits[0].revents != 0) {
                take_signals(s, path);
            }
        }
        reap(s);
        watch_processes(s);
        drop_ended_pools(s);
    }
}

// A file that cannot be written is logged and does not stop the start. close_everything() removes
// the file only if it was written here.
void write_pid_file(supervisor& s) {
    if (s.config.pid_file.empty()) {
        return;
    }
    const int fd = ::open(s.config.pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_whole(fd, std::to_string(::getpid()) + "\n");
        ::close(fd);
        s.pid_file_written = true;
    } else {
        note(s, s.config.pid_file + ": " + std::strerror(errno));
    }
}

// Also cleans up after a start that failed halfway. If the status socket could not be opened, its
// path is left alone, as another supervisor may be answering on it.
void close_everything(supervisor& s) {
    for (const auto& p : s.pools) {
        close_pool(*p);
    }
    s.pools.clear();
    if (s.status_listener >= 0) {
        ::close(s.status_listener);
        ::unlink(s.config.status_socket.c_str());
    }
    if (s.pid_file_written) {
        ::unlink(s.config.pid_file.c_str());
    }
}

// Says the reason on standard error, where whoever started the program sees it, and in the log
// file too if there is one.
int cannot_start(supervisor& s, const std::string& error) {
    (void)std::fprintf(stderr, "%s: %s\n", own_name, error.c_str());
    if (s.log_fd != STDERR_FILENO) {
        note(s, error);
    }
    close_everything(s);
    return 1;
}

// Descriptors 0 to 2 closed at the start would be taken by the first
// sockets opened, and the log would be written into one of them.
void open_standard_descriptors() {
    // open() takes the lowest free number, so going upwards each gap is filled with its own
    // number.
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            (void)::open("/dev/null", O_RDWR);
        }
    }
}

}  // namespace

// Returns 0 after an orderly stop and 1 when something needed could not be read or opened. The
// signals are blocked before the first process is started, so no SIGCHLD is lost between its end
// and the first read.
int run_supervisor(const std::string& config_path) {
    open_standard_descriptors();
    supervisor s;
    std::string error;
    if (!read_pool_config(config_path, s.config, error) || !resolve_account(s.config, s.user, error) ||
        !open_log(s, error)) {
        (void)std::fprintf(stderr, "%s: %s\n", own_name, error.c_str());
        return 1;
    }
    // Every signal the supervisor takes comes through one descriptor, read
    // in the loop, so none interrupts it halfway through a change.
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        sigaddset(&taken, signal);
    }
    ::sigprocmask(SIG_BLOCK, &taken, nullptr);
    (void)std::signal(SIGPIPE, SIG_IGN);
    s.signals = ::signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC);
    if (s.signals < 0) {
        return cannot_start(s, std::string("signalfd: ") + std::strerror(errno));
    }
    // Borrows open_listener() by way of a pool_config that is no pool. Opened before the pools'
    // own sockets, it makes a second supervisor on the same configuration give up here, before it
    // gets to them.
    pool_config status_socket;
    status_socket.listen = s.config.status_socket;
    status_socket.socket_mode = 0600;
    status_socket.backlog = 16;
    s.status_listener = open_listener(status_socket, ::geteuid(), ::getegid(), error);
    if (s.status_listener < 0) {
        return cannot_start(s, error);
    }
    (void)::fcntl(s.status_listener, F_SETFL, O_NONBLOCK);
    // Sockets are bound while the supervisor still has its rights; no process starts until all of
    // them are open.
    for (const pool_config& config : s.config.pools) {
        const int listener = open_listener(config, s.user.uid, s.user.gid, error);
        if (listener < 0) {
            return cannot_start(s, error);
        }
        s.pools.push_back(new_pool(config, listener));
    }
    write_pid_file(s);
    serve(s, config_path);
    close_everything(s);
    // The log stays open through close_everything(), so the last line can still be written.
    note(s, "stopped");
    return 0;
}
