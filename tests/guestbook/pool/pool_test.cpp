// The supervisor keeps a pool of real web programs: the entry step, whose
// site folder a test controls (a template that is a FIFO holds a request for
// as long as the test likes), and the next step. Everything is read as an
// operator would: the status report, the log, and /proc.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "expected_page.h"
#include "fastcgi_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view site_template = "<html><body>\n<h1>Thanks</h1>\n";
const std::string sound_body =
    "name=Ann+Lee&email=ann%40example.org&homepage=example.org&town=Oslo&message=Hi%21";
const std::string sound_page = model_confirmation_page(
    site_template, {"Ann Lee", "ann@example.org", "http://example.org", "Oslo", "Hi!"});

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for what must happen; machines under load may take their time.
bool eventually(const std::function<bool()>& holds, std::chrono::seconds limit = 60s) {
    const auto given_up = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is tried at least once, and once more after
    // the last sleep.
    while (!holds()) {
        if (std::chrono::steady_clock::now() > given_up) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Searching on from at + 1 counts overlapping matches too: "aa" is found twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// What `command` prints, standard error too, and its exit status.
std::string output_of(const std::string& command, int* exit_status = nullptr) {
    std::string text;
    // The command goes through the shell, which is what joins standard error to the text read
    // here.
    FILE* out = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (std::size_t n; out != nullptr && (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
        text.append(buffer, n);
    }
    // The -1 of a failed popen or pclose does not read as a normal exit, so the caller's exit
    // status becomes -1 as well.
    const int status = out == nullptr ? -1 : ::pclose(out);
    if (exit_status != nullptr) {
        *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return text;
}

fcgi::request post(const std::string& body) {
    fcgi::request r;
    r.params = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())}};
    r.body = body;
    return r;
}

// What the program runs as, from /proc.
std::vector<std::string> environment_of(pid_t pid) {
    // The kernel shows the environment the program was started with, its variables separated by
    // NUL bytes; hence the delimiter of getline below.
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> variables;
    std::stringstream in(text);
    for (std::string v; std::getline(in, v, '\0');) {
        variables.push_back(v);
    }
    return variables;
}

// Runs a real supervisor on a configuration in a temporary folder. A test steers it by signals and
// by the files in the site folder, and learns its state from the status command, so most checks
// poll with eventually() rather than look once.
class Pool : public testing::Test {
protected:
    temporary_folder folder;
    fs::path site = folder.path / "site";
    fs::path config = folder.path / "pool.conf";
    fs::path log = folder.path / "pool.log";
    fs::path socket = folder.path / "quillnote.sock";
    fs::path status_socket = folder.path / "status.sock";
    fs::path pid_file = folder.path / "pool.pid";
    // Stays -1 while there is no supervisor to end. Whoever reaps it must set it back to -1, or
    // TearDown would signal a process that is gone.
    pid_t supervisor = -1;

    void SetUp() override {
        fs::create_directory(site);
        // Names the template's folder, relative to the site. hold_requests() points it at the
        // FIFO's folder, and a test writes "./" again to go back to the ordinary template.
        write_file(site / "guestbook.cfg", "./\n");
        write_file(site / "confirm.html", site_template);
    }

    void TearDown() override {
        if (supervisor > 0) {
            // The list comes from the supervisor's own report, so it must be taken before the
            // supervisor ends. The kills after the stop reach processes still stuck in a request.
            const std::vector<pid_t> left = processes();
            (void)stop(SIGTERM);
            for (const pid_t pid : left) {
                (void)::kill(pid, SIGKILL);
            }
        }
    }

    // The global lines every test shares; as root the processes take root's
    // own account, so that they can reach a build in a folder only root may enter.
    std::string global_lines() const {
        return std::string(::geteuid() == 0 ? "user = root\n" : "") + "log = " + log.string() +
               "\nstatus_socket = " + status_socket.string() + "\npid_file = " + pid_file.string() + "\n";
    }

    // `more` lands inside the [entry] section because it comes last; each setting in it needs its
    // own newline.
    std::string pool_lines(const std::string& program, int processes, const std::string& more = "") const {
        return "[entry]\nprogram = " + program + "\nlisten = " + socket.string() +
               "\ndirectory = " + site.string() + "\nprocesses = " + std::to_string(processes) + "\n" + more;
    }

    // Starts the supervisor on `pools`, and waits until every process waits
    // for connections.
    void start(const std::string& pools, int processes) {
        // Written before the fork, so that the supervisor finds the whole file when it starts.
        write_file(config, global_lines() + pools);
        supervisor = ::fork();
        // If exec fails, _exit leaves the child at once, without running the rest of the tests or
        // flushing the parent's buffered output a second time.
        if (supervisor == 0) {
            // Nothing of the supervisor's own environment may reach its processes.
            ::setenv("QUILLNOTE_TEST_MARK", "leaked", 1);
            ::execl(QUILLNOTE_POOL, QUILLNOTE_POOL, "--config", config.c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_GT(supervisor, 0);
        // Besides catching a failed start, this wait lets tests signal the supervisor and read its
        // processes straight away.
        ASSERT_TRUE(eventually([&] { return whole(processes); })) << status() << read_file(log);
    }

    std::string status() const {
        // Runs the program anew, with the same configuration, for each report. While no supervisor
        // answers, the text holds no pool lines, so processes() is empty and whole() is false and
        // a poll goes on.
        return output_of(std::string(QUILLNOTE_POOL) + " status --config " + config.string());
    }

    // The serving processes of the report, stopping ones left out.
    std::vector<pid_t> processes() const {
        std::vector<pid_t> found;
        std::stringstream report(status());
        for (std::string line; std::getline(report, line);) {
            // The two leading spaces are part of the match. A line that starts "  process 4242"
            // yields 4242, since stoi stops at the first character that is not a digit.
            if (line.starts_with("  process ") && line.find("stopping") == std::string::npos) {
                found.push_back(std::stoi(line.substr(std::string_view("  process ").size())));
            }
        }
        return found;
    }

    // The pool has `count` processes, every one waiting for connections.
    bool whole(int count) const {
        // Both figures come from one report, so they describe the same moment. For a count of 3 it
        // must hold "processes: 3 of 3" and three lines ending in ", idle".
        const std::string report = status();
        return report.find("processes: " + std::to_string(count) + " of " + std::to_string(count)) !=
                   std::string::npos &&
               count_of(report, ", idle\n") == static_cast<std::size_t>(count);
    }

    // A request under way in one of the processes, held in its template
    // (a FIFO) until release_held_request.
    void begin_held_request(int& fifo, fcgi::connection& held) {
        // The descriptor and the connection go back through references because ASSERT needs a void
        // function. A failure here returns from this helper alone, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        fifo = hold_requests();
        ASSERT_GE(fifo, 0);
        held = fcgi::connect_to({socket});
        ASSERT_TRUE(fcgi::send(held, fcgi::request_bytes(post(sound_body))));
        // Sending the bytes does not show that a process has taken the request; the report does,
        // once one of them is busy.
        ASSERT_TRUE(eventually([&] { return status().find(", busy for ") != std::string::npos; }))
            << status();
    }

    void release_held_request(int fifo) {
        // The process reads until end of file, which a FIFO gives only once its last writer has
        // closed it. Both the write and the close are therefore needed to let the page finish.
        ASSERT_EQ(::write(fifo, site_template.data(), site_template.size()),
                  static_cast<ssize_t>(site_template.size()));
        ::close(fifo);
    }

    // Sends SIGHUP and waits until the pool is whole again with none of the
    // processes it had before.
    bool reloaded(int count) {
        // Taken before the signal: read later, the list could hold new processes, which would then
        // count as old ones.
        const std::vector<pid_t> old = processes();
        if (::kill(supervisor, SIGHUP) != 0) {
            return false;
        }
        return eventually([&] {
            const std::vector<pid_t> now = processes();
            // Being whole is not enough, since just after the signal the old processes may all
            // still be idle.
            return whole(count) && std::none_of(now.begin(), now.end(), [&](pid_t pid) {
                       return std::find(old.begin(), old.end(), pid) != old.end();
                   });
        });
    }

    // Sends SIGNAL and waits for the supervisor to end: its exit status, or
    // -1 when it did not end within the limit.
    int stop(int signal) {
        (void)::kill(supervisor, signal);
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the supervisor runs and its pid once it has ended,
        // which also reaps it.
        const bool ended = eventually([&] { return ::waitpid(supervisor, &status, WNOHANG) == supervisor; });
        if (!ended) {
            (void)::kill(supervisor, SIGKILL);
            (void)::waitpid(supervisor, &status, 0);
        }
        supervisor = -1;
        // A supervisor ended by a signal gives -1 too, so a result of 0 means that it exited by
        // itself with status 0.
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fcgi::answer post_sound() const {
        // A new connection for each request, and nothing of the fixture but the socket's path is
        // used, so several client threads can call this at once.
        fcgi::connection c = fcgi::connect_to({socket});
        fcgi::answer a = fcgi::exchange(c, post(sound_body));
        fcgi::disconnect(c);
        return a;
    }

    // A template that is a FIFO: each confirmation page waits until the
    // test writes the template into it.
    int hold_requests() {
        fs::create_directory(site / "held");
        const fs::path fifo = site / "held" / "confirm.html";
        // Once per test, as mkfifo fails on a path that exists.
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // The switch comes after the FIFO is made, so that no request looks for a template that is
        // not there yet.
        write_file(site / "guestbook.cfg", "held/\n");
        // Opening for writing alone would wait for a reader; O_RDWR returns at once on Linux. It
        // also keeps a writer on the FIFO, so a reader blocks instead of meeting end of file.
        // O_CLOEXEC keeps the descriptor out of the programs that status() runs, which would
        // otherwise hold the FIFO open.
        return ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    }
};

TEST_F(Pool, RunsItsProcessesWithTheUsersEnvironmentAndCountsTheirRequests) {
    start(pool_lines(QUILLNOTE_PROGRAM, 3, "environment = PGPASSFILE=/srv/guestbook/.pgpass\n"), 3);
    // The account expected is that of the test itself, which is also the one global_lines() asks
    // for when the test runs as root.
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const std::vector<pid_t> pids = processes();
    ASSERT_EQ(pids.size(), 3U) << status();
    for (const pid_t pid : pids) {
        const std::vector<std::string> variables = environment_of(pid);
        // The set holds whole "NAME=value" strings, so each lookup checks the value along with the
        // name.
        const std::set<std::string> names(variables.begin(), variables.end());
        EXPECT_TRUE(names.contains("HOME=" + std::string(user->pw_dir))) << pid;
        EXPECT_TRUE(names.contains("USER=" + std::string(user->pw_name))) << pid;
        EXPECT_TRUE(names.contains("PGPASSFILE=/srv/guestbook/.pgpass")) << pid;
        EXPECT_FALSE(names.contains("QUILLNOTE_TEST_MARK=leaked"))
            << pid << ": the supervisor's environment leaked";
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), site) << pid;
    }
    struct stat socket_status {};
    ASSERT_EQ(::stat(socket.c_str(), &socket_status), 0);
    // The mask drops the file type bits. The configuration sets no socket_mode, so 0660 is the
    // default.
    EXPECT_EQ(socket_status.st_mode & 0777, 0660U);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(post_sound().out, sound_page);
    }
    // Polled, because a client can have its answer before the count shows in the report. The
    // newline in the pattern keeps 100 from passing for 10.
    EXPECT_TRUE(eventually([&] { return status().find("  requests: 10\n") != std::string::npos; }))
        << status();
    EXPECT_NE(status().find("pool entry: unix:" + socket.string() + ", " + QUILLNOTE_PROGRAM + "\n"),
              std::string::npos)
        << status();
}

TEST_F(Pool, ReplacesEveryProcessThatEndsAndSaysHow) {
    start(pool_lines(QUILLNOTE_PROGRAM, 3), 3);
    // Holds once three processes are idle and none of those ended is among them; the count alone
    // could still be that of the old report.
    const auto replaced = [&](const std::vector<pid_t>& ended) {
        return whole(3) && std::none_of(ended.begin(), ended.end(), [&](pid_t pid) {
                   const std::vector<pid_t> now = processes();
                   return std::find(now.begin(), now.end(), pid) != now.end();
               });
    };
    struct ending {
        int signal;
        bool all;
        std::string said;
    };
    // A process that ends with status 0 is replaced like one that was killed, and the last case
    // ends all three at once.
    const ending endings[] = {{SIGKILL, false, "killed by signal 9 (SIGKILL); starting another"},
                              {SIGTERM, false, "exited with status 0; starting another"},
                              {SIGABRT, false, "killed by signal 6 (SIGABRT); starting another"},
                              {SIGKILL, true, "killed by signal 9 (SIGKILL); starting another"}};
    int restarts = 0;
    for (const ending& e : endings) {
        // Read afresh in each round, since the processes of the round before are partly gone.
        std::vector<pid_t> ended = processes();
        if (!e.all) {
            ended.resize(1);
        }
        for (const pid_t pid : ended) {
            ASSERT_EQ(::kill(pid, e.signal), 0);
        }
        // The rounds add 1, 1, 1 and 3, so the report must say 6 restarts at the end.
        restarts += static_cast<int>(ended.size());
        EXPECT_TRUE(eventually([&] { return replaced(ended); })) << e.said << "\n" << status();
        const std::string logged = read_file(log);
        for (const pid_t pid : ended) {
            EXPECT_NE(logged.find("pool entry: process " + std::to_string(pid) + " " + e.said),
                      std::string::npos)
                << logged;
        }
        EXPECT_EQ(post_sound().out, sound_page) << e.said;
    }
    EXPECT_NE(status().find("  restarts: " + std::to_string(restarts) + "\n"), std::string::npos) << status();
    // Processes that served, however young, are no crash loop.
    EXPECT_EQ(read_file(log).find("next start in"), std::string::npos) << read_file(log);
}

TEST_F(Pool, BacksOffAProgramThatEndsAsSoonAsItStarts) {
    // start() cannot be used here: it waits for idle processes, and /bin/false ends before it ever
    // takes a connection.
    write_file(config, global_lines() + pool_lines("/bin/false", 2));
    supervisor = ::fork();
    if (supervisor == 0) {
        ::execl(QUILLNOTE_POOL, QUILLNOTE_POOL, "--config", config.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] {
        return read_file(log).find("processes ended within 2 s of starting; next start in") !=
               std::string::npos;
    })) << read_file(log);
    // Spinning would start thousands in these three seconds; backing off, a few.
    const std::size_t before = count_of(read_file(log), "started process");
    std::this_thread::sleep_for(3s);
    const std::size_t after = count_of(read_file(log), "started process");
    // The difference of the two counts leaves out the quick starts made before the supervisor
    // began to back off.
    EXPECT_LE(after - before, 8U) << read_file(log);
    EXPECT_NE(read_file(log).find("exited with status 1; starting another"), std::string::npos);
}

TEST_F(Pool, EndsAProcessStuckInARequestAndServesAgain) {
    // With a single process, one stuck request stops the whole pool, so the connections made after
    // it have to queue.
    start(pool_lines(QUILLNOTE_PROGRAM, 1, "request_timeout = 2\n"), 1);
    const pid_t stuck = processes().at(0);
    const int fifo = hold_requests();
    ASSERT_GE(fifo, 0);
    fcgi::connection held = fcgi::connect_to({socket});
    ASSERT_TRUE(fcgi::send(held, fcgi::request_bytes(post(sound_body))));
    // While it is stuck, the connections behind it wait in the listen queue.
    std::vector<fcgi::connection> waiting;
    // The kernel completes these connections without the program accepting them. They send nothing
    // yet; their requests follow once the pool has recovered.
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(fcgi::connect_to({socket}));
    }
    EXPECT_TRUE(eventually([&] { return status().find("listen queue: 2 of 1024") != std::string::npos; }))
        << status();
    EXPECT_TRUE(eventually([&] {
        return read_file(log).find("process " + std::to_string(stuck) + " busy with one request for ") !=
               std::string::npos;
    })) << read_file(log);
    // The stuck process holds the other end of this connection, so its closing shows that the
    // process is gone.
    EXPECT_TRUE(fcgi::closes(held)) << "the stuck process was not ended";
    // Must come before the waiting connections send their requests, or the new process would get
    // stuck on the FIFO as well.
    write_file(site / "guestbook.cfg", "./\n");
    EXPECT_TRUE(eventually([&] { return whole(1) && processes().at(0) != stuck; })) << status();
    for (fcgi::connection& c : waiting) {
        // The same connections that queued behind the stuck process are used, to show that the
        // listening socket outlived it.
        EXPECT_EQ(fcgi::exchange(c, post(sound_body)).out, sound_page) << "a queued connection was lost";
        fcgi::disconnect(c);
    }
    fcgi::disconnect(held);
    ::close(fifo);
}

TEST_F(Pool, RecyclesAProcessOnceItHasServedItsShare) {
    start(pool_lines(QUILLNOTE_PROGRAM, 1, "max_requests = 3\n"), 1);
    const pid_t first = processes().at(0);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(post_sound().out, sound_page) << "request " << i;
        // The fourth request is past the share of three, so the first process must be on its way
        // out. Waiting here makes the remaining requests run on its successors.
        if (i == 3) {
            EXPECT_TRUE(eventually([&] { return whole(1) && processes().at(0) != first; })) << status();
        }
    }
    const std::string logged = read_file(log);
    EXPECT_NE(logged.find("process " + std::to_string(first) + " served "), std::string::npos) << logged;
    EXPECT_NE(logged.find("requests: recycling it"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("starting another"), std::string::npos) << "a recycle was taken for a failure";
    EXPECT_EQ(status().find("recycled: 0\n"), std::string::npos) << status();
}

// Clients post all the while; each reload replaces every process, and the
// last one runs a program file that was not there before.
TEST_F(Pool, ReloadsUnderLoadWithoutFailingARequest) {
    start(pool_lines(QUILLNOTE_PROGRAM, 2), 2);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    // The threads use the variables above by reference and must be joined before this function
    // returns. The checks until then are EXPECT, since an ASSERT that returned early would destroy
    // running threads and end the test program.
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            while (!done) {
                (post_sound().out == sound_page ? answered : failed)++;
            }
        });
    }
    const fs::path copy = folder.path / "quillnote-new";
    fs::copy_file(QUILLNOTE_PROGRAM, copy);
    for (int reload = 0; reload < 3; ++reload) {
        const int before = answered;
        // Fifty more good answers show that the clients are getting through before the next
        // reload; failed ones do not count towards them.
        EXPECT_TRUE(eventually([&] { return answered > before + 50; }));
        // Only the last reload changes the file, so the first two replace the processes with the
        // same program.
        if (reload == 2) {
            write_file(config, global_lines() + pool_lines(copy.string(), 2));
        }
        EXPECT_TRUE(reloaded(2)) << status();
    }
    const int before = answered;
    EXPECT_TRUE(eventually([&] { return answered > before + 50; }));
    done = true;
    for (std::thread& t : clients) {
        // Joined before `failed` is read, so that the last requests of the clients are counted.
        t.join();
    }
    EXPECT_EQ(failed, 0) << "of " << answered << " requests";
    for (const pid_t pid : processes()) {
        // The link names the file the process really runs, so this holds only if the reload took
        // up the new program path.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), copy);
    }
    EXPECT_EQ(count_of(read_file(log), "]: reloaded\n"), 3U) << read_file(log);
}

// One visitor at a time, so that no later connection comes to wake a
// process for one that an old process took the wake-up of as it stopped:
// every request must still be answered, at every reload.
TEST_F(Pool, AnswersALoneClientAcrossEveryReload) {
    start(pool_lines(QUILLNOTE_PROGRAM, 2), 2);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::thread client([&] {
        while (!done) {
            (post_sound().out == sound_page ? answered : failed)++;
        }
    });
    // Many rounds, because a lost wake-up depends on timing; the loop ends at the first failure,
    // as more would show nothing new.
    for (int reload = 0; reload < 100 && failed == 0; ++reload) {
        EXPECT_TRUE(reloaded(2)) << status();
    }
    done = true;
    client.join();
    EXPECT_EQ(failed, 0) << "of " << answered + failed << " requests";
}

TEST_F(Pool, StopsOnlyOnceTheRequestsBegunAreAnswered) {
    // The request is held for as long as the test needs, so the time limit must not be what ends
    // it.
    start(pool_lines(QUILLNOTE_PROGRAM, 2, "request_timeout = 0\n"), 2);
    int fifo = -1;
    fcgi::connection held;
    ASSERT_NO_FATAL_FAILURE(begin_held_request(fifo, held));
    ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return read_file(log).find("]: stopping\n") != std::string::npos; }));
    // Gives a supervisor that does not wait for the request time to end, which the next check
    // would then see.
    std::this_thread::sleep_for(300ms);
    int status_code = 0;
    // 0 means that it is still running; it is not reaped here, so stop() can still collect its
    // exit status.
    EXPECT_EQ(::waitpid(supervisor, &status_code, WNOHANG), 0) << "it ended with a request under way";
    ASSERT_NO_FATAL_FAILURE(release_held_request(fifo));
    EXPECT_TRUE(
        fcgi::receive_until(held, [](const auto& records) { return fcgi::has_end_request(records, 1); }));
    EXPECT_EQ(fcgi::answer_of(held.records, 1).out, sound_page);
    fcgi::disconnect(held);
    // Signal 0 delivers nothing: the SIGTERM above has to be enough, and this only waits for the
    // end and reads the status.
    EXPECT_EQ(stop(0), 0);
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(status_socket));
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_NE(read_file(log).find("]: stopped\n"), std::string::npos);
}

// The out-of-memory killer may end the supervisor itself: its processes
// finish what they have begun and end, and do not keep the socket from the
// supervisor started in its place, even while one still works on a request.
TEST_F(Pool, StartsAgainAfterItWasKilled) {
    start(pool_lines(QUILLNOTE_PROGRAM, 2, "request_timeout = 0\n"), 2);
    // Noted while the supervisor can still be asked; after the kill, /proc is the one place to
    // follow them.
    const std::vector<pid_t> orphans = processes();
    int fifo = -1;
    fcgi::connection held;
    ASSERT_NO_FATAL_FAILURE(begin_held_request(fifo, held));
    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    int ended = 0;
    ASSERT_EQ(::waitpid(supervisor, &ended, 0), supervisor);
    // Reaped by hand just above, so TearDown must not signal this pid; start() below sets the new
    // one.
    supervisor = -1;
    const auto running = [](pid_t pid) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows the program's name in parentheses, and the name may itself hold
        // a ')', hence the last match: "4242 (quillnote) S 1" gives 'S'. A process already gone
        // has no file and so no match, and a zombie, 'Z', counts as ended.
        const auto state = stat.rfind(") ");
        return state != std::string::npos && stat[state + 2] != 'Z';
    };
    // Exactly one: the idle process must have ended, and the one with the held request must not.
    EXPECT_TRUE(eventually([&] { return std::count_if(orphans.begin(), orphans.end(), running) == 1; }))
        << "the idle process outlived its supervisor";
    // Put back before the new supervisor starts, so that its processes do not wait on the FIFO
    // that still holds the orphan.
    write_file(site / "guestbook.cfg", "./\n");
    // Started while the orphan is still at work, so the new supervisor has to take over the
    // socket's path from under it.
    start(pool_lines(QUILLNOTE_PROGRAM, 2), 2);
    EXPECT_EQ(post_sound().out, sound_page);
    ASSERT_NO_FATAL_FAILURE(release_held_request(fifo));
    EXPECT_TRUE(
        fcgi::receive_until(held, [](const auto& records) { return fcgi::has_end_request(records, 1); }));
    EXPECT_EQ(fcgi::answer_of(held.records, 1).out, sound_page) << "the orphan's request was cut short";
    fcgi::disconnect(held);
    EXPECT_TRUE(eventually([&] { return std::none_of(orphans.begin(), orphans.end(), running); }))
        << "a process outlived its supervisor";
}

TEST_F(Pool, LogsWhatItsProcessesWriteWithTheProgramAndPid) {
    // The configuration named here does not exist, so the request fails with a 500 and gives the
    // program something to write.
    start(pool_lines(QUILLNOTE_CONFIRM, 1,
                     "environment = QUILLNOTE_CONFIG=" + (folder.path / "none.conf").string() + "\n"),
          1);
    const pid_t pid = processes().at(0);
    fcgi::connection c = fcgi::connect_to({socket});
    fcgi::request r = post("name=Ann");
    r.params.emplace_back("REMOTE_ADDR", "192.0.2.1");
    const fcgi::answer a = fcgi::exchange(c, r);
    fcgi::disconnect(c);
    ASSERT_TRUE(a.out.starts_with("Status: 500")) << a.out;
    ASSERT_FALSE(a.err.empty());
    // The log gets a prefix on each line, so only the first line of the message can be looked for
    // as one piece.
    const std::string cause = a.err.substr(0, a.err.find('\n'));
    const std::string logged_as = " quillnote-confirm[" + std::to_string(pid) + "]: " + cause + "\n";
    EXPECT_TRUE(eventually([&] { return read_file(log).find(logged_as) != std::string::npos; }, 20s))
        << logged_as << read_file(log);
    // Each line begins with its time, as "2027-01-04T03:50:00Z".
    const std::string logged = read_file(log);
    const std::size_t at = logged.find(logged_as);
    ASSERT_NE(at, std::string::npos);
    const std::size_t line_start =
        logged.rfind('\n', at) == std::string::npos ? 0 : logged.rfind('\n', at) + 1;
    // What stands between the start of the line and the space before the program's name; that
    // space belongs to logged_as, so it is not counted in the 20 characters.
    const std::string stamp = logged.substr(line_start, at - line_start);
    ASSERT_EQ(stamp.size(), 20U) << stamp;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        // In this pattern '0' stands for any digit and every other character for itself, so '2'
        // passes at the first place but only '-' at the fifth.
        const char expected = std::string_view("0000-00-00T00:00:00Z")[i];
        EXPECT_TRUE(expected == '0' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                                    : stamp[i] == expected)
            << stamp;
    }
}

TEST_F(Pool, RefusesAConfigurationItCannotRun) {
    struct bad {
        std::string text;
        std::string said;
    };
    const std::string pool = "[p]\nprogram = /bin/true\nlisten = /tmp/p.sock\n";
    const bad cases[] = {
        {"colour = blue\n" + pool, "pool.conf:1: unknown key \"colour\""},
        {pool + "processes = 0\n", "pool.conf:4: processes must be a number from 1 to 256"},
        {pool + "socket_mode = 0999\n", "pool.conf:4: socket_mode must be an octal mode"},
        {"[p]\nprogram = true\nlisten = /tmp/p.sock\n", "pool.conf:2: program must be an absolute path"},
        {"[p]\nprogram = /bin/true\n", "pool.conf: pool p has no listen address"},
        {pool + "[q]\nprogram = /bin/true\nlisten = /tmp/p.sock\n", "two pools listen on /tmp/p.sock"},
        {"user = root\n", "pool.conf: no pool is configured"},
        {pool + "[p]\n", "pool.conf:4: pool p is named twice"},
    };
    // The check command only reads the file and reports, so no supervisor is started and TearDown
    // has nothing to end.
    for (const bad& c : cases) {
        write_file(config, c.text);
        const std::string command =
            std::string(QUILLNOTE_POOL) + " check --config " + config.string() + " 2>&1";
        FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string said;
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
            said.append(buffer, n);
        }
        // pclose returns a wait status, and the shell passes on the status of the program it ran.
        const int status = ::pclose(out);
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.text;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

TEST_F(Pool, LeavesASocketThatAnotherSupervisorServes) {
    start(pool_lines(QUILLNOTE_PROGRAM, 1), 1);
    const fs::path other = folder.path / "other.conf";
    // Only the listening socket is shared: the second supervisor has its own status socket and no
    // pid file, so nothing else can be the reason for its refusal. It has no log line either, and
    // its message is read from its output.
    write_file(other, std::string(::geteuid() == 0 ? "user = root\n" : "") +
                          "status_socket = " + (folder.path / "other-status.sock").string() + "\n" +
                          pool_lines(QUILLNOTE_PROGRAM, 1));
    int status = 0;
    // Returns only when the command has ended, so the second supervisor must give up by itself for
    // the test to go on.
    const std::string said = output_of(std::string(QUILLNOTE_POOL) + " --config " + other.string(), &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find(socket.string() + ": another process serves this socket"), std::string::npos) << said;
    EXPECT_EQ(post_sound().out, sound_page) << "the first supervisor's socket was taken";
}

}  // namespace
