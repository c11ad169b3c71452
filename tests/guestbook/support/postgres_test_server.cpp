/*
 * Gives tests fresh databases and a small way to run SQL on them. A PostgreSQL database comes from
 * a server named by the environment or, failing that, from one this process starts on first use
 * and stops at exit. Servers are driven through a shell script whose exit status is the only
 * answer. Failures travel as text: an empty setting goes with a filled why_not, and run_sql puts
 * its errors in the returned string.
 */
#include "postgres_test_server.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "child_process.h"

namespace {

constexpr int not_installed = 77;  // postgres_server.sh's exit status

int server_script(const std::string& command, const std::filesystem::path& folder) {
    const std::string line =
        std::string(POSTGRES_SERVER_SCRIPT) + " " + command + " '" + folder.string() + "'";
    const int status = std::system(line.c_str());
    // Unpacks the wait status, so a script that exits with 77 gives 77; -1 stands for a shell that
    // could not be run or was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string start_failure(int status) {
    return status == not_installed ? "postgresql-15 is not installed, so the PostgreSQL half is skipped"
                                   : "the test server did not start (postgres_server.sh exit status " +
                                         std::to_string(status) + ")";
}

// The server of a test binary run by hand, stopped when the process that
// started it exits (never by a forked child that exits).
struct own_server {
    // Members are initialized in this order, and each needs the one before: the folder lies in
    // parent, and the start needs the folder. Destruction runs the other way, so the stop script
    // finishes before parent removes the files.
    temporary_folder parent;
    std::filesystem::path folder = parent.path / "postgres";
    pid_t starter = getpid();
    int status = server_script("start", folder);
    own_server() = default;
    own_server(const own_server&) = delete;
    own_server& operator=(const own_server&) = delete;
    ~own_server() {
        if (getpid() == starter) {
            server_script("stop", folder);
        }
    }
};

// The shared server's socket folder, or empty with the reason.
std::filesystem::path shared_server(std::string& why_not) {
    if (const char* folder = std::getenv("QUILLNOTE_TEST_POSTGRES"); folder != nullptr && *folder != '\0') {
        // Looks only for the socket file and makes no connection; a server that is gone but left
        // its socket shows up later, as an error from run_sql.
        if (std::filesystem::exists(std::filesystem::path(folder) / ".s.PGSQL.5432")) {
            return folder;
        }
        why_not = std::string("no PostgreSQL test server runs in ") + folder +
                  "; is postgresql-15 installed? (postgres_server_start reports it)";
        return {};
    }
    // Built on the first call that gets here and kept until exit. A failed start is kept as well:
    // later calls report the same status and do not try again.
    static own_server server;
    if (server.status != 0) {
        why_not = start_failure(server.status);
        return {};
    }
    return server.folder;
}

}  // namespace

std::string engine_name(engine e) {
    return e == engine::sqlite ? "SQLite" : "PostgreSQL";
}

void PrintTo(engine e, std::ostream* out) {
    *out << engine_name(e);
}

std::string new_test_database(engine kind, const std::filesystem::path& folder, const std::string& name,
                              std::string& why_not) {
    // For SQLite this only composes a path, and neither creates a file nor touches why_not; `name`
    // plays no part for PostgreSQL, which makes up its own.
    return kind == engine::sqlite ? (folder / (name + ".db")).string() : new_postgres_database(why_not);
}

std::string postgres_setting(const std::filesystem::path& folder, const std::string& database) {
    return "postgresql:///" + database + "?host=" + folder.string() + "&user=quillnote";
}

std::string run_sql(const std::string& setting, const std::string& sql) {
    // libpq wants PQfinish even after a failed connection, hence the owner before the status
    // check. The result is declared later and so is cleared first.
    const std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(setting.c_str()), PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        return std::string("error: ") + PQerrorMessage(connection.get());
    }
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()),
                                                               PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        return std::string("error: ") + PQresultErrorMessage(result.get());
    }
    std::string rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        if (row > 0) {
            rows += '\n';
        }
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            if (column > 0) {
                rows += '|';
            }
            // Rows (1, a) and (2, b) come back as "1|a", a newline, "2|b". A NULL reads as an
            // empty string, the same as empty text.
            rows += PQgetvalue(result.get(), row, column);
        }
    }
    return rows;
}

std::string new_postgres_database(std::string& why_not) {
    const std::filesystem::path folder = shared_server(why_not);
    if (folder.empty()) {
        return {};
    }
    // Unique across the test processes that CTest runs at once.
    static std::atomic<int> count = 0;
    // The process id separates processes and the counter separates calls within one: the second
    // database of process 4321 is test_4321_2. A forked child inherits the counter but has its own
    // id.
    const std::string name = "test_" + std::to_string(getpid()) + "_" + std::to_string(++count);
    // Connects to the postgres database because the new one does not exist yet. CREATE DATABASE
    // returns no rows, so any text at all is an error.
    const std::string created = run_sql(postgres_setting(folder, "postgres"), "CREATE DATABASE " + name);
    if (!created.empty()) {
        why_not = "cannot create a test database: " + created;
        return {};
    }
    return postgres_setting(folder, name);
}

private_postgres::private_postgres(const std::filesystem::path& parent) : folder(parent / "postgres") {
    // A failed start does not throw; it shows only in why_not, which the test has to look at
    // before using the server.
    if (const int status = server_script("start", folder); status != 0) {
        why_not = start_failure(status);
    }
}

private_postgres::~private_postgres() {
    // Runs after a failed start or a kill as well, and ignores the script's status.
    server_script("stop", folder);
}

bool private_postgres::stop_immediately() const {
    return server_script("kill", folder) == 0;
}

bool private_postgres::start_again() const {
    // Uses the same folder as the first start, so settings built from it keep their socket path.
    return server_script("restart", folder) == 0;
}
