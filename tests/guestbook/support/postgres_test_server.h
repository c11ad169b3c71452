#pragma once

// PostgreSQL servers for the tests, each private to the test run: the
// shared one that every test's own database lives on, and servers of their
// own for the tests that stop them. postgres_server.sh makes them.

#include <filesystem>
#include <ostream>
#include <string>

// The engines that the same tests run on.
enum class engine { sqlite, postgresql };
std::string engine_name(engine e);
void PrintTo(engine e, std::ostream* out);

// A new, empty database of `kind` as the database setting names it: the
// file `name`.db in `folder`, or a database on the shared server (empty,
// with the reason in `why_not`, when there is none).
std::string new_test_database(engine kind, const std::filesystem::path& folder, const std::string& name,
                              std::string& why_not);

// A new, empty database on the shared server, as the database setting names
// it; empty, with the reason in `why_not`, when no server can be had
// (postgresql-15 is not installed). CTest starts the shared server once for
// every test (QUILLNOTE_TEST_POSTGRES names its folder); a test binary run
// by hand starts its own at the first use and stops it at its exit.
std::string new_postgres_database(std::string& why_not);

// The database setting for `database` on the server whose socket is in
// `folder`.
std::string postgres_setting(const std::filesystem::path& folder, const std::string& database);

// Runs `sql` on its own connection to the database that `setting` names:
// the rows, their values joined by '|' and the rows by '\n', or "error: "
// and the server's message.
std::string run_sql(const std::string& setting, const std::string& sql);

// A server of a test's own, in `folder`, for the tests that stop it.
struct private_postgres {
    std::filesystem::path folder;
    std::string why_not;  // not empty when it did not start
    explicit private_postgres(const std::filesystem::path& parent);
    private_postgres(const private_postgres&) = delete;
    private_postgres& operator=(const private_postgres&) = delete;
    ~private_postgres();
    bool stop_immediately() const;  // as a crash would: no shutdown checkpoint
    bool start_again() const;
};
