/*
 * Puts one set of functions in front of whichever database engine the setting selects. Opening a
 * store picks the engine, and the calls that take the open store then go through the function
 * table it carries. Arguments are checked here, before the engine sees them, and pages, id lists
 * and counters are reset first, so a refused call leaves no stale results behind. The store must
 * be opened first, and must not be used once it has been closed.
 */
#include "store.h"

#include <algorithm>
#include <array>
#include <csignal>

#include "store_engine.h"

namespace {

// Indexed by the numeric value of entry_state, in both directions, so the order must match the
// enum: held is 1 and gives "held". A new state needs its name added at the same position.
constexpr std::array<std::string_view, 3> state_names = {"published", "held", "hidden"};

store_status refused(std::string detail) {
    return {store_failure::invalid, std::move(detail)};
}

}  // namespace

// A value outside the enum makes at() throw std::out_of_range instead of reading past the array.
std::string_view state_name(entry_state state) {
    return state_names.at(static_cast<std::size_t>(state));
}

// The match is exact and case-sensitive; on false, `state` keeps the value it had.
bool parse_state(std::string_view text, entry_state& state) {
    for (std::size_t i = 0; i < state_names.size(); ++i) {
        if (text == state_names[i]) {
            state = static_cast<entry_state>(i);
            return true;
        }
    }
    return false;
}

bool names_postgresql(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

void survive_file_size_limit() {
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

store* open_store(const store_options& options, store_status& status) {
    if (options.database.empty()) {
        status = {store_failure::unavailable, "no database is set"};
        return nullptr;
    }
    return names_postgresql(options.database) ? open_postgres_store(options, status)
                                              : open_sqlite_store(options, status);
}

void close_store(store* s) {
    if (s != nullptr) {
        // The engine's close is handed the store itself, so it has to run before the delete.
        s->engine->close(*s);
        delete s;
    }
}

submission submit_entry(store& s, const guestbook_entry& candidate, const submission_rules& rules) {
    return s.engine->submit(s, candidate, rules);
}

store_status list_entries(store& s, entry_state state, std::int64_t before, int limit,
                          std::vector<guestbook_entry>& page) {
    page.clear();
    if (limit <= 0 || before < 0) {
        return refused("a page needs a positive size and an id of 0 or more");
    }
    return s.engine->list(s, state, before, limit, page);
}

store_status list_newer_ids(store& s, entry_state state, std::int64_t after, int limit,
                            std::vector<std::int64_t>& ids) {
    ids.clear();
    if (limit <= 0) {
        return refused("a page needs a positive size");
    }
    return s.engine->newer_ids(s, state, after, limit, ids);
}

store_status read_together(store& s, const std::function<store_status()>& reads) {
    return s.engine->read_together(s, reads);
}

store_status find_entry(store& s, std::int64_t id, guestbook_entry& entry) {
    return s.engine->find(s, id, entry);
}

store_status newest_change(store& s, change_mark& mark) {
    return s.engine->newest_change(s, mark);
}

store_status read_page(store& s, entry_state state, std::int64_t before, int limit, int newer_limit,
                       page_read& page) {
    page = {};
    if (limit <= 0 || before < 0 || newer_limit < 0) {
        return refused("a page needs a positive size and an id of 0 or more");
    }
    if (before == 0) {
        newer_limit = 0;  // nothing is newer than the newest page
    }
    if (s.engine->read_page != nullptr) {
        return s.engine->read_page(s, state, before, limit, newer_limit, page);
    }
    // The mark is read before the entries. Where the reads run separately, a change that lands
    // between them leaves the page with an older mark, not one that claims more than the entries
    // show. The first failure skips the remaining reads, so `page` may then be partly filled.
    return read_together(s, [&] {
        store_status status = newest_change(s, page.mark);
        if (status) {
            status = list_entries(s, state, before, limit, page.entries);
        }
        if (status && newer_limit > 0) {
            // list_newer_ids takes ids strictly above its bound, so one is subtracted to include
            // `before` itself: 50 becomes 49, and id 50 can be returned. `before` is at least 1
            // here, since 0 has set newer_limit to 0.
            status = list_newer_ids(s, state, before - 1, newer_limit, page.newer);
        }
        return status;
    });
}

store_status set_state(store& s, const std::vector<std::int64_t>& ids, entry_state state, int& changed) {
    changed = 0;
    // An empty list succeeds with `changed` at 0 and does not reach the engine.
    return ids.empty() ? store_status{} : s.engine->set_state(s, ids, state, changed);
}

store_status delete_entries(store& s, const std::vector<std::int64_t>& ids, int& changed) {
    changed = 0;
    return ids.empty() ? store_status{} : s.engine->remove(s, ids, changed);
}

store_status erase_by_email(store& s, std::string_view email, int& changed) {
    changed = 0;
    // An empty address would match every entry given without one.
    if (email.empty()) {
        return refused("no e-mail address given");
    }
    return s.engine->erase_by_email(s, email, changed);
}

store_status purge_held_before(store& s, std::int64_t created_before, int& changed) {
    changed = 0;
    return s.engine->purge_held_before(s, created_before, changed);
}

store_status for_each_entry(store& s, const std::function<void(const guestbook_entry&)>& each) {
    return s.engine->for_each(s, each);
}

store_status import_entries(store& s, const std::vector<guestbook_entry>& entries, int& added) {
    added = 0;
    // Id 0 passes only with a source id: 0 with "wordpress:123" is accepted, 0 without one is
    // refused, and so is -5 in either case. One bad entry refuses the whole batch before the
    // engine is called.
    const auto unnumbered = std::find_if(entries.begin(), entries.end(), [](const guestbook_entry& e) {
        return e.id < 0 || (e.id == 0 && e.source_id.empty());
    });
    if (unnumbered != entries.end()) {
        return refused("entry id " + std::to_string(unnumbered->id) + " is not positive");
    }
    return entries.empty() ? store_status{} : s.engine->import(s, entries, added);
}

store_status import_entry(store& s, const guestbook_entry& entry, bool& added) {
    int count = 0;
    store_status status = import_entries(s, {entry}, count);
    // False both for an entry already stored and for a failure; the returned status tells them
    // apart.
    added = count > 0;
    return status;
}

store_status backup_store(store& s, const std::string& destination) {
    return s.engine->backup(s, destination);
}

store_status check_store(store& s) {
    return s.engine->check(s);
}
