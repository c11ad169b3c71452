/*
 * Chooses the transport by what descriptor 0 is, and passes the same handler to either one. A CGI
 * request keeps its streams on the stack, from attaching them to draining the body.
 */
#include "web_program.h"

#include <csignal>

#include <unistd.h>

#include "fastcgi.h"
#include "text_stream.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace {

int run_cgi_request(request_handler handle) {
    text_input body;
    text_output response;
    text_output errors;
    const char* const* environment = environ;
    const std::uint64_t length = body_length(environment);
    attach_text_input(body, STDIN_FILENO);
    limit_input(body, length);
    attach_text_output(response, STDOUT_FILENO);
    attach_text_output(errors, STDERR_FILENO);
    const int status = handle({environment, body, response, errors});
    flush_output(errors);
    flush_output(response);
    // Waits until the response is flushed, because draining may block on a client that is still
    // sending; with length 0, descriptor 0 is not drained at all.
    if (length > 0) {
        discard_input(body, length);
    }
    return status;
}

}  // namespace

int run_web_program(request_handler handle) {
    // A web server that stops reading must not end the process mid-page.
    (void)std::signal(SIGPIPE, SIG_IGN);
    if (is_listening_socket(STDIN_FILENO)) {
        return serve_fastcgi(STDIN_FILENO, handle);
    }
    return run_cgi_request(handle);
}
