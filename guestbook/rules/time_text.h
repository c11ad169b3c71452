#pragma once

// Times as the list page and the feed write them, all in UTC, whatever the
// locale and the time zone of the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::string iso_date(std::int64_t seconds);   // 2026-12-25
std::string rfc3339(std::int64_t seconds);    // 2026-12-25T13:50:00Z
std::string http_date(std::int64_t seconds);  // Fri, 25 Dec 2026 13:50:00 GMT

// Reads the HTTP date form that http_date writes (IMF-fixdate); nothing for
// anything else, which a conditional request then simply does not use.
std::optional<std::int64_t> parse_http_date(std::string_view text);
