#pragma once

// The guestbook's store: its entries, their moderation state and the counts
// that the abuse rules read. The programs see only these functions; which
// engine serves them is chosen by the database setting, so another engine
// plugs in behind them without touching the programs.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class entry_state { published, held, hidden };

// "published", "held", "hidden"; false for any other text.
std::string_view state_name(entry_state state);
bool parse_state(std::string_view text, entry_state& state);

struct guestbook_entry {
    std::int64_t id = 0;
    std::int64_t created = 0;  // seconds since the epoch, UTC
    std::string name;
    std::string email;
    std::string homepage;
    std::string town;
    std::string message;
    std::string network;  // the client's network, "192.0.2.0/24" or "2001:db8:1::/48"; never an address
    entry_state state = entry_state::published;
    // Which hold rule held the entry when it was stored, as the next step
    // named it ("too many links (3 > 2)"); empty when no rule held it, or
    // when it was stored before the reason was kept.
    std::string hold_reason;
    // Where an entry imported from another site came from, "wordpress:123"
    // or "disqus:4567": no two entries have the same one, so an import of
    // the same file again adds nothing. Empty for entries posted here.
    std::string source_id;
};

// Why an operation failed. Every failure but `invalid` means the database
// cannot serve now: a visitor gets 503 and is asked to come back.
enum class store_failure {
    none,
    unavailable,  // cannot be opened or reached
    busy,         // locked past the busy timeout, or a statement timed out
    full,         // disk or quota full
    read_only,    // the database or its folder cannot be written
    schema,       // newer than this program, or damaged
    invalid,      // the caller's data was refused (an import line, an unknown id)
};

struct store_status {
    store_failure failure = store_failure::none;
    std::string detail;  // for the operator: what failed and why, never a secret
    explicit operator bool() const { return failure == store_failure::none; }
};

struct store;  // one open database; a process keeps one

struct store_options {
    std::string database;  // the database setting: a PostgreSQL connection URI or SQLite's file path
    int busy_timeout_ms = 5000;
    bool operator==(const store_options&) const = default;
};

// Whether the database setting names a PostgreSQL server: a connection URI
// (postgresql:// or postgres://). Anything else is SQLite's file path.
bool names_postgresql(std::string_view database);

// Opens the database, creating it and bringing its schema up to date when
// needed (safe when several processes do so at once). Null on failure, with
// the reason in `status`.
store* open_store(const store_options& options, store_status& status);
void close_store(store* s);

// For a program that opens the store: a write past the process's
// file size limit then fails, and is reported as a full disk, instead of
// ending the process with SIGXFSZ.
void survive_file_size_limit();

// The abuse rules that must hold across processes, decided in the same
// transaction that stores the entry.
struct submission_rules {
    int per_short_window = 3;  // entries from one network ...
    std::int64_t short_window_seconds = 600;
    int per_day = 20;  // ... and in 86,400 seconds
    std::int64_t resubmission_seconds = 86400;
};

enum class submission_result {
    stored,        // a new entry, committed
    resubmitted,   // the same name and message from the same network within the window: the earlier entry
    rate_limited,  // nothing stored; retry_after says when the network may post again
    failed,        // nothing stored; see status
};

struct submission {
    submission_result result = submission_result::failed;
    std::int64_t id = 0;  // the new or the earlier entry
    entry_state state = entry_state::published;
    std::int64_t retry_after = 0;  // seconds, with rate_limited
    store_status status;
};

// Stores `candidate` (its id is ignored; its created time is "now") unless a
// rule refuses it. Returns only after the entry is committed.
submission submit_entry(store& s, const guestbook_entry& candidate, const submission_rules& rules);

// A page of entries in `state`, newest first: those with an id below
// `before` (0: from the newest), at most `limit`.
store_status list_entries(store& s, entry_state state, std::int64_t before, int limit,
                          std::vector<guestbook_entry>& page);

// The ids of the entries in `state` above `after`, oldest first, at most
// `limit`: what a "newer entries" link leads back to.
store_status list_newer_ids(store& s, entry_state state, std::int64_t after, int limit,
                            std::vector<std::int64_t>& ids);

// Runs `reads`, the reads that make one answer, as one read of the
// database where the engine can: with SQLite they see one state of the
// entries and take the file's read lock once for all of them; PostgreSQL
// runs each on its own. `reads` must not write.
store_status read_together(store& s, const std::function<store_status()>& reads);

// One entry by id; status `invalid` when there is none.
store_status find_entry(store& s, std::int64_t id, guestbook_entry& entry);

// Every change (an entry stored, moderated, deleted or imported) advances
// the serial; the time is when the newest change was made, in seconds.
struct change_mark {
    std::int64_t serial = 0;
    std::int64_t time = 0;
};
store_status newest_change(store& s, change_mark& mark);

// What one page of the guestbook shows, read from one state of the
// database: the change mark, at most `limit` entries in `state` below
// `before` (0: from the newest), newest first, and, when `newer_limit` is
// above 0 and `before` is not, the ids of at most that many entries in
// `state` from `before` up, oldest first.
struct page_read {
    change_mark mark;
    std::vector<guestbook_entry> entries;
    std::vector<std::int64_t> newer;
};
store_status read_page(store& s, entry_state state, std::int64_t before, int limit, int newer_limit,
                       page_read& page);

// Moderation. `changed` counts the entries that existed.
store_status set_state(store& s, const std::vector<std::int64_t>& ids, entry_state state, int& changed);
store_status delete_entries(store& s, const std::vector<std::int64_t>& ids, int& changed);
store_status erase_by_email(store& s, std::string_view email, int& changed);
store_status purge_held_before(store& s, std::int64_t created_before, int& changed);

// Every entry, oldest first, each handed to `each` as it is read.
store_status for_each_entry(store& s, const std::function<void(const guestbook_entry&)>& each);

// Adds an entry with its own id, time, network and state; one whose id, or
// source id, is already stored is left as it is (`added` false), so an
// import runs twice without adding anything. An entry with a source id may
// have id 0: it is then given the next id, as a posted entry is.
store_status import_entry(store& s, const guestbook_entry& entry, bool& added);

// The same for many entries in one transaction: all are added or, on a
// failure, none. `added` counts those not already stored.
store_status import_entries(store& s, const std::vector<guestbook_entry>& entries, int& added);

// A consistent copy of the whole database, taken while the site runs.
store_status backup_store(store& s, const std::string& destination);

// Whether the database can be read and written and its schema is current.
store_status check_store(store& s);
