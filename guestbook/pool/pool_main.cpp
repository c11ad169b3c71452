// quillnote-pool: keeps the pools of FastCGI processes that the
// configuration file names, and reports on them.
//   quillnote-pool [--config FILE]           runs the pools until SIGTERM
//   quillnote-pool status [--config FILE]    prints the running pools' report
//   quillnote-pool check [--config FILE]     reads the configuration

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "pool_config.h"
#include "supervisor.h"

namespace {

constexpr const char* usage = "usage: quillnote-pool [status | check] [--config FILE]\n";

// Reads the configuration, saying why not when it cannot.
bool read_config(const std::string& path, supervisor_config& config) {
    std::string error;
    if (!read_pool_config(path, config, error)) {
        (void)std::fprintf(stderr, "quillnote-pool: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Asks for nothing: the supervisor sends its report to whoever connects and then closes, so
// reading up to the end of the stream gives the whole of it. The configuration is read just to
// learn where the status socket is.
int print_status(const std::string& path) {
    supervisor_config config;
    if (!read_config(path, config)) {
        return 1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the null byte that the copy below takes along, hence >= and not
    // >.
    if (config.status_socket.size() >= sizeof address.sun_path) {
        (void)std::fprintf(stderr, "quillnote-pool: %s: the path is too long for a socket\n",
                           config.status_socket.c_str());
        return 1;
    }
    std::memcpy(address.sun_path, config.status_socket.c_str(), config.status_socket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        (void)std::fprintf(stderr, "quillnote-pool: no supervisor answers on %s: %s\n",
                           config.status_socket.c_str(), std::strerror(errno));
        return 1;
    }
    std::string report;
    char buffer[16384];
    // A read of 0 bytes is the supervisor closing its end, which completes the report; an
    // interrupted read is tried again.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            (void)std::fprintf(stderr, "quillnote-pool: %s: %s\n", config.status_socket.c_str(),
                               std::strerror(errno));
            return 1;
        }
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // answer_status() closes the connection without a word when the caller is neither root nor its
    // own user, which arrives here as an empty stream.
    if (report.empty()) {
        (void)std::fprintf(
            stderr,
            "quillnote-pool: the supervisor on %s gave no report (only root and its own user may read it)\n",
            config.status_socket.c_str());
        return 1;
    }
    (void)std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}

// Tests what read_pool_config() tests and no more: the user and group are not looked up, and no
// socket is opened.
int check(const std::string& path) {
    supervisor_config config;
    if (!read_config(path, config)) {
        return 1;
    }
    (void)std::printf("%s: ok\n", path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view command;
    std::string path = pool_config_path();
    // The command and --config may come in either order, and the last --config wins. A second
    // command, or --config without a file after it, falls through to the usage message and status
    // 2.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--config" && i + 1 < argc) {
            path = argv[++i];
        } else if ((argument == "status" || argument == "check") && command.empty()) {
            command = argument;
        } else if (argument == "--help") {
            (void)std::fputs(usage, stdout);
            return 0;
        } else {
            (void)std::fputs(usage, stderr);
            return 2;
        }
    }
    if (command == "status") {
        return print_status(path);
    }
    if (command == "check") {
        return check(path);
    }
    return run_supervisor(path);
}
