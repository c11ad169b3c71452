/*
 * Runs test work in forked children and carries the findings back as text through a pipe.
 * start_child forks and hands the parent a pid and a read end, and finish_child drains that pipe,
 * then reaps the child. in_child does both for one child, while in_children_at_once holds several
 * on a shared pipe until all are forked. Empty text means success throughout, so failures to
 * switch user or exit normally are turned into text too.
 */
#include "child_process.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

temporary_folder::temporary_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillnote-guestbook-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path = pattern;
    // mkdtemp creates the folder with mode 0700, which would keep the unprivileged user out of it.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

temporary_folder::~temporary_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void give_to_unprivileged_user(const std::filesystem::path& path) {
    // Without root no child changes user either (start_child makes the same test), so the owner is
    // already right.
    if (geteuid() != 0) {
        return;
    }
    const passwd* user = getpwnam(unprivileged_user);
    if (user == nullptr || chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("cannot give a file to the unprivileged user");
    }
}

namespace {

bool become_unprivileged() {
    const passwd* user = getpwnam(unprivileged_user);
    // The order matters: setgroups and setgid need root's privileges, which setuid gives up, so
    // setuid comes last.
    return user != nullptr && setgroups(0, nullptr) == 0 && setgid(user->pw_gid) == 0 &&
           setuid(user->pw_uid) == 0;
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n <= 0 && errno != EINTR) {
            return;
        }
        // An interrupted write removes nothing and is tried again; a short one, say 100 of 300
        // bytes, leaves the other 200 for the next round.
        text.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    return text;
}

struct child {
    pid_t pid = -1;
    int report = -1;
};

// `start` is a pipe that the child waits on until its write end closes.
child start_child(const std::function<std::string()>& work, bool unprivileged, const int* start) {
    int report[2];
    if (pipe(report) != 0) {
        throw std::runtime_error("cannot create a pipe");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (pid == 0) {
        close(report[0]);
        std::string findings;
        if (unprivileged && geteuid() == 0 && !become_unprivileged()) {
            findings = "cannot become the unprivileged user";
        } else {
            if (start != nullptr) {
                // The child's own copy of the write end would keep the pipe open, and the read
                // below would never see its end.
                close(start[1]);
                char ignored = 0;
                while (read(start[0], &ignored, 1) < 0 && errno == EINTR) {
                }
            }
            findings = work();
        }
        write_all(report[1], findings);
        // _exit skips static destructors and exit handlers, so a child does not clean up what
        // belongs to the parent.
        _exit(0);
    }
    // read_all sees the end of the report only once no write end is open, so the parent's copy
    // must go.
    close(report[1]);
    return {pid, report[0]};
}

std::string finish_child(const child& c) {
    // Read before waiting: a child whose report overfills the pipe blocks in write until someone
    // reads, and could not exit.
    std::string findings = read_all(c.report);
    close(c.report);
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        findings += "the child did not end normally (status " + std::to_string(status) + ")";
    }
    return findings;
}

}  // namespace

std::string in_child(const std::function<std::string()>& work, bool unprivileged) {
    return finish_child(start_child(work, unprivileged, nullptr));
}

std::string in_children_at_once(int count, const std::function<std::string(int)>& work) {
    int start[2];
    if (pipe(start) != 0) {
        throw std::runtime_error("cannot create a pipe");
    }
    std::vector<child> children;
    children.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        children.push_back(start_child([&work, i] { return work(i); }, false, start));
    }
    close(start[0]);
    close(start[1]);  // every child starts now
    std::string findings;
    for (const child& c : children) {
        // Reports are joined in index order, whichever child ends first.
        findings += finish_child(c);
    }
    return findings;
}

void expect_that(bool holds, std::string_view what, std::string& report) {
    if (!holds) {
        report.append(what).append("\n");
    }
}
