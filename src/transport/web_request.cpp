/*
 * Finds variables in the environment and turns CONTENT_LENGTH into a byte count: body_length()
 * looks up the text, content_length_value() converts it, and a result below 1 becomes 0.
 */
#include "web_request.h"

const char* find_variable(const char* const* environment, std::string_view name) {
    for (; environment != nullptr && *environment != nullptr; ++environment) {
        const std::string_view entry = *environment;
        // The size test keeps entry[name.size()] in range; requiring '=' there rejects longer
        // names that merely begin with this one.
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
            return *environment + name.size() + 1;
        }
    }
    return nullptr;
}

std::int32_t content_length_value(std::string_view text) {
    std::size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string_view::npos) {
        return 0;
    }
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') {
        ++i;
    }
    std::uint32_t value = 0;  // unsigned, so that overflow wraps around as intended
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    // Negating while still unsigned wraps too: "-4294967291" gives 5, and "2147483648" turns
    // negative, which body_length() makes 0.
    return static_cast<std::int32_t>(negative ? 0u - value : value);
}

std::uint64_t body_length(const char* const* environment) {
    const char* length = find_variable(environment, "CONTENT_LENGTH");
    const std::int32_t value = length == nullptr ? 0 : content_length_value(length);
    return value < 1 ? 0 : static_cast<std::uint64_t>(value);
}
