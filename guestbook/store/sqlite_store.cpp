// The SQLite engine: one database file in WAL mode, every write in
// BEGIN IMMEDIATE, prepared statements kept for the connection's life.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>

#include "store_engine.h"

namespace {

// Each step takes the schema from the version before it to its own number
// (its index + 1), recorded in PRAGMA user_version.
constexpr const char* migrations[] = {
    R"(CREATE TABLE entries (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           created INTEGER NOT NULL,
           name TEXT NOT NULL,
           email TEXT NOT NULL,
           homepage TEXT NOT NULL,
           town TEXT NOT NULL,
           message TEXT NOT NULL,
           network TEXT NOT NULL,
           state TEXT NOT NULL CHECK (state IN ('published', 'held', 'hidden'))
       ) STRICT;
       CREATE INDEX entries_by_state ON entries (state, id);
       CREATE INDEX entries_by_network ON entries (network, created);
       CREATE INDEX entries_by_email ON entries (email COLLATE NOCASE);
       CREATE TABLE changes (
           only_row INTEGER PRIMARY KEY CHECK (only_row = 1),
           serial INTEGER NOT NULL,
           time INTEGER NOT NULL
       ) STRICT;
       INSERT INTO changes VALUES (1, 0, 0);)",
    // Why the hold rules held an entry; entries stored before say nothing.
    R"(ALTER TABLE entries ADD COLUMN hold_reason TEXT NOT NULL DEFAULT '';)",
    // Where an entry imported from another site came from; unique, so that
    // the same file imported again adds nothing.
    R"(ALTER TABLE entries ADD COLUMN source_id TEXT NOT NULL DEFAULT '';
       CREATE UNIQUE INDEX entries_by_source ON entries (source_id) WHERE source_id <> '';)",
};
constexpr int schema_version = static_cast<int>(std::size(migrations));

// Which file a path names: its device and inode.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

file_identity identity_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    return {status.st_dev, status.st_ino, true};
}

bool same_file(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

struct sqlite_connection {
    store_options options;
    sqlite3* db = nullptr;  // null after a failure that needs a new connection
    std::unordered_map<std::string_view, sqlite3_stmt*> statements;
    // The files that the connection has open, as their paths named them
    // when it opened them: the database, its -wal and its -shm.
    file_identity database_file;
    file_identity wal_file;
    file_identity shm_file;
};

sqlite_connection& connection_of(store& s) {
    return *static_cast<sqlite_connection*>(s.connection);
}

// Resets the statement when the step that uses it is over, so that it holds
// no read transaction open and keeps no pointer to the caller's data.
struct statement_use {
    sqlite3_stmt* statement = nullptr;
    statement_use() = default;
    statement_use(const statement_use&) = delete;
    statement_use& operator=(const statement_use&) = delete;
    ~statement_use() {
        if (statement != nullptr) {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    }
};

void disconnect(sqlite_connection& c) {
    for (auto& [sql, statement] : c.statements) {
        sqlite3_finalize(statement);
    }
    c.statements.clear();
    sqlite3_close_v2(c.db);
    c.db = nullptr;
    c.database_file = c.wal_file = c.shm_file = {};
}

// SQLite does not always keep the errno of a failed write; a write that
// fails where the disk or the process's file size limit leaves no room is
// taken for a full disk.
bool no_room(const std::string& database) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return true;
    }
    struct statvfs space {};
    const std::string folder = std::filesystem::absolute(database).parent_path().string();
    return statvfs(folder.c_str(), &space) == 0 && space.f_bavail == 0;
}

store_failure failure_of(int code, int system_error, const std::string& database) {
    const bool no_space = system_error == ENOSPC || system_error == EFBIG || system_error == EDQUOT;
    const bool not_writable = system_error == EACCES || system_error == EPERM || system_error == EROFS;
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return store_failure::busy;
        case SQLITE_FULL:
            return store_failure::full;
        case SQLITE_READONLY:
            return store_failure::read_only;
        case SQLITE_CANTOPEN:
            return not_writable ? store_failure::read_only : store_failure::unavailable;
        case SQLITE_IOERR:
            if (no_space || (system_error == 0 && code == SQLITE_IOERR_WRITE && no_room(database))) {
                return store_failure::full;
            }
            return not_writable ? store_failure::read_only : store_failure::unavailable;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_ERROR:  // our own statements fail only on a database that is not ours
            return store_failure::schema;
        case SQLITE_CONSTRAINT:
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
            return store_failure::invalid;
        default:
            return store_failure::unavailable;
    }
}

store_status failure_status(const sqlite_connection& c, int code, std::string_view what) {
    const int system_error = c.db != nullptr ? sqlite3_system_errno(c.db) : 0;
    std::string detail = c.options.database + ": " + std::string(what) + ": ";
    detail += c.db != nullptr ? sqlite3_errmsg(c.db) : sqlite3_errstr(code);
    if (system_error != 0) {
        detail += std::string(" (") + std::strerror(system_error) + ")";
    }
    return {failure_of(code, system_error, c.options.database), std::move(detail)};
}

// Ends a failed step: rolls back what it began and, when the cause may be
// gone by the next call only for a new connection (a file made writable, a
// folder created), drops the connection so that the next call opens anew.
store_status fail(sqlite_connection& c, int code, std::string_view what) {
    store_status status = failure_status(c, code, what);
    if (c.db != nullptr && sqlite3_get_autocommit(c.db) == 0) {
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    const store_failure f = status.failure;
    if (f == store_failure::read_only || f == store_failure::unavailable || f == store_failure::schema) {
        disconnect(c);
    }
    return status;
}

int prepare(sqlite_connection& c, std::string_view sql, statement_use& use) {
    auto found = c.statements.find(sql);
    if (found == c.statements.end()) {
        sqlite3_stmt* statement = nullptr;
        const int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (rc != SQLITE_OK) {
            return rc;
        }
        found = c.statements.emplace(sql, statement).first;
    }
    use.statement = found->second;
    return SQLITE_OK;
}

void bind_value(sqlite3_stmt* statement, int index, std::int64_t value) {
    sqlite3_bind_int64(statement, index, value);
}

// The text is read while the statement runs, before statement_use resets it.
void bind_value(sqlite3_stmt* statement, int index, std::string_view value) {
    sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(statement, column));
}

// Prepares `sql` into `use` and binds `values` to its parameters ?1, ?2, ...
// in their order.
template <typename... Values>
int prepare_bound(sqlite_connection& c, std::string_view sql, statement_use& use, const Values&... values) {
    const int rc = prepare(c, sql, use);
    if (rc == SQLITE_OK) {
        int index = 0;
        (bind_value(use.statement, ++index, values), ...);
    }
    return rc;
}

// Runs a statement that returns no rows (or whose rows do not matter).
template <typename... Values>
int run(sqlite_connection& c, std::string_view sql, const Values&... values) {
    statement_use use;
    int rc = prepare_bound(c, sql, use, values...);
    if (rc != SQLITE_OK) {
        return rc;
    }
    while ((rc = sqlite3_step(use.statement)) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Runs a statement that returns one integer; `value` is left as it is when
// there is no row.
template <typename... Values>
int query_integer(sqlite_connection& c, std::int64_t& value, std::string_view sql, const Values&... values) {
    statement_use use;
    int rc = prepare_bound(c, sql, use, values...);
    if (rc != SQLITE_OK) {
        return rc;
    }
    rc = sqlite3_step(use.statement);
    if (rc == SQLITE_ROW) {
        value = sqlite3_column_int64(use.statement, 0);
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

int read_schema_version(sqlite_connection& c, std::int64_t& version) {
    version = 0;
    return query_integer(c, version, "PRAGMA user_version");
}

// Brings the schema up to date. The version is read again once the write
// lock is held: another process may have migrated in the meantime.
int migrate(sqlite_connection& c, std::string& problem) {
    std::int64_t version = 0;
    int rc = read_schema_version(c, version);
    if (rc == SQLITE_OK && version < schema_version) {
        rc = run(c, "BEGIN IMMEDIATE");
        if (rc == SQLITE_OK) {
            rc = read_schema_version(c, version);
        }
        for (auto step = version; rc == SQLITE_OK && step < schema_version; ++step) {
            rc = sqlite3_exec(c.db, migrations[step], nullptr, nullptr, nullptr);
        }
        if (rc == SQLITE_OK && version < schema_version) {
            const std::string set_version = "PRAGMA user_version = " + std::to_string(schema_version);
            rc = sqlite3_exec(c.db, set_version.c_str(), nullptr, nullptr, nullptr);
        }
        if (rc == SQLITE_OK) {
            rc = run(c, "COMMIT");
        }
    }
    if (rc == SQLITE_OK && version > schema_version) {
        problem = "schema version " + std::to_string(version) + " is newer than this program's " +
                  std::to_string(schema_version);
    }
    return rc;
}

// Leaving the rollback journal needs the lock to itself, and SQLite does not
// wait for it there (a reader waiting to write could deadlock), so several
// processes opening a new database at once take turns here.
int switch_to_wal(sqlite_connection& c) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(c.options.busy_timeout_ms);
    for (;;) {
        const int rc = sqlite3_exec(c.db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            return rc;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// SQLite gives the files it creates beside the database the database's own
// mode, so a connection opened while the database is read-only would leave
// a read-only -shm behind that outlives the fault. Such a database is not
// opened at all.
bool refuse_unwritable(const std::string& database, store_status& status) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = database + suffix;
        if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
            status = {store_failure::read_only, path + ": not writable: " + std::strerror(errno)};
            return true;
        }
    }
    return false;
}

bool connect(sqlite_connection& c, store_status& status) {
    if (refuse_unwritable(c.options.database, status)) {
        return false;
    }
    const int rc_open =
        sqlite3_open_v2(c.options.database.c_str(), &c.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc_open != SQLITE_OK) {
        status = fail(c, rc_open, "cannot open");
        return false;
    }
    sqlite3_extended_result_codes(c.db, 1);
    sqlite3_busy_timeout(c.db, c.options.busy_timeout_ms);
    // A visitor who got the answer that the entry is stored must still find
    // it after a power loss: FULL syncs the WAL at every commit.
    int rc = sqlite3_exec(c.db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    std::string journal;
    if (rc == SQLITE_OK) {
        statement_use use;
        rc = prepare(c, "PRAGMA journal_mode", use);
        if (rc == SQLITE_OK && (rc = sqlite3_step(use.statement)) == SQLITE_ROW) {
            journal = column_text(use.statement, 0);
            rc = SQLITE_OK;
        }
    }
    if (rc == SQLITE_OK && journal != "wal") {
        rc = switch_to_wal(c);
    }
    std::string problem;
    if (rc == SQLITE_OK) {
        rc = migrate(c, problem);
    }
    if (rc != SQLITE_OK) {
        status = fail(c, rc, "cannot open");
        return false;
    }
    if (!problem.empty()) {
        disconnect(c);
        status = {store_failure::schema, c.options.database + ": " + problem};
        return false;
    }
    return true;
}

// Opens the database and records which files the connection has: what the
// path named just after SQLite opened it, and SQLite's own comparison of
// the path with the descriptor it opened shows that they are the same file.
bool connect_recorded(sqlite_connection& c, store_status& status) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!connect(c, status)) {
            return false;
        }
        const std::string& path = c.options.database;
        c.database_file = identity_of(path);
        c.wal_file = identity_of(path + "-wal");
        c.shm_file = identity_of(path + "-shm");
        int moved = 0;
        sqlite3_file_control(c.db, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
        if (c.database_file.known && moved == 0) {
            return true;
        }
        disconnect(c);  // replaced while it was being opened
    }
    status = {store_failure::unavailable, c.options.database + ": the file was replaced while it was opened"};
    return false;
}

// A database file deleted, or replaced by another (a backup moved over it),
// stays open and writable here, and what is written to it is then in no
// file anyone can read. The -wal and -shm beside the path are still the old
// file's, and SQLite would read them as the new file's log and index, and
// checkpoint the old file's pages into the new one: they are removed first,
// while this connection holds them open so that no new file can have their
// inodes, and under a lock on the folder so that processes noticing at once
// never remove the files one of them has since made for the new database.
void let_go_of_replaced_file(sqlite_connection& c) {
    const std::string& path = c.options.database;
    const std::string folder = std::filesystem::absolute(path).parent_path().string();
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        static_cast<void>(::flock(folder_fd, LOCK_EX));
    }
    if (same_file(identity_of(path + "-wal"), c.wal_file)) {
        static_cast<void>(::unlink((path + "-wal").c_str()));
    }
    if (same_file(identity_of(path + "-shm"), c.shm_file)) {
        static_cast<void>(::unlink((path + "-shm").c_str()));
    }
    if (folder_fd >= 0) {
        ::close(folder_fd);  // and the lock with it
    }
    // SQLite neither checkpoints nor deletes the -wal of a file that has
    // moved when it closes it.
    disconnect(c);
}

bool names_open_file(const sqlite_connection& c) {
    return same_file(identity_of(c.options.database), c.database_file);
}

// Before a transaction: the connection is to the file the path names now,
// or it is opened anew (creating the database as a first open does).
bool ensure_connected(sqlite_connection& c, store_status& status) {
    if (c.db != nullptr && sqlite3_get_autocommit(c.db) != 0 && !names_open_file(c)) {
        let_go_of_replaced_file(c);
    }
    return c.db != nullptr || connect_recorded(c, status);
}

int bump_serial(sqlite_connection& c) {
    return run(c, "UPDATE changes SET serial = serial + 1, time = max(time, ?1) WHERE only_row = 1", now());
}

// Runs `work` in one BEGIN IMMEDIATE transaction; when it says that it
// changed something, the change serial advances in the same transaction.
template <typename Work>
store_status write_transaction(sqlite_connection& c, std::string_view what, Work work) {
    store_status status;
    if (!ensure_connected(c, status)) {
        return status;
    }
    int rc = run(c, "BEGIN IMMEDIATE");
    bool changed = false;
    if (rc == SQLITE_OK) {
        rc = work(changed);
    }
    if (rc == SQLITE_OK && changed) {
        rc = bump_serial(c);
    }
    if (rc == SQLITE_OK) {
        rc = run(c, "COMMIT");
    }
    if (rc != SQLITE_OK) {
        return fail(c, rc, what);
    }
    // Replaced or deleted since the check before the transaction: the
    // change went to a file that the path no longer names.
    if (!names_open_file(c)) {
        let_go_of_replaced_file(c);
        return {store_failure::unavailable, c.options.database + ": " + std::string(what) +
                                                ": the file was replaced or deleted meanwhile"};
    }
    return status;
}

entry_state read_entry(sqlite3_stmt* statement, guestbook_entry& entry) {
    entry.id = sqlite3_column_int64(statement, 0);
    entry.created = sqlite3_column_int64(statement, 1);
    entry.name = column_text(statement, 2);
    entry.email = column_text(statement, 3);
    entry.homepage = column_text(statement, 4);
    entry.town = column_text(statement, 5);
    entry.message = column_text(statement, 6);
    entry.network = column_text(statement, 7);
    parse_state(column_text(statement, 8), entry.state);
    entry.hold_reason = column_text(statement, 9);
    entry.source_id = column_text(statement, 10);
    return entry.state;
}

// Runs a query over entries, handing each row to `each`.
template <typename Each, typename... Values>
store_status read_rows(sqlite_connection& c, std::string_view what, std::string_view sql, Each each,
                       const Values&... values) {
    store_status status;
    if (!ensure_connected(c, status)) {
        return status;
    }
    statement_use use;
    int rc = prepare_bound(c, sql, use, values...);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(use.statement)) == SQLITE_ROW) {
            each(use.statement);
        }
    }
    return rc == SQLITE_DONE || rc == SQLITE_OK ? status : fail(c, rc, what);
}

// The time at which enough of the counted entries have left the window for
// the network to be under `limit` again, in seconds from `at`; 0 when it is
// under the limit now.
int rate_wait(sqlite_connection& c, std::string_view network, std::int64_t at, std::int64_t window, int limit,
              std::int64_t& wait) {
    wait = 0;
    std::int64_t count = 0;
    int rc = query_integer(c, count, "SELECT count(*) FROM entries WHERE network = ?1 AND created > ?2",
                           network, at - window);
    if (rc != SQLITE_OK || count < limit) {
        return rc;
    }
    std::int64_t leaving = at;  // no such entry: a limit of 0 or less
    rc = query_integer(c, leaving,
                       "SELECT created FROM entries WHERE network = ?1 AND created > ?2"
                       " ORDER BY created LIMIT 1 OFFSET ?3",
                       network, at - window, count - std::max(limit, 0));
    wait = std::clamp<std::int64_t>(leaving + window - at, 1, window);
    return rc;
}

submission sqlite_submit(store& s, const guestbook_entry& candidate, const submission_rules& rules) {
    sqlite_connection& c = connection_of(s);
    submission result;
    result.state = candidate.state;
    result.status = write_transaction(c, "storing an entry", [&](bool& changed) {
        const std::int64_t at = now();
        std::int64_t earlier = 0;
        std::string earlier_state;
        int rc = SQLITE_OK;
        {
            statement_use use;
            rc = prepare_bound(c,
                               "SELECT id, state FROM entries WHERE network = ?1 AND created > ?2"
                               " AND name = ?3 AND message = ?4 ORDER BY id DESC LIMIT 1",
                               use, candidate.network, at - rules.resubmission_seconds, candidate.name,
                               candidate.message);
            if (rc == SQLITE_OK) {
                rc = sqlite3_step(use.statement);
                if (rc == SQLITE_ROW) {
                    earlier = sqlite3_column_int64(use.statement, 0);
                    earlier_state = column_text(use.statement, 1);
                }
                rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
            }
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (earlier != 0) {
            result.result = submission_result::resubmitted;
            result.id = earlier;
            parse_state(earlier_state, result.state);
            return SQLITE_OK;
        }
        std::int64_t short_wait = 0;
        std::int64_t day_wait = 0;
        rc = rate_wait(c, candidate.network, at, rules.short_window_seconds, rules.per_short_window,
                       short_wait);
        if (rc == SQLITE_OK) {
            rc = rate_wait(c, candidate.network, at, 86400, rules.per_day, day_wait);
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (short_wait > 0 || day_wait > 0) {
            result.result = submission_result::rate_limited;
            result.retry_after = std::max(short_wait, day_wait);
            return SQLITE_OK;
        }
        rc = run(c,
                 "INSERT INTO entries (created, name, email, homepage, town, message, network, state,"
                 " hold_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                 at, candidate.name, candidate.email, candidate.homepage, candidate.town, candidate.message,
                 candidate.network, state_name(candidate.state), candidate.hold_reason);
        if (rc == SQLITE_OK) {
            result.result = submission_result::stored;
            result.id = sqlite3_last_insert_rowid(c.db);
            changed = true;
        }
        return rc;
    });
    if (!result.status) {
        result.result = submission_result::failed;
        result.id = 0;
    }
    return result;
}

constexpr const char* list_sql =
    "SELECT id, created, name, email, homepage, town, message, network, state, hold_reason, source_id FROM "
    "entries"
    " WHERE state = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3";
constexpr const char* find_sql =
    "SELECT id, created, name, email, homepage, town, message, network, state, hold_reason, source_id FROM "
    "entries "
    "WHERE id = ?1";
constexpr const char* every_sql =
    "SELECT id, created, name, email, homepage, town, message, network, state, hold_reason, source_id FROM "
    "entries "
    "ORDER BY id";

store_status sqlite_list(store& s, entry_state state, std::int64_t before, int limit,
                         std::vector<guestbook_entry>& page) {
    return read_rows(
        connection_of(s), "listing entries", list_sql,
        [&page](sqlite3_stmt* statement) { read_entry(statement, page.emplace_back()); }, state_name(state),
        before == 0 ? INT64_MAX : before, static_cast<std::int64_t>(limit));
}

store_status sqlite_newer_ids(store& s, entry_state state, std::int64_t after, int limit,
                              std::vector<std::int64_t>& ids) {
    return read_rows(
        connection_of(s), "listing newer entries",
        "SELECT id FROM entries WHERE state = ?1 AND id > ?2 ORDER BY id LIMIT ?3",
        [&ids](sqlite3_stmt* statement) { ids.push_back(sqlite3_column_int64(statement, 0)); },
        state_name(state), after, static_cast<std::int64_t>(limit));
}

// A read transaction: the statements in it share its snapshot and its
// lock, where each on its own would take and give back both.
store_status sqlite_read_together(store& s, const std::function<store_status()>& reads) {
    sqlite_connection& c = connection_of(s);
    store_status status;
    if (!ensure_connected(c, status)) {
        return status;
    }
    if (const int rc = run(c, "BEGIN"); rc != SQLITE_OK) {
        return fail(c, rc, "beginning to read");
    }
    status = reads();
    // A read that failed has rolled the transaction back already.
    if (c.db != nullptr && sqlite3_get_autocommit(c.db) == 0) {
        if (const int rc = run(c, "COMMIT"); rc != SQLITE_OK && status) {
            status = fail(c, rc, "ending a read");
        }
    }
    return status;
}

store_status sqlite_find(store& s, std::int64_t id, guestbook_entry& entry) {
    bool found = false;
    store_status status = read_rows(
        connection_of(s), "reading an entry", find_sql,
        [&](sqlite3_stmt* statement) {
            read_entry(statement, entry);
            found = true;
        },
        id);
    if (status && !found) {
        status = {store_failure::invalid, "no entry " + std::to_string(id)};
    }
    return status;
}

store_status sqlite_newest_change(store& s, change_mark& mark) {
    return read_rows(connection_of(s), "reading the change serial",
                     "SELECT serial, time FROM changes WHERE only_row = 1", [&mark](sqlite3_stmt* statement) {
                         mark.serial = sqlite3_column_int64(statement, 0);
                         mark.time = sqlite3_column_int64(statement, 1);
                     });
}

// Runs `sql` with each id in one transaction, counting the rows it touched.
store_status for_ids(store& s, std::string_view what, std::string_view sql,
                     const std::vector<std::int64_t>& ids, std::string_view state, int& changed) {
    sqlite_connection& c = connection_of(s);
    changed = 0;
    store_status status = write_transaction(c, what, [&](bool& any) {
        int count = 0;
        for (const std::int64_t id : ids) {
            const int rc = state.empty() ? run(c, sql, id) : run(c, sql, id, state);
            if (rc != SQLITE_OK) {
                return rc;
            }
            count += sqlite3_changes(c.db);
        }
        changed = count;
        any = count > 0;
        return SQLITE_OK;
    });
    if (!status) {
        changed = 0;
    }
    return status;
}

store_status sqlite_set_state(store& s, const std::vector<std::int64_t>& ids, entry_state state,
                              int& changed) {
    return for_ids(s, "changing the state of entries", "UPDATE entries SET state = ?2 WHERE id = ?1", ids,
                   state_name(state), changed);
}

store_status sqlite_remove(store& s, const std::vector<std::int64_t>& ids, int& changed) {
    return for_ids(s, "deleting entries", "DELETE FROM entries WHERE id = ?1", ids, {}, changed);
}

// A change of many rows by one statement.
template <typename Value>
store_status change_rows(store& s, std::string_view what, std::string_view sql, const Value& value,
                         int& changed) {
    sqlite_connection& c = connection_of(s);
    changed = 0;
    int count = 0;
    store_status status = write_transaction(c, what, [&](bool& any) {
        const int rc = run(c, sql, value);
        count = rc == SQLITE_OK ? sqlite3_changes(c.db) : 0;
        any = count > 0;
        return rc;
    });
    changed = status ? count : 0;
    return status;
}

store_status sqlite_erase_by_email(store& s, std::string_view email, int& changed) {
    return change_rows(s, "erasing entries by e-mail", "DELETE FROM entries WHERE email = ?1 COLLATE NOCASE",
                       email, changed);
}

store_status sqlite_purge_held_before(store& s, std::int64_t created_before, int& changed) {
    return change_rows(s, "purging held entries", "DELETE FROM entries WHERE state = 'held' AND created < ?1",
                       created_before, changed);
}

store_status sqlite_for_each(store& s, const std::function<void(const guestbook_entry&)>& each) {
    guestbook_entry entry;
    return read_rows(connection_of(s), "reading every entry", every_sql, [&](sqlite3_stmt* statement) {
        read_entry(statement, entry);
        each(entry);
    });
}

store_status sqlite_import(store& s, const std::vector<guestbook_entry>& entries, int& added) {
    sqlite_connection& c = connection_of(s);
    int count = 0;
    store_status status = write_transaction(c, "importing entries", [&](bool& any) {
        for (const guestbook_entry& e : entries) {
            const int rc =
                run(c,
                    "INSERT INTO entries (id, created, name, email, homepage, town, message, network,"
                    " state, hold_reason, source_id) VALUES (NULLIF(?1, 0), ?2, ?3, ?4, ?5, ?6, ?7, ?8,"
                    " ?9, ?10, ?11) ON CONFLICT DO NOTHING",
                    e.id, e.created, e.name, e.email, e.homepage, e.town, e.message, e.network,
                    state_name(e.state), e.hold_reason, e.source_id);
            if (rc != SQLITE_OK) {
                return rc;
            }
            count += sqlite3_changes(c.db);
        }
        any = count > 0;
        return SQLITE_OK;
    });
    added = status ? count : 0;
    return status;
}

store_status sqlite_backup(store& s, const std::string& destination) {
    sqlite_connection& c = connection_of(s);
    store_status status;
    if (std::error_code error;
        std::filesystem::symlink_status(destination, error).type() != std::filesystem::file_type::not_found) {
        return {store_failure::invalid, destination + " already exists; it is not overwritten"};
    }
    if (!ensure_connected(c, status)) {
        return status;
    }
    // VACUUM INTO copies one read transaction's view of the database.
    const int rc = run(c, "VACUUM INTO ?1", std::string_view(destination));
    if (rc != SQLITE_OK) {
        return fail(c, rc, "writing a backup to " + destination);
    }
    const int copy = open(destination.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = copy >= 0 && fsync(copy) == 0;
    const int sync_error = errno;
    if (copy >= 0) {
        close(copy);
    }
    if (!synced) {
        return {store_failure::unavailable,
                destination + ": the backup could not be synced to disk: " + std::strerror(sync_error)};
    }
    return status;
}

store_status sqlite_check(store& s) {
    sqlite_connection& c = connection_of(s);
    store_status status;
    if (!ensure_connected(c, status)) {
        return status;
    }
    // Another program may have migrated the file since it was opened.
    std::int64_t version = 0;
    if (const int rc = read_schema_version(c, version); rc != SQLITE_OK) {
        return fail(c, rc, "reading the schema version");
    }
    if (version != schema_version) {
        disconnect(c);
        return {store_failure::schema, c.options.database + ": schema version " + std::to_string(version) +
                                           ", this program's is " + std::to_string(schema_version)};
    }
    std::string quick_check;
    status = read_rows(c, "checking the database", "PRAGMA quick_check",
                       [&quick_check](sqlite3_stmt* statement) { quick_check += column_text(statement, 0); });
    if (status && quick_check != "ok") {
        return {store_failure::schema, c.options.database + ": damaged: " + quick_check};
    }
    if (status && sqlite3_db_readonly(c.db, "main") == 1) {
        disconnect(c);  // so that the next call opens it anew, once writable
        return {store_failure::read_only, c.options.database + ": the database file cannot be written"};
    }
    if (status) {
        // A write that is never committed: it takes the write lock and
        // touches the database as every change does.
        int rc = run(c, "BEGIN IMMEDIATE");
        if (rc == SQLITE_OK) {
            rc = run(c, "UPDATE changes SET serial = serial WHERE only_row = 1");
        }
        if (rc == SQLITE_OK) {
            rc = run(c, "ROLLBACK");
        }
        if (rc != SQLITE_OK) {
            return fail(c, rc, "writing");
        }
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        // SQLite gives these the database's mode when it creates them, so a
        // database that was read-only can leave them so.
        const std::string file = c.options.database + suffix;
        if (status && access(file.c_str(), F_OK) == 0 && access(file.c_str(), R_OK | W_OK) != 0) {
            status = {store_failure::read_only, file + ": cannot be written: " + std::strerror(errno)};
        }
    }
    const std::filesystem::path folder = std::filesystem::absolute(c.options.database).parent_path();
    if (status && access(folder.c_str(), W_OK | X_OK) != 0) {
        // Whoever opens the database first must create its -wal and -shm
        // files there.
        status = {store_failure::read_only,
                  folder.string() + ": the database's folder cannot be written: " + std::strerror(errno)};
    }
    return status;
}

void sqlite_close(store& s) {
    auto* c = static_cast<sqlite_connection*>(s.connection);
    disconnect(*c);
    delete c;
    s.connection = nullptr;
}

constexpr store_engine sqlite_engine = {
    .close = sqlite_close,
    .submit = sqlite_submit,
    .list = sqlite_list,
    .newer_ids = sqlite_newer_ids,
    .find = sqlite_find,
    .newest_change = sqlite_newest_change,
    .set_state = sqlite_set_state,
    .remove = sqlite_remove,
    .erase_by_email = sqlite_erase_by_email,
    .purge_held_before = sqlite_purge_held_before,
    .for_each = sqlite_for_each,
    .import = sqlite_import,
    .backup = sqlite_backup,
    .check = sqlite_check,
    .read_together = sqlite_read_together,
    .read_page = nullptr,  // read_together of the single reads does as well
};

}  // namespace

store* open_sqlite_store(const store_options& options, store_status& status) {
    auto* c = new sqlite_connection{options, nullptr, {}, {}, {}, {}};
    status = {};
    if (!connect_recorded(*c, status)) {
        delete c;
        return nullptr;
    }
    return new store{&sqlite_engine, c};
}
