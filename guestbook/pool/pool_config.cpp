/*
 * Reads the supervisor's configuration line by line and stops at the first problem.
 * read_pool_config() trims each line and hands its key and value to apply_global() before the
 * first section and to apply_to_pool() after it; both return the problem as text, empty when there
 * is none. finished_pool_problem() checks a pool and fills in its folder once its section is over.
 * The result gathers in a local copy that replaces the caller's at the very end, so a failed read
 * leaves the caller's configuration as it was.
 */
#include "pool_config.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string_view>

#include "text_view.h"

namespace {

constexpr std::string_view blank = " \t\r";

// Takes the text only when from_chars() uses all of it and the value lies from `low` to `high`,
// both included; otherwise `out` keeps its old value. With a range of 1 to 256, "12" is taken,
// while "", "12x", "+12" and "300" are refused.
template <class Number>
bool parse_number(std::string_view text, Number& out, Number low, Number high, int base = 10) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// An empty name fails too. That refuses "[]" as well as a header without its closing bracket, for
// which read_pool_config() passes "".
bool is_pool_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        if (!fits) {
            return false;
        }
    }
    return true;
}

// The problem with a global line, or "".
std::string apply_global(std::string_view key, std::string_view value, supervisor_config& config) {
    if (key == "user") {
        config.user = value;
    } else if (key == "group") {
        config.group = value;
    } else if (key == "log") {
        config.log = value;
    } else if (key == "status_socket") {
        config.status_socket = value;
    } else if (key == "pid_file") {
        config.pid_file = value;
    } else {
        return "unknown key \"" + std::string(key) + "\"";
    }
    // The value has been stored by now, which is fine because the caller drops its whole copy on a
    // problem. An empty value passes, so that "log =" can mean standard error and "pid_file =" no
    // file.
    const bool is_path = key == "log" || key == "status_socket" || key == "pid_file";
    if (is_path && !value.empty() && value.front() != '/') {
        return std::string(key) + " must be an absolute path";
    }
    return {};
}

// The problem with a pool's line, or "".
std::string apply_to_pool(std::string_view key, std::string_view value, pool_config& pool) {
    if (key == "program" || key == "directory") {
        if (value.empty() || value.front() != '/') {
            return std::string(key) + " must be an absolute path";
        }
        (key == "program" ? pool.program : pool.directory) = value;
    } else if (key == "listen") {
        // A leading slash makes it a Unix socket. Anything else needs a colon here, and its host
        // and port are not looked at further.
        const bool unix_path = !value.empty() && value.front() == '/';
        if (!unix_path && value.rfind(':') == std::string_view::npos) {
            return "listen must be an absolute path or HOST:PORT";
        }
        pool.listen = value;
    } else if (key == "processes") {
        if (!parse_number(value, pool.processes, 1, 256)) {
            return "processes must be a number from 1 to 256";
        }
    } else if (key == "max_requests") {
        if (!parse_number(value, pool.max_requests, 0ULL, 1'000'000'000'000ULL)) {
            return "max_requests must be 0 or a number of requests";
        }
    } else if (key == "request_timeout") {
        if (!parse_number(value, pool.request_timeout_seconds, 0, 86'400)) {
            return "request_timeout must be a number of seconds from 0 to 86400";
        }
    } else if (key == "socket_mode") {
        // Read in base 8: "0660" and "660" give the same mode, and a digit 8 or 9 is refused.
        if (!parse_number(value, pool.socket_mode, mode_t{0}, mode_t{0777}, 8)) {
            return "socket_mode must be an octal mode such as 0660";
        }
    } else if (key == "backlog") {
        if (!parse_number(value, pool.backlog, 1, 65'535)) {
            return "backlog must be a number from 1 to 65535";
        }
    } else if (key == "environment") {
        // The first = ends the name, so "A=b=c" sets A to "b=c" and "A=" sets it to nothing; "=b"
        // has no name and is refused.
        const auto equals = value.find('=');
        if (equals == 0 || equals == std::string_view::npos) {
            return "environment must be NAME=VALUE";
        }
        pool.environment.emplace_back(value);
    } else {
        return "unknown key \"" + std::string(key) + "\"";
    }
    return {};
}

// Runs when a section is over and not sooner, since its keys may come in any order.
std::string finished_pool_problem(pool_config& pool) {
    if (pool.program.empty()) {
        return "pool " + pool.name + " has no program";
    }
    if (pool.listen.empty()) {
        return "pool " + pool.name + " has no listen address";
    }
    if (pool.directory.empty()) {
        // The path up to its last slash: "/srv/app/run" gives "/srv/app". The minimum of 1 keeps
        // the slash of a program in the root folder, so "/run" gives "/" and not an empty path.
        pool.directory = pool.program.substr(0, std::max<std::size_t>(pool.program.rfind('/'), 1));
    }
    return {};
}

}  // namespace

bool read_pool_config(const std::string& path, supervisor_config& config, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    supervisor_config read;
    std::set<std::string, std::less<>> keys_seen;
    std::set<std::string, std::less<>> pools_seen;
    std::string line;
    int number = 0;
    const auto fail = [&](const std::string& problem) {
        error = path + ":" + std::to_string(number) + ": " + problem;
        return false;
    };
    while (std::getline(file, line)) {
        ++number;
        const std::string_view text = trimmed(line, blank);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        if (text.front() == '[') {
            // The closing bracket is tested before the cut: for a lone "[" the length, 1 - 2,
            // would wrap to a huge number.
            const std::string_view name = text.back() == ']' ? text.substr(1, text.size() - 2) : "";
            if (!is_pool_name(name)) {
                return fail("a pool's name is letters, digits, - and _ between [ and ]");
            }
            // A section ends where the next one begins, so the pool before this header is checked
            // here and the last one after the loop.
            if (!read.pools.empty()) {
                if (std::string problem = finished_pool_problem(read.pools.back()); !problem.empty()) {
                    return fail(problem);
                }
            }
            if (!pools_seen.emplace(name).second) {
                return fail("pool " + std::string(name) + " is named twice");
            }
            read.pools.push_back({});
            read.pools.back().name = name;
            // A key may come once in each pool, not once in the file.
            keys_seen.clear();
            continue;
        }
        const auto equals = text.find('=');
        const std::string_view key = trimmed(text.substr(0, equals), blank);
        // Has to come before the value is cut out: without an =, `equals + 1` wraps to 0 and the
        // whole line would pass for the value.
        if (equals == std::string_view::npos || key.empty()) {
            return fail("not a \"key = value\" line");
        }
        // Each environment line adds a variable, so this key alone may be repeated.
        if (!keys_seen.emplace(key).second && key != "environment") {
            return fail(std::string(key) + " is set twice");
        }
        const std::string_view value = trimmed(text.substr(equals + 1), blank);
        std::string problem = read.pools.empty() ? apply_global(key, value, read)
                                                 : apply_to_pool(key, value, read.pools.back());
        if (!problem.empty()) {
            return fail(problem);
        }
    }
    if (read.pools.empty()) {
        error = path + ": no pool is configured";
        return false;
    }
    if (std::string problem = finished_pool_problem(read.pools.back()); !problem.empty()) {
        error = path + ": " + problem;
        return false;
    }
    // reload() finds a running pool again by its address, so an address must stand for one pool.
    std::set<std::string, std::less<>> addresses;
    for (const pool_config& pool : read.pools) {
        if (!addresses.emplace(pool.listen).second) {
            error = path + ": two pools listen on " + pool.listen;
            return false;
        }
    }
    config = std::move(read);
    return true;
}

std::string pool_config_path() {
    const char* named = std::getenv("QUILLNOTE_POOL_CONFIG");
    return named != nullptr && *named != '\0' ? named : default_pool_config_path;
}
