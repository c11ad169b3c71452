#pragma once

// What the guestbook's web tests share: forms to post, the store they
// check, and a look at a response's headers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.h"
#include "postgres_test_server.h"
#include "store.h"
#include "web_response.h"

struct sqlite3;
struct pg_conn;

// An application/x-www-form-urlencoded body of these fields, every byte but
// letters and digits escaped.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// The five fields of a valid entry, with `changes` replacing or adding some.
std::string entry_body(const std::vector<std::pair<std::string, std::string>>& changes = {});

std::optional<std::string> header_of(const web_response& response, std::string_view name);

// A database of its own for each test, opened as the programs open it
// (with a short busy timeout, so that a held lock soon shows) and closed
// after the test: a SQLite file, or with engine::postgresql a database on
// the test server (the test is skipped, saying why, when there is none).
class store_fixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual engine engine_under_test() const { return engine::sqlite; }
    std::vector<guestbook_entry> all_entries();
    // Another connection takes the database's write lock, as a long
    // transaction elsewhere would, until release_write_lock().
    void hold_write_lock();
    void release_write_lock();

    temporary_folder folder;
    std::string database;
    std::string database_in_logs;  // how the operator's messages name it
    store_status opened;
    store* entries = nullptr;
    sqlite3* locker = nullptr;
    pg_conn* server_locker = nullptr;
};
