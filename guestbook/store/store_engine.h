#pragma once

// What an engine provides behind the store's functions. store.cpp picks the
// engine from the database setting and forwards every call to its table; an
// engine keeps its own connection state behind `connection`.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

struct store_engine {
    void (*close)(store& s);
    submission (*submit)(store& s, const guestbook_entry& candidate, const submission_rules& rules);
    store_status (*list)(store& s, entry_state state, std::int64_t before, int limit,
                         std::vector<guestbook_entry>& page);
    store_status (*newer_ids)(store& s, entry_state state, std::int64_t after, int limit,
                              std::vector<std::int64_t>& ids);
    store_status (*find)(store& s, std::int64_t id, guestbook_entry& entry);
    store_status (*newest_change)(store& s, change_mark& mark);
    store_status (*set_state)(store& s, const std::vector<std::int64_t>& ids, entry_state state,
                              int& changed);
    store_status (*remove)(store& s, const std::vector<std::int64_t>& ids, int& changed);
    store_status (*erase_by_email)(store& s, std::string_view email, int& changed);
    store_status (*purge_held_before)(store& s, std::int64_t created_before, int& changed);
    store_status (*for_each)(store& s, const std::function<void(const guestbook_entry&)>& each);
    store_status (*import)(store& s, const std::vector<guestbook_entry>& entries, int& added);
    store_status (*backup)(store& s, const std::string& destination);
    store_status (*check)(store& s);
    store_status (*read_together)(store& s, const std::function<store_status()>& reads);
    // Null where read_together of the single reads does as well.
    store_status (*read_page)(store& s, entry_state state, std::int64_t before, int limit, int newer_limit,
                              page_read& page);
};

struct store {
    const store_engine* engine = nullptr;
    void* connection = nullptr;
};

// The SQLite engine (sqlite_store.cpp): `database` is a file path.
store* open_sqlite_store(const store_options& options, store_status& status);

// The PostgreSQL engine (postgres_store.cpp): `database` is a connection URI
// that carries no password.
store* open_postgres_store(const store_options& options, store_status& status);
