/*
 * Answers one form post, checking method, length, configuration and template in that order; the
 * first failure picks the error page. The body is read only once all four pass. The file streams
 * are shared between requests, so each run closes what it opened.
 */
#include "request.h"

#include "ascii_case.h"
#include "form_decode.h"
#include "page_output.h"
#include "text_stream.h"
#include "web_program.h"

namespace {

// POST, ignoring the case of ASCII letters only.
bool is_post(std::string_view method) {
    // The size test makes the prefix match a whole one: "Post" passes, "POSTS" does not.
    return method.size() == 4 && starts_with_ignoring_case(method, "post");
}

}  // namespace

void send_error_page(text_output& response, const request_failure& failure) {
    write_text(response, "Content-type: text/html\n");
    write_text(response, failure.status_lines);
    // The status lines end in a newline, so this leading one makes the blank line that ends the
    // headers.
    write_text(response,
               "\n<html>\n<head>\n<title>Error</title>\n</head>\n<body>\n<h1>Error</h1>\n<hr>\n<p>\n"
               "An error occurred in the quillnote program.\n"
               "The specific error message is shown below:\n<p>\n<pre>");
    write_text(response, failure.message);
    write_text(response, "</pre>\n<p><p>\n<hr>\n</body>\n</html>\n");
}

int run_request(const char* method, const char* length, text_input& body, text_output& response) {
    site_files files;
    if (method == nullptr || !is_post(method)) {
        send_error_page(response, method_not_post);
    } else if (length == nullptr) {
        send_error_page(response, length_missing);
    } else if (!open_config_file(files)) {
        send_error_page(response, config_unopened);
    } else if (!open_template_file(files)) {
        send_error_page(response, template_unopened);
    } else {
        form_entry* entries = decode_form_body(body, content_length_value(length));
        write_confirmation_page(response, entries, *files.template_file);
        // Must follow the page, whose values point into the body buffer. A body of "&" gives null
        // entries but still a buffer to free.
        release_form_body(entries);
    }
    // Any failed check leaves template_file null, so every error page returns -1.
    const int status = files.template_file != nullptr && close_text_input(*files.template_file) == 0 ? 0 : -1;
    close_config_file(files);
    return status;
}

int handle_entry_request(const web_request& request) {
    return run_request(find_variable(request.environment, "REQUEST_METHOD"),
                       find_variable(request.environment, "CONTENT_LENGTH"), request.body, request.response);
}

int main() {
    return run_web_program(handle_entry_request);
}
