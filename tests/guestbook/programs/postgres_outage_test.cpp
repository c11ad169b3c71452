// The next step as a CGI run and as a FastCGI process through a PostgreSQL
// outage: the server stopped as by a crash and started again. No 303 is
// sent for an entry that was not committed, nothing committed is lost, and
// the FastCGI process serves again without a restart.

#include <gtest/gtest.h>

#include <fstream>

#include "child_process.h"
#include "fastcgi_responder.h"
#include "postgres_test_server.h"

namespace {

const std::string next_step = QUILLNOTE_CONFIRM;

// Members are built in the order they are declared, and each uses the one before: the server lives
// in the folder, and the database setting is made from the server's folder. Moving a member up
// would make it read one that is not yet built.
class PostgresOutage : public testing::Test {
protected:
    temporary_folder folder;
    private_postgres server{folder.path};
    std::filesystem::path config = folder.path / "quillnote.conf";
    std::string database = postgres_setting(server.folder, "guestbook");

    void SetUp() override {
        // The skip returns from SetUp and keeps the test's body from running, so a machine where
        // the server cannot run reports a skip with the reason and not a failure.
        if (!server.why_not.empty()) {
            GTEST_SKIP() << server.why_not;
        }
        // The statement goes through the "postgres" database because "guestbook" does not exist
        // until it has run. An empty string from run_sql is taken as success.
        ASSERT_EQ(run_sql(postgres_setting(server.folder, "postgres"), "CREATE DATABASE guestbook"), "");
        std::ofstream(config) << "database = " << database << "\nbusy_timeout_ms = 2000\nretry_after = 30\n"
                              << "entries_per_10_minutes = 100\n";
    }

    static request post(const std::string& message) {
        request r;
        r.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=auto",
                         "CONTENT_TYPE=application/x-www-form-urlencoded", "REMOTE_ADDR=192.0.2.10",
                         "SCRIPT_NAME=/cgi-bin/confirm"};
        // The message goes into the body as it is, with no URL encoding, so callers must keep to
        // characters such as letters and hyphens: an "&" would end the field early.
        r.body = "name=Ann&email=&homepage=&town=&message=" + message + "&pushbutton=Update";
        return r;
    }

    response post_as_cgi(const std::string& message) const {
        request r = post(message);
        r.environment.push_back("QUILLNOTE_CONFIG=" + config.string());
        return run_program(next_step, folder.path, r);
    }

    // The messages come back in order of id, joined by commas, so one comparison checks which
    // entries exist and their order.
    std::string stored_messages() const {
        return run_sql(database, "SELECT string_agg(message, ',' ORDER BY id) FROM entries");
    }
};

bool has_status(const response& r, int status) {
    return r.out.starts_with("Status: " + std::to_string(status) + " ");
}

TEST_F(PostgresOutage, NoEntryIsAnsweredAsStoredUnlessItIsAndFastCgiServesAgain) {
    // The process manager's environment names the configuration.
    responder fastcgi =
        start_responder("/usr/bin/env", folder.path, {"QUILLNOTE_CONFIG=" + config.string(), next_step});
    fcgi::connection c;

    const response cgi_before = post_as_cgi("cgi-before");
    EXPECT_TRUE(has_status(cgi_before, 303)) << cgi_before.out << cgi_before.err;
    const response fastcgi_before = run_through_fastcgi(fastcgi, c, post("fastcgi-before"));
    EXPECT_TRUE(has_status(fastcgi_before, 303)) << fastcgi_before.out << fastcgi_before.err;

    ASSERT_TRUE(server.stop_immediately());
    const response cgi_during = post_as_cgi("cgi-during");
    const response fastcgi_during = run_through_fastcgi(fastcgi, c, post("fastcgi-during"));
    for (const response& during : {cgi_during, fastcgi_during}) {
        EXPECT_TRUE(has_status(during, 503)) << during.out;
        EXPECT_NE(during.out.find("Retry-After: 30\r\n"), std::string::npos) << during.out;
        EXPECT_EQ(during.out.find("Location:"), std::string::npos) << during.out;
    }
    // The cause goes to the process's standard error, the server's log.
    EXPECT_NE(cgi_during.err.find(server.folder.string()), std::string::npos) << cgi_during.err;
    EXPECT_NE(responder_output(fastcgi).find(server.folder.string()), std::string::npos)
        << responder_output(fastcgi);

    ASSERT_TRUE(server.start_again());
    // The first request after the restart must already succeed; nothing here tries a second time.
    const response fastcgi_after = run_through_fastcgi(fastcgi, c, post("fastcgi-after"));
    EXPECT_TRUE(has_status(fastcgi_after, 303)) << fastcgi_after.out << fastcgi_after.err;
    EXPECT_TRUE(responder_alive(fastcgi)) << "the same process, never restarted";
    const response cgi_after = post_as_cgi("cgi-after");
    EXPECT_TRUE(has_status(cgi_after, 303)) << cgi_after.out << cgi_after.err;

    // Of six posts the two made during the outage are missing, as both were answered 503.
    EXPECT_EQ(stored_messages(), "cgi-before,fastcgi-before,fastcgi-after,cgi-after");
    fcgi::disconnect(c);
    stop_responder(fastcgi, SIGTERM);
}

}  // namespace
