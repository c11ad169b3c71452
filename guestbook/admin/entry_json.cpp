/*
 * Turns guestbook entries into single lines of JSON and reads such lines back, with times as RFC
 * 3339 text on the outside and seconds since 1970 inside. Writing goes through format_utc_time and
 * the JSON library's dump; reading parses the line, then checks its keys, types and ranges before
 * an entry is filled. The two time functions must agree with each other, because reading an entry
 * formats the time it has just parsed and parses that again. Failed reads return false, and those
 * of whole lines also give a reason in words. The comment import uses parse_utc_time as well.
 */
#include "entry_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace {

// The keys a line must have. The optional "hold_reason" and "source_id" stay out of this list,
// since read_entry refuses a line that lacks one of these.
constexpr std::array<const char*, 9> fields = {"id",   "created", "name",    "email", "homepage",
                                               "town", "message", "network", "state"};

// Reads `digits` decimal digits at `at`, moving past them.
bool read_number(std::string_view text, std::size_t& at, std::size_t digits, int& value) {
    if (at + digits > text.size()) {
        return false;
    }
    const char* first = text.data() + at;
    if (!std::all_of(first, first + digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // The result needs no check: the characters are known to be digits, and the callers ask for
    // four at most, which fit an int.
    std::from_chars(first, first + digits, value);
    at += digits;
    return true;
}

// Moves past one character if it is among `choices`. Otherwise `at` stays put, so a caller can
// also use it to test for an optional part, such as the "." of a fraction.
bool read_char(std::string_view text, std::size_t& at, std::string_view choices) {
    if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) {
        return false;
    }
    ++at;
    return true;
}

}  // namespace

std::string format_utc_time(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    // The year always has four digits (strftime's %Y writes 999 for 0999).
    char text[64];
    const int size =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return {text, static_cast<std::size_t>(std::max(size, 0))};
}

bool parse_utc_time(std::string_view text, std::int64_t& seconds) {
    std::tm parts{};
    std::size_t at = 0;
    int year = 0;
    int month = 0;
    // Kept out of parts.tm_sec and added after timegm. With second 60 in `parts`, 23:59:60 would
    // roll over to the next day and fail the comparison of days below.
    int second = 0;
    if (!read_number(text, at, 4, year) || !read_char(text, at, "-") || !read_number(text, at, 2, month) ||
        !read_char(text, at, "-") || !read_number(text, at, 2, parts.tm_mday) || !read_char(text, at, "Tt") ||
        !read_number(text, at, 2, parts.tm_hour) || !read_char(text, at, ":") ||
        !read_number(text, at, 2, parts.tm_min) || !read_char(text, at, ":") ||
        !read_number(text, at, 2, second)) {
        return false;
    }
    // A fraction needs at least one digit and is then dropped: 12:00:00.75Z gives the same second
    // as 12:00:00Z.
    if (read_char(text, at, ".")) {
        const std::size_t fraction = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        if (at == fraction) {
            return false;
        }
    }
    int offset = 0;
    if (!read_char(text, at, "Zz")) {
        // The sign is noted before read_char moves past it.
        const bool west = at < text.size() && text[at] == '-';
        int hours = 0;
        int minutes = 0;
        if (!read_char(text, at, "+-") || !read_number(text, at, 2, hours) || !read_char(text, at, ":") ||
            !read_number(text, at, 2, minutes) || hours > 23 || minutes > 59) {
            return false;
        }
        offset = (west ? -1 : 1) * (hours * 3600 + minutes * 60);
    }
    // Text left over after the zone is refused. A day too large for its month is not caught here
    // but after timegm.
    if (at != text.size() || month < 1 || month > 12 || parts.tm_mday < 1 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || second > 60) {
        return false;
    }
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    // timegm rewrites `parts`, so the day as written is saved first: 30 February 2023 comes back
    // as 2 March, and 2 differs from 30.
    const int day = parts.tm_mday;
    const std::time_t utc = timegm(&parts);  // normalises 31 April to 1 May: refused below
    if (parts.tm_mday != day) {
        return false;
    }
    // Local time minus its offset is UTC: 12:00:00+02:00 has the offset 7200 and becomes
    // 10:00:00Z.
    seconds = static_cast<std::int64_t>(utc) + second - offset;
    return true;
}

std::string entry_json_line(const guestbook_entry& entry, bool& faithful) {
    nlohmann::ordered_json line = {
        {"id", entry.id},
        {"created", format_utc_time(entry.created)},
        {"name", entry.name},
        {"email", entry.email},
        {"homepage", entry.homepage},
        {"town", entry.town},
        {"message", entry.message},
        {"network", entry.network},
        {"state", std::string(state_name(entry.state))},
    };
    // Optional, so that lines of entries no rule held read as they always did.
    if (!entry.hold_reason.empty()) {
        line["hold_reason"] = entry.hold_reason;
    }
    if (!entry.source_id.empty()) {
        line["source_id"] = entry.source_id;
    }
    // dump throws a type_error on text that is not valid UTF-8. The second dump puts U+FFFD in
    // place of the bad bytes, and `faithful` tells the caller that the line differs from the
    // entry. The indent of -1 keeps it on one line.
    faithful = true;
    try {
        return line.dump();
    } catch (const nlohmann::json::type_error&) {
        faithful = false;
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

namespace {

// The library's message without its "[json.exception....] " head.
std::string reason_of(const nlohmann::json::exception& error) {
    const std::string_view what = error.what();
    const auto head = what.find("] ");
    return std::string(head == std::string_view::npos ? what : what.substr(head + 2));
}

bool read_entry(const nlohmann::json& value, guestbook_entry& entry, std::string& problem) {
    if (!value.is_object()) {
        problem = "not a JSON object";
        return false;
    }
    for (const auto& [key, field] : value.items()) {
        if (std::find(fields.begin(), fields.end(), key) == fields.end() && key != "hold_reason" &&
            key != "source_id") {
            problem = "unknown field \"" + key + "\"";
            return false;
        }
    }
    for (const char* key : fields) {
        if (!value.contains(key)) {
            problem = std::string("no \"") + key + "\" field";
            return false;
        }
        const bool is_id = std::string_view(key) == "id";
        if (is_id ? !value[key].is_number_integer() : !value[key].is_string()) {
            problem = std::string("\"") + key + "\" must be " + (is_id ? "a whole number" : "text");
            return false;
        }
    }
    // Filled apart from `entry`, which is assigned only once every check has passed, so a refused
    // line leaves the caller's entry as it was.
    guestbook_entry read;
    // The library keeps a non-negative integer as unsigned. Without this check 9223372036854775808
    // would turn negative in the conversion below and be reported as not positive.
    if (value["id"].is_number_unsigned() &&
        value["id"].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        problem = "\"id\" is larger than " + std::to_string(INT64_MAX);
        return false;
    }
    read.id = value["id"].get<std::int64_t>();
    if (read.id <= 0) {
        problem = "\"id\" must be positive";
        return false;
    }
    if (!parse_utc_time(value["created"].get<std::string>(), read.created)) {
        problem = "\"created\" is not an RFC 3339 time such as 2026-01-31T12:00:00Z";
        return false;
    }
    // export must write the time back as RFC 3339, with a year of four digits.
    if (std::int64_t again = 0;
        !parse_utc_time(format_utc_time(read.created), again) || again != read.created) {
        // An offset can push the time out of range: 0000-01-01T00:00:00+01:00 lies in the year
        // before 0000, is formatted with the year -001, and fails to parse again.
        problem = "\"created\" falls outside the years 0000 to 9999 in UTC";
        return false;
    }
    if (!parse_state(value["state"].get<std::string>(), read.state)) {
        problem = "\"state\" must be published, held or hidden";
        return false;
    }
    read.name = value["name"].get<std::string>();
    read.email = value["email"].get<std::string>();
    read.homepage = value["homepage"].get<std::string>();
    read.town = value["town"].get<std::string>();
    read.message = value["message"].get<std::string>();
    read.network = value["network"].get<std::string>();
    if (value.contains("hold_reason")) {
        if (!value["hold_reason"].is_string()) {
            problem = "\"hold_reason\" must be text";
            return false;
        }
        read.hold_reason = value["hold_reason"].get<std::string>();
    }
    if (value.contains("source_id")) {
        if (!value["source_id"].is_string()) {
            problem = "\"source_id\" must be text";
            return false;
        }
        read.source_id = value["source_id"].get<std::string>();
    }
    entry = std::move(read);
    return true;
}

}  // namespace

// Every exception of the JSON library becomes the line's problem: a number
// too large for a double, for one, is refused by the library only once the
// text has been read as JSON.
bool parse_entry_json_line(std::string_view line, guestbook_entry& entry, std::string& problem) {
    try {
        const nlohmann::json value = nlohmann::json::parse(line);
        return read_entry(value, entry, problem);
    } catch (const nlohmann::json::parse_error& error) {
        // The two specific exceptions are caught before their base class, which would otherwise
        // take them and give the general message.
        problem = "not JSON: " + reason_of(error);
    } catch (const nlohmann::json::out_of_range& error) {
        problem = "a number out of range: " + reason_of(error);
    } catch (const nlohmann::json::exception& error) {
        problem = "not an entry: " + reason_of(error);
    }
    return false;
}
