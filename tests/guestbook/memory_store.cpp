// The store's interface served from memory, with the same rules as a
// database engine: the web programs' tests see what was stored, and whether
// anything was, without a database file.

#include "memory_store.h"

#include <algorithm>
#include <ctime>
#include <map>

// Keeps entries in a map ordered by id, so listing pages and finding newer ids are walks along the
// map. A store starts empty when opened, belongs to the caller until close_store deletes it, and
// takes its entries with it. Writes take ids from next_id and move the change mark, which
// newest_change reports. Opening, submitting, both listings and newest_change first consult a
// forced failure that lives outside any store.
struct store {
    std::map<std::int64_t, guestbook_entry> entries;
    std::int64_t next_id = 1;
    change_mark mark;
};

namespace {

// Shared by all stores in the process and kept until it is set back to none, so a test that sets
// it affects whatever runs after it.
store_failure forced_failure = store_failure::none;

store_status failed() {
    return {forced_failure, "the test made the store fail"};
}

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The serial tells apart two changes made within the same second, which the time alone could not.
void changed(store& s) {
    ++s.mark.serial;
    s.mark.time = now();
}

}  // namespace

void make_memory_store_fail(store_failure failure) {
    forced_failure = failure;
}

std::string_view state_name(entry_state state) {
    switch (state) {
        case entry_state::published:
            return "published";
        case entry_state::held:
            return "held";
        case entry_state::hidden:
            return "hidden";
    }
    return "";
}

// Compares against state_name, so the two directions cannot drift apart. The match is exact and
// case-sensitive, and state keeps its old value when the text is unknown.
bool parse_state(std::string_view text, entry_state& state) {
    for (const entry_state candidate : {entry_state::published, entry_state::held, entry_state::hidden}) {
        if (text == state_name(candidate)) {
            state = candidate;
            return true;
        }
    }
    return false;
}

store* open_store(const store_options&, store_status& status) {
    if (forced_failure != store_failure::none) {
        status = failed();
        return nullptr;
    }
    status = {};
    return new store;
}

void close_store(store* s) {
    delete s;
}

// One pass finds a resubmission and counts the network's recent entries. A resubmission returns at
// once, before any limit is applied, so sending the same entry twice is answered with the first
// one's id even when the network is at its limit.
submission submit_entry(store& s, const guestbook_entry& candidate, const submission_rules& rules) {
    submission result;
    if (forced_failure != store_failure::none) {
        result.status = failed();
        return result;
    }
    const std::int64_t time = now();
    int in_short_window = 0;
    int in_day = 0;
    std::int64_t oldest_short = time;
    std::int64_t oldest_day = time;
    for (const auto& [id, entry] : s.entries) {
        if (entry.network != candidate.network) {
            continue;
        }
        // The e-mail, homepage and town are not compared, so a repeat that differs only there
        // still counts as the same entry.
        if (entry.name == candidate.name && entry.message == candidate.message &&
            time - entry.created < rules.resubmission_seconds) {
            result.result = submission_result::resubmitted;
            result.id = id;
            result.state = entry.state;
            return result;
        }
        if (time - entry.created < rules.short_window_seconds) {
            ++in_short_window;
            oldest_short = std::min(oldest_short, entry.created);
        }
        if (time - entry.created < 86400) {
            ++in_day;
            oldest_day = std::min(oldest_day, entry.created);
        }
    }
    if (in_short_window >= rules.per_short_window || in_day >= rules.per_day) {
        result.result = submission_result::rate_limited;
        // The wait lasts until the oldest counted entry leaves its window: with a 600-second
        // window and an oldest entry 100 seconds old, it is 500. The day limit wins when both are
        // reached.
        result.retry_after = in_day >= rules.per_day ? oldest_day + 86400 - time
                                                     : oldest_short + rules.short_window_seconds - time;
        return result;
    }
    // The id and time are replaced, but the state stays as the caller chose it.
    guestbook_entry stored = candidate;
    stored.id = s.next_id++;
    stored.created = time;
    s.entries[stored.id] = stored;
    changed(s);
    result.result = submission_result::stored;
    result.id = stored.id;
    result.state = stored.state;
    return result;
}

store_status list_entries(store& s, entry_state state, std::int64_t before, int limit,
                          std::vector<guestbook_entry>& page) {
    page.clear();
    if (forced_failure != store_failure::none) {
        return failed();
    }
    // Newest first, and before is exclusive: with ids 1 to 5 in one state and a limit of 2, before
    // 0 gives 5 and 4, then before 4 gives 3 and 2.
    for (auto it = s.entries.rbegin(); it != s.entries.rend() && static_cast<int>(page.size()) < limit;
         ++it) {
        if ((before == 0 || it->first < before) && it->second.state == state) {
            page.push_back(it->second);
        }
    }
    return {};
}

store_status list_newer_ids(store& s, entry_state state, std::int64_t after, int limit,
                            std::vector<std::int64_t>& ids) {
    ids.clear();
    if (forced_failure != store_failure::none) {
        return failed();
    }
    // Starts strictly above after and goes upwards; entries in other states do not use up the
    // limit.
    for (auto it = s.entries.upper_bound(after);
         it != s.entries.end() && static_cast<int>(ids.size()) < limit; ++it) {
        if (it->second.state == state) {
            ids.push_back(it->first);
        }
    }
    return {};
}

store_status find_entry(store& s, std::int64_t id, guestbook_entry& entry) {
    const auto it = s.entries.find(id);
    if (it == s.entries.end()) {
        return {store_failure::invalid, "no entry " + std::to_string(id)};
    }
    entry = it->second;
    return {};
}

store_status newest_change(store& s, change_mark& mark) {
    if (forced_failure != store_failure::none) {
        return failed();
    }
    mark = s.mark;
    return {};
}

store_status set_state(store& s, const std::vector<std::int64_t>& ids, entry_state state,
                       int& changed_count) {
    changed_count = 0;
    for (const std::int64_t id : ids) {
        if (const auto it = s.entries.find(id); it != s.entries.end()) {
            it->second.state = state;
            // Counts matched ids, including entries already in that state; unknown ids are
            // skipped.
            ++changed_count;
        }
    }
    changed(s);
    return {};
}

store_status delete_entries(store& s, const std::vector<std::int64_t>& ids, int& changed_count) {
    changed_count = 0;
    for (const std::int64_t id : ids) {
        // Erasing yields 0 or 1, so an id listed twice counts once.
        changed_count += static_cast<int>(s.entries.erase(id));
    }
    changed(s);
    return {};
}

store_status import_entry(store& s, const guestbook_entry& entry, bool& added) {
    added = s.entries.emplace(entry.id, entry).second;
    // Keeps later submissions clear of imported ids: importing id 7 into an empty store makes the
    // next one 8. An entry whose id is already present is left as it was.
    s.next_id = std::max(s.next_id, entry.id + 1);
    if (added) {
        changed(s);
    }
    return {};
}

// Visits in ascending id. The callback must not erase the entry it is given, since the loop still
// stands on it.
store_status for_each_entry(store& s, const std::function<void(const guestbook_entry&)>& each) {
    for (const auto& [id, entry] : s.entries) {
        each(entry);
    }
    return {};
}
