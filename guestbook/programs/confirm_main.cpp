// The next step, at /cgi-bin/confirm: stores the entry the confirmation page posts.

#include "next_step.h"
#include "request_setup.h"
#include "store.h"
#include "web_glue.h"
#include "web_program.h"
#include "web_request.h"

namespace {

// Answers even when the settings cannot be read: the failure goes out as an ordinary response, and
// 0 is returned just as on success.
int handle(const web_request& request) {
    const request_setup setup = prepare_request();
    if (!setup.settings_read) {
        send_response(request, "confirm", settings_failure(setup.settings_error));
        return 0;
    }
    next_step_request next;
    next.method = find_variable(request.environment, "REQUEST_METHOD");
    next.content_type = find_variable(request.environment, "CONTENT_TYPE");
    next.content_length = find_variable(request.environment, "CONTENT_LENGTH");
    next.remote_addr = find_variable(request.environment, "REMOTE_ADDR");
    next.forwarded_for = find_variable(request.environment, "HTTP_X_FORWARDED_FOR");
    next.script_name = find_variable(request.environment, "SCRIPT_NAME");
    // Nothing is read from the body here; answer_next_step gets a callback to read it with. The
    // callback holds request by reference, so it must not be kept after handle returns.
    next.read_body = [&request](std::size_t length, std::string& body) {
        return read_exact_body(request.body, length, body);
    };
    send_response(request, "confirm",
                  answer_next_step(next, setup.settings, setup.page.parts, setup.entries, setup.opened));
    return 0;
}

}  // namespace

int main() {
    // Comes first so that it is in force before handle stores anything.
    survive_file_size_limit();
    return run_web_program(handle);
}
