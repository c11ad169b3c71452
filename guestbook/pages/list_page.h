#pragma once

// The list page: published entries, newest first, a page at a time
// (?before=ID), the short page a held entry leads to (?review), and an Atom
// feed of the latest entries (?feed=atom).

#include <string>

#include "settings.h"
#include "site_template.h"
#include "store.h"
#include "web_response.h"

// The request's CGI variables, null when absent.
struct list_request {
    const char* method = nullptr;
    const char* query = nullptr;              // QUERY_STRING
    const char* if_none_match = nullptr;      // HTTP_IF_NONE_MATCH
    const char* if_modified_since = nullptr;  // HTTP_IF_MODIFIED_SINCE
    const char* server_name = nullptr;        // SERVER_NAME, the authority of the feed's ids
};

// The whole response; a template that cannot be used gets 500. `entries` is the open store, or null when it
// could not be opened, with the reason in `opened`.
web_response answer_list_page(const list_request& request, const guestbook_settings& settings,
                              const loaded_template& page, store* entries, const store_status& opened);
