// What only the PostgreSQL engine meets: a setting that carries a password,
// a server that stops and starts again under an open store, a table locked
// by a long transaction, a database that may not be written, backups with
// pg_dump, and a database made by the first release of its schema.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fstream>
#include <memory>

#include "child_process.h"
#include "postgres_test_server.h"
#include "store.h"

namespace {

using store_handle = std::unique_ptr<store, decltype(&close_store)>;

store_handle open_setting(const std::string& setting, store_status& status, int busy_timeout_ms = 60000) {
    return {open_store({setting, busy_timeout_ms}, status), close_store};
}

guestbook_entry candidate(std::string name, std::string message) {
    guestbook_entry e;
    e.name = std::move(name);
    e.email = "visitor@example.org";
    e.town = "Springfield";
    e.message = std::move(message);
    e.network = "192.0.2.0/24";
    return e;
}

constexpr submission_rules generous = {1000, 600, 1000, 86400};

std::vector<std::int64_t> every_id(store& s) {
    std::vector<std::int64_t> ids;
    const store_status status = for_each_entry(s, [&ids](const guestbook_entry& e) { ids.push_back(e.id); });
    EXPECT_TRUE(status) << status.detail;
    return ids;
}

class PostgresStore : public testing::Test {
protected:
    std::string database;
    void SetUp() override {
        std::string why_not;
        database = new_postgres_database(why_not);
        if (database.empty()) {
            GTEST_SKIP() << why_not;
        }
    }
};

TEST(PostgresSetting, APasswordInTheSettingIsRefusedWithoutShowingIt) {
    for (const char* setting : {"postgresql://quillnote:s3cret@localhost/guestbook",
                                "postgresql:///guestbook?host=/run/postgresql&password=s3cret"}) {
        store_status status;
        EXPECT_EQ(open_setting(setting, status), nullptr) << setting;
        EXPECT_EQ(status.failure, store_failure::unavailable);
        EXPECT_NE(status.detail.find("password file"), std::string::npos) << status.detail;
        EXPECT_EQ(status.detail.find("s3cret"), std::string::npos) << status.detail;
    }
    store_status status;
    EXPECT_EQ(open_setting("postgresql://[::1/guestbook", status), nullptr);
    EXPECT_NE(status.detail.find("not a PostgreSQL connection URI"), std::string::npos) << status.detail;
}

TEST(PostgresServer, AServerThatIsNotThereIsUnavailableAndNamed) {
    temporary_folder folder;
    store_status status;
    const std::string setting = "postgresql:///guestbook?host=" + folder.path.string();
    EXPECT_EQ(open_setting(setting, status), nullptr);
    EXPECT_EQ(status.failure, store_failure::unavailable);
    EXPECT_NE(status.detail.find(folder.path.string()), std::string::npos) << status.detail;
    EXPECT_NE(status.detail.find("database guestbook"), std::string::npos) << status.detail;
}

// The server stopped as by a crash, then started again: meanwhile every
// call fails as unavailable, and afterwards the same open store serves
// again on its first call, without being opened anew.
TEST(PostgresServer, AStoreServesAgainWhenItsServerComesBack) {
    temporary_folder folder;
    const private_postgres server(folder.path);
    if (!server.why_not.empty()) {
        GTEST_SKIP() << server.why_not;
    }
    ASSERT_EQ(run_sql(postgres_setting(server.folder, "postgres"), "CREATE DATABASE guestbook"), "");
    store_status status;
    store_handle s = open_setting(postgres_setting(server.folder, "guestbook"), status, 5000);
    ASSERT_NE(s, nullptr) << status.detail;
    const submission before = submit_entry(*s, candidate("A", "before the outage"), generous);
    ASSERT_EQ(before.result, submission_result::stored) << before.status.detail;

    ASSERT_TRUE(server.stop_immediately());
    const submission during = submit_entry(*s, candidate("B", "during the outage"), generous);
    EXPECT_EQ(during.result, submission_result::failed);
    EXPECT_EQ(during.status.failure, store_failure::unavailable) << during.status.detail;
    EXPECT_NE(during.status.detail.find(server.folder.string()), std::string::npos) << during.status.detail;
    std::vector<guestbook_entry> page;
    EXPECT_EQ(list_entries(*s, entry_state::published, 0, 20, page).failure, store_failure::unavailable);
    EXPECT_EQ(check_store(*s).failure, store_failure::unavailable);

    ASSERT_TRUE(server.start_again());
    const submission after = submit_entry(*s, candidate("B", "after the outage"), generous);
    EXPECT_EQ(after.result, submission_result::stored) << after.status.detail;
    EXPECT_EQ(every_id(*s), (std::vector<std::int64_t>{before.id, after.id}));
    EXPECT_TRUE(check_store(*s));

    // A restart between two calls is met by the next call alone.
    ASSERT_TRUE(server.stop_immediately());
    ASSERT_TRUE(server.start_again());
    const store_status listed = list_entries(*s, entry_state::published, 0, 20, page);
    EXPECT_TRUE(listed) << listed.detail;
    EXPECT_EQ(page.size(), 2U);
}

// A connection of its own that holds a transaction open.
struct raw_session {
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection;
    explicit raw_session(const std::string& setting) : connection(PQconnectdb(setting.c_str()), PQfinish) {}
    bool run(const char* sql) const {
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql), PQclear);
        return PQresultStatus(result.get()) == PGRES_COMMAND_OK;
    }
};

TEST_F(PostgresStore, ATableLockedByALongTransactionIsBusyWithinTheStatementTimeout) {
    store_status status;
    store_handle s = open_setting(database, status, 300);
    ASSERT_NE(s, nullptr) << status.detail;
    const submission first = submit_entry(*s, candidate("A", "before"), generous);
    ASSERT_EQ(first.result, submission_result::stored) << first.status.detail;

    const raw_session other(database);
    ASSERT_TRUE(other.run("BEGIN"));
    ASSERT_TRUE(other.run("LOCK TABLE entries IN ACCESS EXCLUSIVE MODE"));
    const submission blocked = submit_entry(*s, candidate("B", "while locked"), generous);
    EXPECT_EQ(blocked.result, submission_result::failed);
    EXPECT_EQ(blocked.status.failure, store_failure::busy) << blocked.status.detail;
    EXPECT_NE(blocked.status.detail.find("database test_"), std::string::npos) << blocked.status.detail;
    int changed = 0;
    EXPECT_EQ(set_state(*s, {first.id}, entry_state::held, changed).failure, store_failure::busy);
    std::vector<guestbook_entry> page;
    EXPECT_EQ(list_entries(*s, entry_state::published, 0, 20, page).failure, store_failure::busy);

    ASSERT_TRUE(other.run("COMMIT"));
    EXPECT_EQ(submit_entry(*s, candidate("B", "while locked"), generous).result, submission_result::stored);
    EXPECT_EQ(every_id(*s).size(), 2U);
}

TEST_F(PostgresStore, ADatabaseThatMayNotBeWrittenIsReadOnlyUntilItMay) {
    store_status status;
    store_handle s = open_setting(database, status);
    ASSERT_NE(s, nullptr) << status.detail;
    const std::size_t name_at = database.find("test_");
    const std::string name = database.substr(name_at, database.find('?') - name_at);
    const std::string server = std::string(database).replace(name_at, name.size(), "postgres");
    ASSERT_EQ(run_sql(server, "ALTER DATABASE " + name + " SET default_transaction_read_only = on"), "");
    ASSERT_EQ(run_sql(database,
                      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                      " WHERE datname = current_database() AND pid <> pg_backend_pid()"),
              "t");

    const submission refused = submit_entry(*s, candidate("A", "read-only"), generous);
    EXPECT_EQ(refused.status.failure, store_failure::read_only) << refused.status.detail;
    EXPECT_EQ(check_store(*s).failure, store_failure::read_only);
    std::vector<guestbook_entry> page;
    EXPECT_TRUE(list_entries(*s, entry_state::published, 0, 20, page)) << "reading still works";

    ASSERT_EQ(run_sql(server, "ALTER DATABASE " + name + " SET default_transaction_read_only = off"), "");
    const submission stored = submit_entry(*s, candidate("A", "read-only"), generous);
    EXPECT_EQ(stored.result, submission_result::stored) << stored.status.detail;
    EXPECT_TRUE(check_store(*s));
}

// The backup is pg_dump's custom format; pg_restore brings it into an empty
// database, which then holds the same entries.
TEST_F(PostgresStore, ABackupIsAPgDumpThatRestores) {
    store_status status;
    store_handle s = open_setting(database, status);
    ASSERT_NE(s, nullptr) << status.detail;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(submit_entry(*s, candidate("A", "entry " + std::to_string(i)), generous).result,
                  submission_result::stored);
    }
    temporary_folder folder;
    const std::filesystem::path copy = folder.path / "guestbook.dump";
    const store_status backed_up = backup_store(*s, copy.string());
    ASSERT_TRUE(backed_up) << backed_up.detail;
    EXPECT_EQ(backup_store(*s, copy.string()).failure, store_failure::invalid)
        << "an existing file is never overwritten";

    std::string why_not;
    const std::string restored = new_postgres_database(why_not);
    ASSERT_FALSE(restored.empty()) << why_not;
    const std::string restore = "pg_restore --dbname='" + restored + "' '" + copy.string() + "'";
    ASSERT_EQ(std::system(restore.c_str()), 0) << restore;
    store_handle from_copy = open_setting(restored, status);
    ASSERT_NE(from_copy, nullptr) << status.detail;
    EXPECT_EQ(every_id(*from_copy), every_id(*s));
    EXPECT_TRUE(check_store(*from_copy));
}

// PostgreSQL's text cannot hold NUL, and a parameter would end at it: an
// entry that holds one is refused whole, never stored cut short.
TEST_F(PostgresStore, AValueWithANulIsRefusedNotCutShort) {
    store_status status;
    store_handle s = open_setting(database, status);
    ASSERT_NE(s, nullptr) << status.detail;
    const submission refused = submit_entry(*s, candidate("A", std::string("before\0after", 12)), generous);
    EXPECT_EQ(refused.result, submission_result::failed);
    EXPECT_EQ(refused.status.failure, store_failure::invalid) << refused.status.detail;
    EXPECT_NE(refused.status.detail.find("NUL"), std::string::npos) << refused.status.detail;

    guestbook_entry fine = candidate("B", "fine");
    fine.id = 1;
    guestbook_entry nul = candidate(std::string("C\0", 2), "with a NUL in its name");
    nul.id = 2;
    int added = -1;
    EXPECT_EQ(import_entries(*s, {fine, nul}, added).failure, store_failure::invalid);
    EXPECT_EQ(added, 0);
    EXPECT_TRUE(every_id(*s).empty()) << "nothing of the import is kept";
    EXPECT_EQ(submit_entry(*s, candidate("A", "after"), generous).result, submission_result::stored)
        << "the connection goes on";
}

// libpq ends each message with a line end; the store's detail, a line of
// the operator's log, ends with the server's words instead. Messages from
// the connection and from a statement's result, run and then prepared.
TEST_F(PostgresStore, ItsDetailEndsWithTheServersWordsNotTheirLineEnd) {
    struct row {
        std::string what;
        std::string detail;
        std::string server_says;
    };
    std::vector<row> rows;
    store_status status;
    const std::size_t name_at = database.find("test_");
    const std::string elsewhere =
        std::string(database).replace(name_at, database.find('?') - name_at, "no_such_database");
    EXPECT_EQ(open_setting(elsewhere, status), nullptr);
    rows.push_back({"a database the server does not have", status.detail, "does not exist"});

    const temporary_folder nowhere;
    EXPECT_EQ(open_setting("postgresql:///guestbook?host=" + nowhere.path.string(), status), nullptr);
    rows.push_back({"a server that is not there", status.detail, "No such file or directory"});

    store_handle s = open_setting(database, status);
    ASSERT_NE(s, nullptr) << status.detail;
    ASSERT_EQ(run_sql(database, "DROP TABLE entries"), "");
    std::vector<guestbook_entry> page;
    for (const char* run : {"a statement that fails", "the same statement, prepared"}) {
        rows.push_back({run, list_entries(*s, entry_state::published, 0, 20, page).detail,
                        "relation \"entries\" does not exist"});
    }
    for (const row& r : rows) {
        EXPECT_NE(r.detail.find(r.server_says), std::string::npos) << r.what << ": " << r.detail;
        EXPECT_FALSE(r.detail.ends_with('\n')) << r.what << ": " << r.detail;
        EXPECT_FALSE(r.detail.ends_with(' ')) << r.what << ": " << r.detail;
    }
}

// A guestbook made before the change serial was split into stripes: its
// entries and serial are kept, and the serial goes on from where it was.
TEST_F(PostgresStore, ADatabaseOfTheFirstSchemaKeepsItsEntriesAndChangeSerial) {
    ASSERT_EQ(run_sql(database, R"(
        CREATE TABLE entries (
            id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
            created bigint NOT NULL, name text NOT NULL, email text NOT NULL,
            homepage text NOT NULL, town text NOT NULL, message text NOT NULL,
            network text NOT NULL,
            state text NOT NULL CHECK (state IN ('published', 'held', 'hidden')));
        CREATE INDEX entries_by_state ON entries (state, id);
        CREATE INDEX entries_by_network ON entries (network, created);
        CREATE INDEX entries_by_email ON entries (lower(email));
        CREATE TABLE changes (
            only_row integer PRIMARY KEY CHECK (only_row = 1),
            serial bigint NOT NULL, time bigint NOT NULL);
        INSERT INTO changes VALUES (1, 41, 1700000000);
        CREATE TABLE schema_version (version integer NOT NULL);
        INSERT INTO schema_version VALUES (1);
        INSERT INTO entries (created, name, email, homepage, town, message, network, state)
            VALUES (1700000000, 'Old', '', '', '', 'from before', '192.0.2.0/24', 'published');
        SELECT setval(pg_get_serial_sequence('entries', 'id'), 7, false);)"),
              "7");
    store_status status;
    store_handle s = open_setting(database, status);
    ASSERT_NE(s, nullptr) << status.detail;
    change_mark mark;
    ASSERT_TRUE(newest_change(*s, mark));
    EXPECT_EQ(mark.serial, 41);
    EXPECT_EQ(mark.time, 1700000000);

    const submission stored = submit_entry(*s, candidate("New", "after the migration"), generous);
    ASSERT_EQ(stored.result, submission_result::stored) << stored.status.detail;
    EXPECT_EQ(stored.id, 7);
    ASSERT_TRUE(newest_change(*s, mark));
    EXPECT_EQ(mark.serial, 42);
    EXPECT_GT(mark.time, 1700000000);
    EXPECT_EQ(every_id(*s), (std::vector<std::int64_t>{1, 7}));
    guestbook_entry old_entry;
    ASSERT_TRUE(find_entry(*s, 1, old_entry));
    EXPECT_EQ(old_entry.hold_reason, "") << "stored before hold reasons were kept";
    EXPECT_EQ(old_entry.source_id, "") << "stored before source ids were kept";
    EXPECT_EQ(run_sql(database, "SELECT max(version) FROM schema_version"), "4");
    EXPECT_TRUE(check_store(*s));
}

// Statements stay prepared on a kept connection; a table altered under
// them (here the type of a column the page's statement returns) costs a
// new session, not a failure, and certainly not a failure on every call.
TEST_F(PostgresStore, ATableAlteredUnderPreparedStatementsIsReadAgain) {
    store_status status;
    store_handle s = open_setting(database, status);
    ASSERT_NE(s, nullptr) << status.detail;
    ASSERT_EQ(submit_entry(*s, candidate("A", "before"), generous).result, submission_result::stored);
    page_read page;
    for (int run = 0; run < 2; ++run) {  // prepared at its second run
        ASSERT_TRUE(read_page(*s, entry_state::published, 0, 20, 0, page));
    }

    ASSERT_EQ(run_sql(database, "ALTER TABLE changes ALTER COLUMN time TYPE numeric"), "");
    const store_status read = read_page(*s, entry_state::published, 0, 20, 0, page);
    EXPECT_TRUE(read) << read.detail;
    EXPECT_EQ(page.entries.size(), 1U);
    EXPECT_EQ(page.mark.serial, 1);
    const submission stored = submit_entry(*s, candidate("B", "after"), generous);
    EXPECT_EQ(stored.result, submission_result::stored) << stored.status.detail;
}

}  // namespace
