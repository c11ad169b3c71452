#pragma once

// The next step, which answers the confirmation page's "Update": it checks
// the posted entry, applies the abuse rules and stores it.

#include <cstddef>
#include <functional>
#include <string>

#include "settings.h"
#include "site_template.h"
#include "store.h"
#include "web_response.h"

// The request's CGI variables (null when absent) and its body.
struct next_step_request {
    const char* method = nullptr;
    const char* content_type = nullptr;
    const char* content_length = nullptr;
    const char* remote_addr = nullptr;
    const char* forwarded_for = nullptr;  // HTTP_X_FORWARDED_FOR
    const char* script_name = nullptr;    // where the page that offers a way back posts again
    // Reads exactly `length` bytes of the body into `body`; false when fewer
    // arrive. Called at most once, and only for a body the framing accepts.
    std::function<bool(std::size_t length, std::string& body)> read_body;
};

inline constexpr std::size_t largest_body = 65536;

// The whole response. `entries` is the open store, or null when it could not
// be opened, with the reason in `opened`; it is needed only for an entry
// that passes every check.
web_response answer_next_step(const next_step_request& request, const guestbook_settings& settings,
                              const site_template& page, store* entries, const store_status& opened);
