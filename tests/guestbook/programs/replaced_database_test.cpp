// The next step as FastCGI processes whose SQLite file is deleted, and then
// replaced by a backup moved over it, while they run: each process keeps the
// database open for its life, and every entry answered with a 303 must be
// in the file that the database setting names, where a fresh open finds it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "child_process.h"
#include "fastcgi_responder.h"
#include "store.h"

namespace {

const std::string next_step = QUILLNOTE_CONFIRM;

class ReplacedDatabase : public testing::Test {
protected:
    temporary_folder folder;
    std::filesystem::path config = folder.path / "quillnote.conf";
    std::filesystem::path database = folder.path / "guestbook.db";
    std::vector<responder> pool;

    void SetUp() override {
        std::ofstream(config) << "database = " << database.string() << "\nbusy_timeout_ms = 60000\n";
        // The process manager's environment names the configuration.
        for (int i = 0; i < 2; ++i) {
            pool.push_back(start_responder("/usr/bin/env", folder.path,
                                           {"QUILLNOTE_CONFIG=" + config.string(), next_step}));
        }
    }
    void TearDown() override {
        for (responder& r : pool) {
            stop_responder(r, SIGTERM);
        }
    }

    // Posts `count` entries "<tag>-<n>", each from a network of its own, to
    // the two processes in turn.
    void post_all(const std::string& tag, int count) {
        for (int n = 0; n < count; ++n) {
            request r;
            r.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=auto",
                             "CONTENT_TYPE=application/x-www-form-urlencoded",
                             "REMOTE_ADDR=198.51." + std::to_string(posted++) + ".10",
                             "SCRIPT_NAME=/cgi-bin/confirm"};
            r.body = "name=Ann&email=&homepage=&town=&message=" + tag + "-" + std::to_string(n) +
                     "&pushbutton=Update";
            fcgi::connection c;
            const response answer = run_through_fastcgi(pool[static_cast<std::size_t>(n % 2)], c, r);
            fcgi::disconnect(c);
            if (answer.out.starts_with("Status: 303 ")) {
                answered_stored.push_back(tag + "-" + std::to_string(n));
            } else {
                EXPECT_TRUE(answer.out.starts_with("Status: 503 ")) << answer.out << answer.err;
            }
        }
    }

    // What a fresh open of the database setting finds, oldest first.
    std::vector<std::string> stored() const {
        std::vector<std::string> messages;
        store_status status;
        store* s = open_store({database.string(), 60000}, status);
        EXPECT_NE(s, nullptr) << status.detail;
        if (s != nullptr) {
            EXPECT_TRUE(
                for_each_entry(*s, [&messages](const guestbook_entry& e) { messages.push_back(e.message); }));
            close_store(s);
        }
        return messages;
    }

    int posted = 0;
    std::vector<std::string> answered_stored;
};

TEST_F(ReplacedDatabase, EveryEntryAnsweredAsStoredIsInTheFileThePathNames) {
    post_all("first", 6);
    ASSERT_EQ(stored().size(), 6U);

    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(database.string() + suffix);
    }
    answered_stored.clear();
    post_all("after-delete", 10);
    EXPECT_EQ(stored(), answered_stored);

    const std::filesystem::path copy = folder.path / "backup.db";
    {
        store_status status;
        store* s = open_store({database.string(), 60000}, status);
        ASSERT_NE(s, nullptr) << status.detail;
        ASSERT_TRUE(backup_store(*s, copy));
        close_store(s);
    }
    const std::vector<std::string> in_copy = answered_stored;
    post_all("not-in-copy", 4);
    std::filesystem::rename(copy, database);
    answered_stored = in_copy;
    post_all("after-replace", 10);
    EXPECT_EQ(stored(), answered_stored);
    EXPECT_GE(answered_stored.size(), in_copy.size() + 9) << "the processes serve on with the new file";

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &raw), SQLITE_OK);
    char* result = nullptr;
    std::string check;
    sqlite3_exec(
        raw, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
            return 0;
        },
        &check, &result);
    sqlite3_free(result);
    sqlite3_close(raw);
    EXPECT_EQ(check, "ok");
    for (const responder& r : pool) {
        EXPECT_TRUE(responder_alive(r)) << "the same processes, never restarted";
    }
}

}  // namespace
