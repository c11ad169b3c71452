#pragma once

// One web request as a handler sees it, however it came: its environment,
// body and response, and what the transports read of the environment.

#include <cstdint>
#include <string_view>

struct text_input;
struct text_output;

struct web_request {
    const char* const* environment;  // "NAME=VALUE" texts, null-terminated; the first with a name wins
    text_input& body;
    text_output& response;  // buffered; the transport flushes it
    // What the operator's log is to get of this request, in whole lines,
    // unchanged: under CGI the process's standard error, which the web
    // server logs; under FastCGI FCGI_STDERR records for the web server's
    // error log, and the same on the process's standard error. Buffered;
    // the transport flushes it.
    text_output& errors;
};

// Returns the exit status, which FastCGI passes on as appStatus.
using request_handler = int (*)(const web_request& request);

// The value of `name` in `environment`, or null when absent (empty values are present).
const char* find_variable(const char* const* environment, std::string_view name);

// CONTENT_LENGTH as a signed 32-bit number: leading white space, one optional
// sign, then decimal digits with 32-bit wrap-around; anything else ends it.
std::int32_t content_length_value(std::string_view text);

// How many raw body bytes a request with this environment may have read: its
// CONTENT_LENGTH, or 0 when that is absent or below 1.
std::uint64_t body_length(const char* const* environment);
