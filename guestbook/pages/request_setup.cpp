/*
 * Gathers what a request needs before it can be answered: settings, template and store. Settings
 * and template are loaded on each call, while the store stays open in a variable shared by all
 * calls and is reopened when its options change. When the settings cannot be read, the caller gets
 * no store and answers with settings_failure.
 */
#include "request_setup.h"

namespace {

struct kept_store {
    store* entries = nullptr;
    store_options options;
};

// No lock guards this, so calls to prepare_request must not overlap.
kept_store kept;

store* kept_open_store(const guestbook_settings& settings, store_status& status) {
    const store_options options = store_options_of(settings);
    if (kept.entries != nullptr && kept.options == options) {
        return kept.entries;
    }
    // Closing the old store invalidates the pointers handed out by earlier calls; use a setup's
    // `entries` only until the next prepare_request.
    if (kept.entries != nullptr) {
        close_store(kept.entries);
        kept.entries = nullptr;
    }
    kept.options = options;
    // A failed open leaves null here, which makes the next request try again even with unchanged
    // options.
    kept.entries = open_store(kept.options, status);
    return kept.entries;
}

}  // namespace

request_setup prepare_request() {
    request_setup setup;
    setup.settings_read = read_settings(settings_path(), setup.settings, setup.settings_error);
    if (!setup.settings_read) {
        setup.page.parts = built_in_template();
        return setup;
    }
    setup.page = load_template_setting(setup.settings.site_template);
    setup.entries = kept_open_store(setup.settings, setup.opened);
    return setup;
}

web_response settings_failure(const std::string& error) {
    web_response response =
        html_response(500, headed_page(built_in_template(), "The guestbook is not set up",
                                       "<p>The guestbook's configuration cannot be read.</p>\n"));
    response.log_line = error;
    return response;
}
