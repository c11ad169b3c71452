#pragma once

// The guestbook's one configuration file, read by the next step, the list
// page and the operator's tool: `key = value` lines, "#" starts a comment
// line, blank lines are skipped. Every key has a default but `database`.

#include <cstdint>
#include <string>
#include <vector>

#include "store.h"

// Where the file is looked for: the QUILLNOTE_CONFIG variable of the
// environment (set by the web server's configuration, never by a visitor),
// else this path.
inline constexpr const char* default_settings_path = "/etc/quillnote/quillnote.conf";

struct guestbook_settings {
    std::string database;                         // database: SQLite file path or PostgreSQL URI (required)
    std::string list_url = "/cgi-bin/guestbook";  // list_url: where the list page is served
    std::string site_template;                    // site_template: header and footer of every page
    int page_size = 20;                           // page_size: 1 to 1000
    int feed_size = 20;                           // feed_size: entries in the Atom feed, 1 to 1000
    bool hold_all = false;                        // moderation: publish (default) or hold
    int max_links = 2;                            // max_links: more links than this hold a message
    int entries_per_10_minutes = 3;               // entries_per_10_minutes: from one network
    int entries_per_day = 20;                     // entries_per_day: from one network
    std::vector<std::string> blocked_words;       // blocked_words: comma-separated; lines add up
    std::vector<std::string> trusted_proxies;  // trusted_proxies: addresses whose X-Forwarded-For is believed
    int busy_timeout_ms = 5000;                // busy_timeout_ms: how long to wait for a lock
    int retry_after_seconds = 30;              // retry_after: what a 503 asks the client to wait
};

// Reads the file at `path`. False on a missing or unreadable file, an
// unknown key, a malformed line or value, or a missing `database`, with a
// message naming the file, the line and the problem in `error`.
bool read_settings(const std::string& path, guestbook_settings& settings, std::string& error);

// The store's options as the settings give them: every program opens its
// database with these.
store_options store_options_of(const guestbook_settings& settings);

// The path to read: QUILLNOTE_CONFIG when set and not empty, else the default.
std::string settings_path();
