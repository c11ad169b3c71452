#pragma once

// What every request of a web program starts from: the configuration, read
// afresh so that an edit is seen by the next request, the site's template,
// and the store, opened once and kept for the life of the process.

#include <string>

#include "settings.h"
#include "site_template.h"
#include "store.h"
#include "web_response.h"

struct request_setup {
    bool settings_read = false;
    std::string settings_error;  // when settings_read is false
    guestbook_settings settings;
    loaded_template page;
    store* entries = nullptr;  // null when it cannot be opened, with the reason in `opened`
    store_status opened;
};

// Reads the file at settings_path(). The store is opened again only when it
// could not be opened before or the database setting has changed.
request_setup prepare_request();

// The 500 page for a configuration that cannot be read; `error` goes to the log.
web_response settings_failure(const std::string& error);
