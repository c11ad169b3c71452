// The list page, for example at /cgi-bin/guestbook: the published entries and their feed.

#include "list_page.h"
#include "request_setup.h"
#include "store.h"
#include "web_glue.h"
#include "web_program.h"
#include "web_request.h"

namespace {

// Passes the request's variables on as they came and reads no body. Unreadable settings still
// produce a response, and the result is 0 either way.
int handle(const web_request& request) {
    const request_setup setup = prepare_request();
    if (!setup.settings_read) {
        send_response(request, "guestbook", settings_failure(setup.settings_error));
        return 0;
    }
    list_request list;
    list.method = find_variable(request.environment, "REQUEST_METHOD");
    list.query = find_variable(request.environment, "QUERY_STRING");
    // Both conditional headers go on unparsed, so nothing here has checked their form.
    list.if_none_match = find_variable(request.environment, "HTTP_IF_NONE_MATCH");
    list.if_modified_since = find_variable(request.environment, "HTTP_IF_MODIFIED_SINCE");
    list.server_name = find_variable(request.environment, "SERVER_NAME");
    send_response(request, "guestbook",
                  answer_list_page(list, setup.settings, setup.page, setup.entries, setup.opened));
    return 0;
}

}  // namespace

int main() {
    // Has to stay ahead of run_web_program, which is given handle and starts the work.
    survive_file_size_limit();
    return run_web_program(handle);
}
