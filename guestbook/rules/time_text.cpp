/*
 * Converts between seconds since 1970-01-01 UTC and text, using integer arithmetic for the
 * calendar. The three writers pass their seconds through civil_from_seconds, and parse_http_date
 * goes back through days_from_civil. Both directions count years from 1 March, so that a leap day
 * is the last day of its year, and work in eras of 400 years, which have 146097 days each.
 */
#include "time_text.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace {

struct civil_time {
    std::int64_t year;
    int month;  // 1 to 12
    int day;
    int hour;
    int minute;
    int second;
    int weekday;  // 0 is Sunday
};

constexpr std::array<std::string_view, 7> weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward minus infinity where "/" rounds toward zero, so times before 1970 fall in the
// right day: -1 over 86400 gives -1, leaving second 86399 of 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // January and February belong to the year that began the March before.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(year, 400);
    const std::int64_t year_of_era = year - era * 400;
    // Days since 1 March; 153 is the length of five months of 31, 30, 31, 30 and 31 days. December
    // is month 9 from March, so the 25th gives (153 * 9 + 2) / 5 + 25 - 1 = 299.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 days lie between 0000-03-01 and 1970-01-01. For 2026-12-25 the sum is 5 * 146097 +
    // 9795 - 719468 = 20812.
    return era * 146097 + day_of_era - 719468;
}

civil_time civil_from_seconds(std::int64_t seconds) {
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t in_day = seconds - days * 86400;
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = floor_div(shifted, 146097);
    const std::int64_t day_of_era = shifted - era * 146097;
    // The corrections take out the leap days before the division by 365; the last one keeps the
    // final day of an era in year 399 instead of 400.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    civil_time t{};
    t.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
    t.month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
    t.year = year_of_era + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = static_cast<int>(in_day / 3600);
    t.minute = static_cast<int>(in_day / 60 % 60);
    t.second = static_cast<int>(in_day % 60);
    // 1970-01-01 was a Thursday, hence the 4; the 7 added keeps the remainder from being negative
    // before 1970.
    t.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
    return t;
}

bool read_number(std::string_view text, std::size_t pos, std::size_t digits, int& value) {
    if (pos + digits > text.size()) {
        return false;
    }
    const char* begin = text.data() + pos;
    for (std::size_t i = 0; i < digits; ++i) {
        if (begin[i] < '0' || begin[i] > '9') {
            return false;
        }
    }
    return std::from_chars(begin, begin + digits, value).ec == std::errc{};
}

}  // namespace

std::string iso_date(std::int64_t seconds) {
    const civil_time t = civil_from_seconds(seconds);
    char text[32];
    (void)std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(t.year), t.month,
                        t.day);
    return text;
}

std::string rfc3339(std::int64_t seconds) {
    const civil_time t = civil_from_seconds(seconds);
    char text[48];
    (void)std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(t.year),
                        t.month, t.day, t.hour, t.minute, t.second);
    return text;
}

std::string http_date(std::int64_t seconds) {
    const civil_time t = civil_from_seconds(seconds);
    char text[64];
    (void)std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                        weekdays[t.weekday].data(), t.day, months[t.month - 1].data(),
                        static_cast<long long>(t.year), t.hour, t.minute, t.second);
    return text;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    int month = 0;
    while (month < 12 && months[month] != text.substr(8, 3)) {
        ++month;
    }
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // month is still an index here, so 12 means that no name matched. A second of 60 is let
    // through for a leap second and counts as the first second of the next minute.
    if (month == 12 || !read_number(text, 5, 2, day) || !read_number(text, 12, 4, year) ||
        !read_number(text, 17, 2, hour) || !read_number(text, 20, 2, minute) ||
        !read_number(text, 23, 2, second) || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    return days_from_civil(year, month + 1, day) * 86400 + std::int64_t{hour} * 3600 +
           std::int64_t{minute} * 60 + second;
}
