/*
 * Moves a request's body in and its response out through the text streams, sending the response
 * before any log line.
 */
#include "web_glue.h"

bool read_exact_body(text_input& in, std::size_t length, std::string& body) {
    body.resize(length);
    for (std::size_t got = 0; got < length;) {
        // One read may bring only part of the body, so got marks where the next one continues.
        const std::size_t n = read_bytes(in, body.data() + got, length - got);
        if (n == 0) {
            return false;
        }
        got += n;
    }
    return true;
}

void send_response(const web_request& request, std::string_view program, const web_response& response) {
    write_text(request.response, response_text(response));
    if (response.log_line.empty()) {
        return;
    }
    std::string line(program);
    line += ": ";
    for (const char c : response.log_line) {
        // A line end inside the text becomes a space, so it cannot start a second log line.
        line += c == '\n' || c == '\r' ? ' ' : c;
    }
    line += '\n';
    write_bytes(request.errors, line);
    flush_output(request.errors);
}
