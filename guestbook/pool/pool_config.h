#pragma once

// The pool supervisor's configuration file: global `key = value` lines, then
// one `[NAME]` section for each pool. "#" starts a comment line; blank lines
// are skipped.

#include <string>
#include <vector>

#include <sys/types.h>

inline constexpr const char* default_pool_config_path = "/etc/quillnote/pool.conf";

struct pool_config {
    std::string name;
    std::string program;    // program: absolute path (required)
    std::string listen;     // listen: an absolute path (Unix socket) or HOST:PORT (required)
    std::string directory;  // directory: default, the program's folder
    int processes = 4;
    unsigned long long max_requests = 0;  // 0: never recycled
    int request_timeout_seconds = 60;     // 0: never ended
    mode_t socket_mode = 0660;
    int backlog = 1024;
    std::vector<std::string> environment;  // NAME=VALUE, in the order given
};

struct supervisor_config {
    std::string user;
    std::string group;
    std::string log;  // empty: standard error
    std::string status_socket = "/run/quillnote-pool.sock";
    std::string pid_file;
    std::vector<pool_config> pools;
};

// Reads the file at `path`; false with "PATH:LINE: problem" in `error` on
// anything it cannot take: an unknown key, a malformed value, a pool
// without program or listen, two pools on one address, no pool at all.
bool read_pool_config(const std::string& path, supervisor_config& config, std::string& error);

// The file to read: QUILLNOTE_POOL_CONFIG when set and not empty, else the default.
std::string pool_config_path();
