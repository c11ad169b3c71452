/*
 * Builds the forms that web tests post and gives each test a database with an open store. SetUp
 * makes the database for the engine under test and opens it, and TearDown gives back the lock
 * before it closes the store. The lock is held by a second connection, so that the store under
 * test meets it as a stranger's.
 */
#include "web_test_support.h"

#include <libpq-fe.h>
#include <sqlite3.h>

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    const auto encode = [](std::string_view text) {
        std::string out;
        for (const char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                out += c;
            } else {
                constexpr std::string_view hex = "0123456789ABCDEF";
                out += '%';
                // The cast keeps bytes above 0x7F from becoming negative indexes where char is
                // signed: 0xC3 gives hex[12] and hex[3], so "%C3".
                out += hex[static_cast<unsigned char>(c) >> 4];
                out += hex[static_cast<unsigned char>(c) & 0xF];
            }
        }
        return out;
    };
    std::string body;
    for (const auto& [name, value] : fields) {
        // After the first field the body holds at least its '=', so {"a", ""} and {"b", "x y"}
        // give "a=&b=x%20y".
        if (!body.empty()) {
            body += '&';
        }
        body += encode(name);
        body += '=';
        body += encode(value);
    }
    return body;
}

std::string entry_body(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"name", "Ann"},    {"email", "ann@example.org"}, {"homepage", "www.example.org"},
        {"town", "Bergen"}, {"message", "Hello"},         {"pushbutton", "Update"},
    };
    for (const auto& change : changes) {
        // A change to "town" overwrites Bergen in place, while a name not in the list is appended
        // after the button. An empty value keeps its field, as "town=".
        bool replaced = false;
        for (auto& field : fields) {
            if (field.first == change.first) {
                field.second = change.second;
                replaced = true;
            }
        }
        if (!replaced) {
            fields.push_back(change);
        }
    }
    return form_body(fields);
}

std::optional<std::string> header_of(const web_response& response, std::string_view name) {
    for (const auto& [header, value] : response.headers) {
        // The comparison is exact, letter case included, and the first match wins if a header is
        // repeated.
        if (header == name) {
            return value;
        }
    }
    return std::nullopt;
}

void store_fixture::SetUp() {
    std::string why_not;
    database = new_test_database(engine_under_test(), folder.path, "guestbook", why_not);
    if (database.empty()) {
        GTEST_SKIP() << why_not;
    }
    const std::size_t name_at = database.find("test_");
    // Cuts the name out of the connection string, from "test_" up to the '?': "test_7?host=x"
    // becomes "database test_7".
    database_in_logs = engine_under_test() == engine::sqlite
                           ? database
                           : "database " + database.substr(name_at, database.find('?') - name_at);
    entries = open_store({database, 200}, opened);
    ASSERT_NE(entries, nullptr) << opened.detail;
}

void store_fixture::TearDown() {
    // Also runs when a test has already released the lock, or SetUp has skipped, so the release
    // must cope with having nothing to release.
    release_write_lock();
    close_store(entries);
}

void store_fixture::hold_write_lock() {
    if (engine_under_test() == engine::postgresql) {
        // LOCK TABLE works only inside a transaction, hence BEGIN first; the open transaction then
        // keeps the lock.
        server_locker = PQconnectdb(database.c_str());
        // EXCLUSIVE: others may read, as under SQLite's write lock.
        for (const char* sql : {"BEGIN", "LOCK TABLE entries IN EXCLUSIVE MODE"}) {
            PGresult* result = PQexec(server_locker, sql);
            // Read before PQclear frees the result, and asserted after it, so that a failed
            // assertion leaves no result behind.
            const ExecStatusType status = PQresultStatus(result);
            PQclear(result);
            ASSERT_EQ(status, PGRES_COMMAND_OK) << PQerrorMessage(server_locker);
        }
        return;
    }
    ASSERT_EQ(sqlite3_open(database.c_str(), &locker), SQLITE_OK);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write.
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(locker);
}

void store_fixture::release_write_lock() {
    PQfinish(server_locker);  // its transaction ends with it
    server_locker = nullptr;
    if (locker != nullptr) {
        sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(locker);
        locker = nullptr;
    }
}

std::vector<guestbook_entry> store_fixture::all_entries() {
    std::vector<guestbook_entry> all;
    // ASSERT_TRUE cannot be used in a function that returns a value; after a failure the caller
    // gets the entries read so far.
    EXPECT_TRUE(for_each_entry(*entries, [&all](const guestbook_entry& entry) { all.push_back(entry); }));
    return all;
}
