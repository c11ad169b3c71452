/*
 * Parses the configuration file line by line into a fresh guestbook_settings and hands it over
 * only when the whole file is sound. read_settings splits and trims a line, rejects repeated keys
 * and passes the pair to apply, which checks the value and returns a message or an empty string.
 * Integer settings are driven by a table, the rest by a chain of comparisons. read_settings puts
 * the path and line number in front of the message.
 */
#include "settings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "text_view.h"

namespace {

// LF is absent because std::getline has already removed it; CR is present so that files with CR LF
// lines read the same.
constexpr std::string_view blank = " \t\r\f\v";

// The items of a list value, trimmed; empty items are skipped.
std::vector<std::string> items(std::string_view value, std::string_view separators) {
    std::vector<std::string> result;
    while (!value.empty()) {
        const auto end = value.find_first_of(separators);
        const std::string_view item = trimmed(value.substr(0, end), blank);
        if (!item.empty()) {
            result.emplace_back(item);
        }
        value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
    }
    return result;
}

// 16 bytes hold an IPv6 address, the larger of the two results. inet_pton gives 1 only for a
// well-formed numeric address, so host names and addresses with a prefix length are refused.
bool is_address(const std::string& text) {
    unsigned char address[16];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// Ties a key to the member it fills and its inclusive range; a new integer setting needs only a
// member and a row in the table below.
struct integer_key {
    std::string_view key;
    int guestbook_settings::*field;
    int low;
    int high;
};

constexpr integer_key integer_keys[] = {
    {"page_size", &guestbook_settings::page_size, 1, 1000},
    {"feed_size", &guestbook_settings::feed_size, 1, 1000},
    {"max_links", &guestbook_settings::max_links, 0, 1000},
    {"entries_per_10_minutes", &guestbook_settings::entries_per_10_minutes, 1, 10000},
    {"entries_per_day", &guestbook_settings::entries_per_day, 1, 100000},
    {"busy_timeout_ms", &guestbook_settings::busy_timeout_ms, 0, 600000},
    {"retry_after", &guestbook_settings::retry_after_seconds, 1, 86400},
};

// Applies one setting; an empty result means it was sound.
std::string apply(std::string_view key, std::string_view value, guestbook_settings& settings) {
    for (const integer_key& k : integer_keys) {
        if (key == k.key) {
            int number = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            // from_chars stops at the first character that does not fit, so the end must be
            // compared too: "20x" would otherwise read as 20. A number too large for int arrives
            // as an error.
            if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
                number < k.low || number > k.high) {
                return std::string(key) + " must be a whole number from " + std::to_string(k.low) + " to " +
                       std::to_string(k.high) + ", not \"" + std::string(value) + "\"";
            }
            settings.*k.field = number;
            return {};
        }
    }
    if (key == "database" || key == "list_url") {
        if (value.empty()) {
            return std::string(key) + " is empty";
        }
        (key == "database" ? settings.database : settings.list_url) = value;
    } else if (key == "site_template") {
        settings.site_template = value;
    } else if (key == "moderation") {
        if (value != "publish" && value != "hold") {
            return "moderation must be \"publish\" or \"hold\", not \"" + std::string(value) + "\"";
        }
        settings.hold_all = value == "hold";
    } else if (key == "blocked_words") {
        for (std::string& word : items(value, ",")) {
            settings.blocked_words.push_back(std::move(word));
        }
    } else if (key == "trusted_proxies") {
        for (std::string& address : items(value, ", \t")) {
            if (!is_address(address)) {
                return "trusted_proxies: \"" + address + "\" is not an IPv4 or IPv6 address";
            }
            settings.trusted_proxies.push_back(std::move(address));
        }
    } else {
        return "unknown setting \"" + std::string(key) + "\"";
    }
    return {};
}

// Keys that may stand on several lines, because apply appends their items rather than replacing a
// value.
bool adds_up(std::string_view key) {
    return key == "blocked_words" || key == "trusted_proxies";
}

}  // namespace

bool read_settings(const std::string& path, guestbook_settings& settings, std::string& error) {
    std::ifstream file(path);
    // Opening a folder can succeed and fail only when read, so it is refused by its type here. An
    // error in the test itself counts as no folder.
    if (std::error_code ignored; std::filesystem::is_directory(path, ignored)) {
        error = path + ": is a folder, not a file";
        return false;
    }
    if (!file) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    guestbook_settings read;
    std::set<std::string, std::less<>> seen;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string_view text = trimmed(line, blank);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // Only the first "=" splits, so "list_url = /list?x=1" keeps "/list?x=1" as its value.
        const auto equals = text.find('=');
        const std::string_view key = trimmed(text.substr(0, equals), blank);
        if (equals == std::string_view::npos || key.empty()) {
            error = where + "not a \"key = value\" line";
            return false;
        }
        if (!seen.emplace(key).second && !adds_up(key)) {
            error = where + std::string(key) + " is set twice";
            return false;
        }
        if (std::string problem = apply(key, trimmed(text.substr(equals + 1), blank), read);
            !problem.empty()) {
            error = where + problem;
            return false;
        }
    }
    // The loop ends at the end of the file and on a read error alike; bad() tells them apart, so
    // that a half-read file is not taken for whole.
    if (file.bad()) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    // apply refuses an empty database value, so this means that the file has no such line.
    if (read.database.empty()) {
        error = path + ": no database is set";
        return false;
    }
    settings = std::move(read);
    return true;
}

std::string settings_path() {
    const char* variable = std::getenv("QUILLNOTE_CONFIG");
    return variable != nullptr && *variable != '\0' ? variable : default_settings_path;
}

store_options store_options_of(const guestbook_settings& settings) {
    return {.database = settings.database, .busy_timeout_ms = settings.busy_timeout_ms};
}
