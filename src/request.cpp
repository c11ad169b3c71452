#include "request.h"

#include <csignal>
#include <cstdlib>

#include "ascii_case.h"
#include "fastcgi.h"
#include "form_decode.h"
#include "page_output.h"
#include "text_stream.h"

namespace {

// POST, ignoring the case of ASCII letters only.
bool is_post(std::string_view method) {
    return method.size() == 4 && starts_with_ignoring_case(method, "post");
}

// CONTENT_LENGTH as a signed 32-bit number: leading white space, one optional
// sign, then decimal digits with 32-bit wrap-around; anything else ends it.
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
    return static_cast<std::int32_t>(negative ? 0u - value : value);
}

}  // namespace

void send_error_page(const request_failure& failure) {
    write_text("Content-type: text/html\n");
    write_text(failure.status_lines);
    write_text(
        "\n<html>\n<head>\n<title>Error</title>\n</head>\n<body>\n<h1>Error</h1>\n<hr>\n<p>\n"
        "An error occurred in the quillnote program.\n"
        "The specific error message is shown below:\n<p>\n<pre>");
    write_text(failure.message);
    write_text("</pre>\n<p><p>\n<hr>\n</body>\n</html>\n");
}

int run_request(const char* method, const char* length) {
    if (method == nullptr || !is_post(method)) {
        send_error_page(method_not_post);
    } else if (length == nullptr) {
        send_error_page(length_missing);
    } else if (!open_config_file()) {
        send_error_page(config_unopened);
    } else if (!open_template_file()) {
        send_error_page(template_unopened);
    } else {
        form_entry* entries = decode_form_body(content_length_value(length));
        write_confirmation_page(entries, *template_file);
        release_form_body(entries);
    }
    const int status = template_file != nullptr && close_text_input(*template_file) == 0 ? 0 : -1;
    template_file = nullptr;
    close_config_file();
    return status;
}

int main() {
    // A web server that stops reading must not end the process mid-page.
    (void)std::signal(SIGPIPE, SIG_IGN);
    if (is_listening_socket(STDIN_FILENO)) {
        return serve_fastcgi(STDIN_FILENO);
    }
    const int status = run_request(std::getenv("REQUEST_METHOD"), std::getenv("CONTENT_LENGTH"));
    flush_output();
    // Only now that the response is complete: the server may be blocked
    // writing the body, and throws the response away if the body is refused.
    if (const char* length = std::getenv("CONTENT_LENGTH")) {
        drain_form_body(content_length_value(length));
    }
    return status;
}
