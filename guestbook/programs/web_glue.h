#pragma once

// What both web programs' request handlers share with the transport.

#include <string>
#include <string_view>

#include "text_stream.h"
#include "web_request.h"
#include "web_response.h"

// Reads exactly `length` bytes of the body; false when fewer arrive.
bool read_exact_body(text_input& in, std::size_t length, std::string& body);

// Writes the response, and its log line, if any, to the request's error
// stream as one line that begins with the program's name.
void send_response(const web_request& request, std::string_view program, const web_response& response);
