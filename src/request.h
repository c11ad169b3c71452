#pragma once

// Request handling: the entry step's request sequence and its error page.

#include <cstdint>
#include <string_view>

#include "web_request.h"

struct text_input;
struct text_output;

// A failure the program answers with its error page: the CGI status lines that
// follow the Content-type line, and the message shown on the page.
struct request_failure {
    std::string_view status_lines;
    std::string_view message;
};

inline constexpr request_failure method_not_post{
    "Status: 405 Method Not Allowed\nAllow: POST\n",
    "REQUEST_METHOD environment variable not properly set to POST\n"};
inline constexpr request_failure length_missing{"Status: 411 Length Required\n",
                                                "CONTENT_LENGTH environment variable not set\n"};
inline constexpr request_failure config_unopened{"Status: 500 Internal Server Error\n",
                                                 "Error opening configuration file\n"};
inline constexpr request_failure template_unopened{"Status: 500 Internal Server Error\n",
                                                   "Error opening confirm.html file"};

// Writes the complete error response for one failure.
void send_error_page(text_output& response, const request_failure& failure);

// Runs one request given its REQUEST_METHOD and CONTENT_LENGTH (null when
// absent): reads the body from `body`, writes the whole response to
// `response`, unflushed, and returns the exit status, 0 or -1. Nothing of the
// request is kept after it.
int run_request(const char* method, const char* length, text_input& body, text_output& response);

// run_request on a web request's environment, body and response.
int handle_entry_request(const web_request& request);
