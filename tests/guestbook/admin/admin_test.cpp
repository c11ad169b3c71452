// quillnote-admin run as a process over a small fixture database: each
// command's output and exit status, usage errors, the export and import
// round trip, and what check finds in broken site folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "comment_import.h"
#include "entry_checks.h"
#include "postgres_test_server.h"
#include "program_run.h"
#include "store.h"

namespace {

// The path of the built tool comes from the build as a macro holding a string literal. The tests
// start it as a process of its own, so what they see is real exit statuses and the bytes of both
// output streams.
const std::string admin = QUILLNOTE_ADMIN;

// Entries of every state; 1 and 4 share an e-mail address in two spellings.
std::vector<guestbook_entry> fixture_entries() {
    const auto entry = [](std::int64_t id, std::int64_t created, const char* name, const char* email,
                          const char* message, entry_state state) {
        // Fields that are not set here, such as the hold reason, keep what guestbook_entry starts
        // with. The expected export shows them left out of entries 1, 3 and 4.
        guestbook_entry e;
        e.id = id;
        e.created = created;
        e.name = name;
        e.email = email;
        e.homepage = "https://example.org/" + std::to_string(id);
        e.town = "Town " + std::to_string(id);
        e.message = message;
        e.network = "192.0.2.0/24";
        e.state = state;
        return e;
    };
    // The second entry is the only held one, so "list --held", "approve 2" and the purge case all
    // turn on it. Its quotes and its tag show that output escapes them in JSON but leaves them
    // alone in the plain listing.
    guestbook_entry held =
        entry(2, 1767229200, "Bob", "bob@example.org", "Buy \"now\" <b>", entry_state::held);
    held.hold_reason = "blocked word \"buy\"";
    return {
        entry(1, 1767225600, "Ann", "ann@example.org", "Hello\nworld", entry_state::published),
        held,
        entry(3, 1767232800, "Cy", "", "hidden one", entry_state::hidden),
        entry(4, 1767236400, "Dee\x1b[2J", "ANN@example.org", "control \x07 bell", entry_state::published),
    };
}

const std::string fixture_export =
    R"({"id":1,"created":"2026-01-01T00:00:00Z","name":"Ann","email":"ann@example.org","homepage":"https://example.org/1","town":"Town 1","message":"Hello\nworld","network":"192.0.2.0/24","state":"published"}
{"id":2,"created":"2026-01-01T01:00:00Z","name":"Bob","email":"bob@example.org","homepage":"https://example.org/2","town":"Town 2","message":"Buy \"now\" <b>","network":"192.0.2.0/24","state":"held","hold_reason":"blocked word \"buy\""}
{"id":3,"created":"2026-01-01T02:00:00Z","name":"Cy","email":"","homepage":"https://example.org/3","town":"Town 3","message":"hidden one","network":"192.0.2.0/24","state":"hidden"}
{"id":4,"created":"2026-01-01T03:00:00Z","name":"Dee\u001b[2J","email":"ANN@example.org","homepage":"https://example.org/4","town":"Town 4","message":"control \u0007 bell","network":"192.0.2.0/24","state":"published"}
)";

// The base of the tests that start the tool. googletest makes a new object for each test, so each
// has its own folder, configuration and filled database, and no test sees the changes of another.
class AdminTool : public testing::Test {
protected:
    // Has to stay the first member: the initializers of the two paths below read folder.path, and
    // members are initialized in the order of their declaration.
    temporary_folder folder;
    std::filesystem::path database = folder.path / "guestbook.db";
    std::filesystem::path config = folder.path / "quillnote.conf";

    // By default the database is an SQLite file in the test's folder. Fixtures that run on a
    // chosen engine override this and do not call it, so that only their own database is filled.
    void SetUp() override { use(database.string()); }

    // The configuration names `setting`, whose database holds the fixture.
    void use(const std::string& setting) {
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before any process reads it. Opening it also empties it: a second use() within
        // a test points the same configuration at another database.
        std::ofstream(config) << "database = " << setting << "\n";
        store_status status;
        // Opens the store in the test's own process, creating the database if need be. An ASSERT
        // in here leaves only use() itself; called from SetUp, its failure still keeps googletest
        // from running the test's body.
        store* s = open_store({setting, 60000}, status);
        ASSERT_NE(s, nullptr) << status.detail;
        // Filled by import_entries and not looked at: the commands' own output shows later whether
        // all four entries are there.
        int added = 0;
        ASSERT_TRUE(import_entries(*s, fixture_entries(), added));
        // Closed before the tool is started, so that the tool meets the database as a separate
        // process would, with no connection of the test still open.
        close_store(s);
    }

    // Runs the tool once and gives back its output, errors and exit status. The test's folder is
    // the working folder, so relative names such as "other.conf" or "export.jsonl" in the
    // arguments mean files that the test wrote there.
    response run(std::vector<std::string> arguments, std::string input = {},
                 std::vector<std::string> environment = {}) const {
        request r;
        // Set even when the caller gives none, so that a test which passes no QUILLNOTE_CONFIG or
        // HOME runs with exactly the list it gave.
        r.environment = std::move(environment);
        r.arguments = std::move(arguments);
        r.body = std::move(input);
        return run_program(admin, folder.path, r);
    }

    response run_with_config(std::vector<std::string> arguments, std::string input = {}) const {
        // Global options have to stand before the command, hence the insertion at the front:
        // {"show", "1"} becomes --config PATH show 1.
        arguments.insert(arguments.begin(), {"--config", config.string()});
        return run(std::move(arguments), std::move(input));
    }
};

// What --help prints: the usage that follows a usage error's own line.
const std::string& usage_text() {
    // Asked from the tool once and kept for the rest of the run. Help needs no configuration, so
    // this works outside any test's folder, and no copy of the usage has to be kept in step here.
    static const std::string text = [] {
        request r;
        r.environment = {};
        r.arguments = {"--help"};
        return run_program(admin, std::filesystem::temp_directory_path(), r).out;
    }();
    return text;
}

// One line that names the problem, ended, and then the usage: a message
// that ran into the usage would leave its last word on the usage's line.
void expect_problem_then_usage(const std::string& err) {
    // Checked first because an empty usage text would make the ends_with below true for any
    // message. As a plain function, this one returns to its caller after a failed ASSERT, and the
    // test goes on.
    ASSERT_TRUE(usage_text().starts_with("usage: quillnote-admin")) << usage_text();
    ASSERT_TRUE(err.ends_with(usage_text())) << err;
    // The length cannot wrap below zero, since err was just shown to end with the whole usage
    // text. For a run without a command this leaves "quillnote-admin: no command given" and its
    // line end.
    const std::string problem = err.substr(0, err.size() - usage_text().size());
    EXPECT_TRUE(problem.starts_with("quillnote-admin: ")) << err;
    EXPECT_TRUE(problem.ends_with("\n")) << err;
    // Together with the line end required above, a count of one means that the problem takes a
    // single line.
    EXPECT_EQ(std::count(problem.begin(), problem.end(), '\n'), 1) << err;
}

// One run of the tool and what must come of it. A second command can follow to show the effect on
// the database, because a command's own output does not prove that it stored anything.
struct command_case {
    const char* what;
    std::vector<std::string> arguments;
    // 0 for success, 1 when the command could not do all that was asked, 2 for wrong usage. A 2
    // also makes the test demand the usage text after the message.
    int exit_status;
    std::string out;                // exactly
    std::string err;                // contained; empty: no message at all
    std::vector<std::string> then;  // a command run afterwards ...
    std::string then_out;           // ... and its output
};

// Builds a row with the follow-up left out where there is none. The pointer in what is kept as it
// is, so it has to be a string literal or something else that outlives the tests.
command_case command_row(const char* what, std::vector<std::string> arguments, int exit_status,
                         std::string out, std::string err, std::vector<std::string> then = {},
                         std::string then_out = {}) {
    return {what,           std::move(arguments), exit_status,        std::move(out),
            std::move(err), std::move(then),      std::move(then_out)};
}

// googletest finds this by the argument's type, so it has to stay in the namespace of
// command_case. Failures then name the row instead of showing its bytes.
void PrintTo(const command_case& c, std::ostream* out) {
    *out << c.what;
}

// The commands give the same output on either engine.
class AdminCommand : public AdminTool, public testing::WithParamInterface<std::tuple<engine, command_case>> {
protected:
    // Fills a database on the row's engine only. An empty setting means that the engine is not to
    // be had here, with the reason in why_not; GTEST_SKIP then returns from SetUp and the body
    // does not run.
    void SetUp() override {
        std::string why_not;
        const std::string setting =
            new_test_database(std::get<0>(GetParam()), folder.path, "guestbook", why_not);
        if (setting.empty()) {
            GTEST_SKIP() << why_not;
        }
        use(setting);
    }
};

// Runs the row's command on fresh entries, so rows that delete or hide do not disturb one another.
// Standard output has to match exactly, standard error only in part unless it must be empty.
TEST_P(AdminCommand, GivesItsOutputAndStatus) {
    const command_case& c = std::get<1>(GetParam());
    const response result = run_with_config(c.arguments);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(result.out, c.out);
    // An empty expectation needs its own branch: a search for an empty text succeeds in any
    // message, so stray errors would pass unseen.
    if (c.err.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    if (c.exit_status == 2) {
        expect_problem_then_usage(result.err);
    }
    // Runs after failed commands as well. "approve 99 2" ends with 1 for the unknown id, and the
    // empty list of held entries then shows that entry 2 was approved all the same.
    if (!c.then.empty()) {
        const response after = run_with_config(c.then);
        EXPECT_EQ(after.exit_status, 0) << after.err;
        EXPECT_EQ(after.out, c.then_out);
    }
}

// Entry 4 as list prints it: id, time, name and message, parted by tabs. Its escape and bell
// characters come out as "?", so that an entry cannot steer the terminal of whoever reads the
// list.
const std::string list_newest = "4\t2026-01-01T03:00:00Z\tDee?[2J\tcontrol ? bell\n";
// Entry 1's message is "Hello", a line end and "world"; the list shows its first line and " ..."
// for the rest. Entries 2 and 3 are absent because they are held and hidden.
const std::string list_published = list_newest + "1\t2026-01-01T00:00:00Z\tAnn\tHello ...\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, AdminCommand,
    testing::Combine(
        testing::Values(engine::sqlite, engine::postgresql),
        testing::Values(
            command_row("list: published, newest first, controls made harmless", {"list"}, 0, list_published,
                        ""),
            command_row("list --held", {"list", "--held"}, 0,
                        "2\t2026-01-01T01:00:00Z\tBob\tBuy \"now\" <b>\n", ""),
            command_row("list --hidden", {"list", "--hidden"}, 0, "3\t2026-01-01T02:00:00Z\tCy\thidden one\n",
                        ""),
            command_row("list --hidden after a hide", {"hide", "1"}, 0, "hidden 1\n", "",
                        {"list", "--hidden"},
                        "3\t2026-01-01T02:00:00Z\tCy\thidden one\n1\t2026-01-01T00:00:00Z\tAnn\tHello ...\n"),
            command_row("list with an unknown option", {"list", "--all"}, 2, "",
                        "list takes only --held or --hidden"),
            command_row("list with both filters", {"list", "--held", "--hidden"}, 2, "",
                        "list takes only --held or --hidden"),
            command_row(
                "show", {"show", "1"}, 0,
                "id: 1\ncreated: 2026-01-01T00:00:00Z\nstate: published\nname: Ann\nemail: ann@example.org\n"
                "homepage: https://example.org/1\ntown: Town 1\nnetwork: 192.0.2.0/24\nmessage:\n  Hello\n"
                "  world\n",
                ""),
            command_row("show a held entry: the rule that held it", {"show", "2"}, 0,
                        "id: 2\ncreated: 2026-01-01T01:00:00Z\nstate: held\nheld: blocked word \"buy\"\n"
                        "name: Bob\nemail: bob@example.org\nhomepage: https://example.org/2\ntown: Town 2\n"
                        "network: 192.0.2.0/24\nmessage:\n  Buy \"now\" <b>\n",
                        ""),
            command_row("show an unknown id", {"show", "99"}, 1, "", "no entry 99"),
            command_row("show without an id", {"show"}, 2, "", "show takes one entry id"),
            command_row("show two ids", {"show", "1", "2"}, 2, "", "show takes one entry id"),
            command_row("show a word", {"show", "one"}, 2, "", "show takes one entry id"),
            command_row("approve", {"approve", "2"}, 0, "approved 2\n", "", {"list", "--held"}, ""),
            command_row("approve an unknown id among known ones", {"approve", "99", "2"}, 1, "approved 2\n",
                        "no entry 99", {"list", "--held"}, ""),
            command_row("hide", {"hide", "1"}, 0, "hidden 1\n", "", {"list"}, list_newest),
            command_row("delete", {"delete", "1", "3"}, 0, "deleted 1\ndeleted 3\n", "", {"show", "4"},
                        "id: 4\ncreated: 2026-01-01T03:00:00Z\nstate: published\nname: Dee?[2J\n"
                        "email: ANN@example.org\nhomepage: https://example.org/4\ntown: Town 4\n"
                        "network: 192.0.2.0/24\nmessage:\n  control ? bell\n"),
            command_row("delete an unknown id", {"delete", "5"}, 1, "", "no entry 5"),
            command_row("delete without ids", {"delete"}, 2, "", "delete takes one or more entry ids"),
            command_row("delete id 0", {"delete", "0"}, 2, "", "entry ids"),
            command_row("delete a negative id", {"delete", "-1"}, 2, "", "entry ids"),
            command_row("erase by e-mail in any letter case", {"erase", "--email", "Ann@Example.org"}, 0,
                        "erased 2 entries\n", "", {"list"}, ""),
            command_row("erase an unknown address", {"erase", "--email", "x@example.org"}, 0,
                        "erased 0 entries\n", ""),
            command_row("erase without an address", {"erase", "--email"}, 2, "",
                        "erase takes --email ADDRESS"),
            command_row("erase with an empty address", {"erase", "--email", ""}, 2, "",
                        "erase takes --email"),
            command_row("purge held entries older than a day", {"purge", "--held-older-than", "1"}, 0,
                        "purged 1 entry\n", "", {"list", "--held"}, ""),
            command_row("purge with days far back", {"purge", "--held-older-than", "100000"}, 0,
                        "purged 0 entries\n", ""),
            command_row("purge with a word for days", {"purge", "--held-older-than", "x"}, 2, "", "DAYS"),
            command_row("purge without its option", {"purge", "7"}, 2, "", "DAYS"),
            command_row("export", {"export"}, 0, fixture_export, ""),
            command_row("export with an argument", {"export", "all"}, 2, "", "export takes no arguments"),
            command_row("import without a file", {"import"}, 2, "", "import takes one FILE"),
            command_row("import a missing file", {"import", "missing.jsonl"}, 1, "",
                        "missing.jsonl: cannot be read: No such file or directory"),
            command_row("backup onto an existing file", {"backup", "quillnote.conf"}, 1, "",
                        "already exists"),
            command_row("backup without a file", {"backup"}, 2, "", "backup takes one FILE"),
            command_row("an unknown command", {"frobnicate"}, 2, "", "unknown command frobnicate"),
            command_row("check with a stray argument", {"check", "--site"}, 2, "", "check takes"))),
    [](const testing::TestParamInfo<std::tuple<engine, command_case>>& info) {
        // Test names must be unique and may hold only letters, digits and underscores, so the free
        // text of what cannot serve. The index counts through both engines; a row put in the
        // middle renumbers those behind it.
        return engine_name(std::get<0>(info.param)) + "_case" + std::to_string(info.index);
    });

TEST_F(AdminTool, GlobalOptionsAndTheConfigurationsPlace) {
    // Nothing names a configuration here, yet the complaint is about the command: usage is checked
    // before any configuration is read.
    const response none = run({});
    EXPECT_EQ(none.exit_status, 2);
    EXPECT_NE(none.err.find("no command given"), std::string::npos) << none.err;

    // Asked for, the usage goes to standard output with status 0. After a usage error the same
    // text goes to standard error, which the exact comparisons below rely on.
    const response help = run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("usage: quillnote-admin"), std::string::npos);
    EXPECT_EQ(help.err, "");

    EXPECT_EQ(none.err, "quillnote-admin: no command given\n" + help.out);

    const response unknown = run({"--verbose", "list"});
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_EQ(unknown.err, "quillnote-admin: unknown option --verbose\n" + help.out);

    // Without --config the tool takes the path from QUILLNOTE_CONFIG. The full list proves that
    // the named file was read and its database opened.
    const response from_environment = run({"list"}, {}, {"QUILLNOTE_CONFIG=" + config.string()});
    EXPECT_EQ(from_environment.exit_status, 0) << from_environment.err;
    EXPECT_EQ(from_environment.out, list_published);

    // The exact comparison also shows that a file which cannot be read is status 1 with one line,
    // and that no usage follows it as it would after a usage error.
    const response missing = run({"--config", "none.conf", "list"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "quillnote-admin: none.conf: cannot be read: No such file or directory\n");

    // The error sits on the second line, so the message has to name ":2:" along with the file as
    // it was given on the command line.
    std::ofstream(folder.path / "bad.conf") << "database = x.db\npage_size = lots\n";
    const response bad = run({"--config", "bad.conf", "list"});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_NE(bad.err.find("bad.conf:2: page_size"), std::string::npos) << bad.err;
}

TEST_F(AdminTool, ExportThenImportIntoAnEmptyDatabaseGivesTheSameEntries) {
    const response exported = run_with_config({"export"});
    ASSERT_EQ(exported.exit_status, 0) << exported.err;

    // other.db does not exist yet; the tool creates it when it first opens this configuration.
    const std::filesystem::path other_config = folder.path / "other.conf";
    std::ofstream(other_config) << "database = " << (folder.path / "other.db").string() << "\n";
    // The same as run_with_config, but with the second database, so that the export of the first
    // can be read while the other one is filled.
    const auto run_other = [&](std::vector<std::string> arguments, std::string input = {}) {
        arguments.insert(arguments.begin(), {"--config", other_config.string()});
        return run(std::move(arguments), std::move(input));
    };
    // Entry 4's name and message hold controls, which the next step
    // refuses: only a trusted export, kept as is, brings them in.
    const response checked = run_other({"import", "-"}, exported.out);
    EXPECT_EQ(checked.exit_status, 1);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(
        checked.err,
        "quillnote-admin: standard input:4: the guestbook would refuse this entry: Your name holds control "
        "characters or line ends. The message holds control characters other than line ends and tabs.\n"
        "quillnote-admin: nothing was imported\n");
    // The same bytes as before, now taken as they stand. The count has to be 4: any entry left
    // over from the refused import would show as already present.
    const response first = run_other({"import", "--keep-as-is", "-"}, exported.out);
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.out, "imported 4 entries, 0 already present\n");
    // Written out and closed within the statement, so the next run can take the entries from a
    // named file instead of standard input. All four ids are known by then, and a repeated import
    // adds none.
    std::ofstream(folder.path / "export.jsonl") << exported.out;
    const response second = run_other({"import", "--keep-as-is", "export.jsonl"});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(second.out, "imported 0 entries, 4 already present\n");

    // Byte for byte the first export, so ids, times, states, the hold reason and the control
    // characters all came through the round trip.
    const response again = run_other({"export"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, exported.out);

    // The backup of this SQLite database is itself a database: named in a configuration of its
    // own, it opens and exports the same entries.
    const response backup = run_other({"backup", "copy.db"});
    EXPECT_EQ(backup.exit_status, 0) << backup.err;
    EXPECT_EQ(backup.out, "backup written to copy.db\n");
    std::ofstream(folder.path / "copy.conf") << "database = " << (folder.path / "copy.db").string() << "\n";
    const response from_copy = run({"--config", "copy.conf", "export"});
    EXPECT_EQ(from_copy.out, exported.out);
}

// The backup holds every e-mail address: it is its maker's alone, on
// either engine, whatever the umask would let others read.
TEST_F(AdminTool, ABackupIsReadableByItsMakerAlone) {
    // Both engines are tried within one test. One that is not available is passed over with a
    // note, because GTEST_SKIP would end the test before the other had its turn.
    for (const engine kind : {engine::sqlite, engine::postgresql}) {
        std::string why_not;
        const std::string setting = new_test_database(kind, folder.path, "backed_up", why_not);
        if (setting.empty()) {
            std::cout << engine_name(kind) << " skipped: " << why_not << "\n";
            continue;
        }
        // SetUp has already filled the default database; this points the configuration at the
        // engine's own one and fills that.
        use(setting);
        const std::filesystem::path copy = folder.path / ("copy-" + engine_name(kind));
        // The child inherits the umask. With 0 it takes no bits away, so the mode found below is
        // the one that the tool itself asked for; under a umask such as 077 the test would pass
        // whatever the tool did.
        const mode_t mask = umask(0);
        const response made = run_with_config({"backup", copy.string()});
        // Put back before the first ASSERT, which could otherwise return early and leave later
        // tests of this process with an open umask.
        umask(mask);
        ASSERT_EQ(made.exit_status, 0) << made.err;
        struct stat info {};
        ASSERT_EQ(stat(copy.c_str(), &info), 0) << engine_name(kind);
        // The mask drops the file type and keeps the permissions along with the set-id and sticky
        // bits, so none of those may be set either.
        EXPECT_EQ(info.st_mode & 07777, 0600U) << engine_name(kind);
        EXPECT_EQ(info.st_uid, geteuid()) << engine_name(kind);
    }
}

struct import_case {
    const char* what;
    std::string lines;
    // Begins with the line number and is looked for right behind "standard input:", which ties the
    // message to the right line.
    std::string err;  // the report of the first bad line
};

void PrintTo(const import_case& c, std::ostream* out) {
    *out << c.what;
}

// Takes SetUp from AdminTool and so runs on SQLite. Several lists of cases are given to it further
// down: lines, content, ids and times.
class AdminImport : public AdminTool, public testing::WithParamInterface<import_case> {};

TEST_P(AdminImport, AMalformedLineIsNamedAndNothingIsImported) {
    // A sound entry with an id that the fixture does not use. Were it stored before the bad line
    // is met, the comparison of the whole export at the end would show it.
    const std::string good =
        R"({"id":10,"created":"2026-02-01T00:00:00Z","name":"N","email":"","homepage":"","town":"","message":"m","network":"n","state":"held"})";
    const response result = run_with_config({"import", "-"}, good + "\n" + GetParam().lines);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("quillnote-admin: standard input:" + GetParam().err), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("nothing was imported"), std::string::npos) << result.err;
    EXPECT_EQ(run_with_config({"export"}).out, fixture_export);
}

// The first half of an entry, up to and including the comma after homepage. Cases that go wrong in
// a later field add town, message, network and state themselves.
const std::string line_head =
    R"({"id":11,"created":"2026-02-01T00:00:00Z","name":"N","email":"","homepage":"",)";

INSTANTIATE_TEST_SUITE_P(
    Lines, AdminImport,
    testing::Values(
        import_case{"not JSON", "{\"id\":\n", "2: not JSON"},
        import_case{"an array", "[1,2]\n", "2: not a JSON object"},
        import_case{"a missing field",
                    R"({"id":11})"
                    "\n",
                    "2: no \"created\" field"},
        import_case{"an unknown field",
                    line_head + R"("town":"","message":"m","network":"n","state":"held","ip":"1"})"
                                "\n",
                    "2: unknown field \"ip\""},
        import_case{"a bad state",
                    line_head + R"("town":"","message":"m","network":"n","state":"gone"})"
                                "\n",
                    "2: \"state\" must be"},
        import_case{"a number for the hold reason",
                    line_head + R"("town":"","message":"m","network":"n","state":"held","hold_reason":3})"
                                "\n",
                    "2: \"hold_reason\" must be text"},
        import_case{"a number for text",
                    line_head + R"("town":5,"message":"m","network":"n","state":"held"})"
                                "\n",
                    "2: \"town\" must be text"},
        import_case{
            "a bad time",
            R"({"id":11,"created":"2026-02-30T00:00:00Z","name":"N","email":"","homepage":"","town":"","message":"m","network":"n","state":"held"})"
            "\n",
            "2: \"created\" is not an RFC 3339 time"},
        import_case{
            "an id of 0",
            R"({"id":0,"created":"2026-02-01T00:00:00Z","name":"N","email":"","homepage":"","town":"","message":"m","network":"n","state":"held"})"
            "\n",
            "2: \"id\" must be positive"},
        import_case{
            "an id twice, after a blank line",
            "\n"
            R"({"id":10,"created":"2026-02-01T00:00:00Z","name":"N","email":"","homepage":"","town":"","message":"m","network":"n","state":"held"})"
            "\n",
            "3: id 10 is also on line 1"},
        import_case{"invalid UTF-8",
                    line_head + "\"town\":\"\xff\",\"message\":\"m\",\"network\":\"n\",\"state\":\"held\"}\n",
                    "2: not JSON"},
        import_case{"a lone surrogate escape",
                    line_head + R"("town":"\ud800","message":"m","network":"n","state":"held"})"
                                "\n",
                    "2: not JSON"},
        import_case{"a null for text",
                    line_head + R"("town":"","message":"m","network":"n","state":null})"
                                "\n",
                    "2: \"state\" must be text"},
        import_case{"deep nesting where text belongs",
                    line_head + R"("town":)" + std::string(100000, '[') + std::string(100000, ']') +
                        R"(,"message":"m","network":"n","state":"held"})"
                        "\n",
                    "2: \"town\" must be text"},
        import_case{"deep nesting for a line", std::string(100000, '[') + std::string(100000, ']') + "\n",
                    "2: not a JSON object"}),
    [](const testing::TestParamInfo<import_case>& info) { return "case" + std::to_string(info.index); });

// A line whose JSON is sound but whose `field` holds `value`.
std::string line_with(const std::string& field, const std::string& value, int id = 11) {
    // ordered_json keeps the fields in this order, that of an export. Id 11 differs from the sound
    // line's 10, so no case is refused for a repeated id by accident.
    nlohmann::ordered_json line = {{"id", id},       {"created", "2026-02-01T00:00:00Z"},
                                   {"name", "N"},    {"email", ""},
                                   {"homepage", ""}, {"town", ""},
                                   {"message", "m"}, {"network", "n"},
                                   {"state", "held"}};
    // Replaces a field where it stands. The value is written as JSON text whatever it holds, so
    // numbers and nulls need lines spelled out by hand.
    line[field] = value;
    // dump() writes control characters as escapes, so a value with an ESC or a NUL still makes a
    // single sound line. It throws on invalid UTF-8, which is why that case is not built with this
    // function.
    return line.dump() + "\n";
}

// The cases that use this end their expected text with the line end, so a further reason added to
// the message would fail them. They touch the limits from outside, such as 4001 characters where
// 4000 are allowed, and the NUL case gives its length of 7 because a C string would end at the
// NUL. Two problems in one line are told together, joined by a blank.
const std::string refused = "2: the guestbook would refuse this entry: ";

// What the next step refuses is refused by import too, with the next
// step's own reasons.
INSTANTIATE_TEST_SUITE_P(
    Content, AdminImport,
    testing::Values(
        import_case{"an empty name", line_with("name", ""), refused + "Your name is missing.\n"},
        import_case{"a name of white space", line_with("name", " \u3000 "),
                    refused + "Your name is missing.\n"},
        import_case{"a name of 20 MB", line_with("name", std::string(20 << 20, 'n')),
                    refused + "Your name is longer than 80 characters.\n"},
        import_case{"a control in the name", line_with("name", "Dee\x1b[2J"),
                    refused + "Your name holds control characters or line ends.\n"},
        import_case{"a C1 control in the town", line_with("town", "T\u0085x"),
                    refused + "The hometown holds control characters or line ends.\n"},
        import_case{"a bell in the message", line_with("message", "a \a bell"),
                    refused + "The message holds control characters other than line ends and tabs.\n"},
        import_case{"a NUL in the message", line_with("message", std::string("a \0 nul", 7)),
                    refused + "The message holds control characters other than line ends and tabs.\n"},
        import_case{"a javascript: homepage", line_with("homepage", "javascript:alert(1)"),
                    refused + "The homepage must be an http or https address.\n"},
        import_case{"an e-mail address without \"@\"", line_with("email", "ann.example.org"),
                    refused + "The e-mail address needs one \"@\" with text before and after it.\n"},
        import_case{"a message of 4001 characters", line_with("message", std::string(4001, 'm')),
                    refused + "The message is longer than 4000 characters.\n"},
        import_case{
            "two problems in one line",
            R"({"id":11,"created":"2026-02-01T00:00:00Z","name":"","email":"","homepage":"ftp://x","town":"","message":"m","network":"n","state":"held"})"
            "\n",
            refused + "Your name is missing. The homepage must be an http or https address.\n"}),
    [](const testing::TestParamInfo<import_case>& info) { return "content" + std::to_string(info.index); });

// --keep-as-is takes an export's text as it stands, but never JSON that
// is not an entry.
TEST_F(AdminTool, ImportKeepsATrustedExportAsIsButNotMalformedLines) {
    // Two lines that the content checks would refuse: id 11 with no name and id 12 with a
    // javascript: homepage.
    const std::string lines = line_with("name", "") + line_with("homepage", "javascript:alert(1)", 12);
    const response kept = run_with_config({"import", "--keep-as-is", "-"}, lines);
    EXPECT_EQ(kept.exit_status, 0) << kept.err;
    EXPECT_EQ(kept.out, "imported 2 entries, 0 already present\n");
    // Shown exactly as it came in, which proves that the value was kept and not merely let through
    // with changes.
    const response shown = run_with_config({"show", "12"});
    EXPECT_NE(shown.out.find("\nhomepage: javascript:alert(1)\n"), std::string::npos) << shown.out;

    // Checked, a value is stored as the next step stores it.
    EXPECT_EQ(run_with_config({"import", "-"}, line_with("homepage", " example.org ", 13)).exit_status, 0);
    EXPECT_NE(run_with_config({"show", "13"}).out.find("\nhomepage: http://example.org\n"),
              std::string::npos);

    const response malformed = run_with_config({"import", "--keep-as-is", "-"}, R"({"id":1e400})"
                                                                                "\n");
    EXPECT_EQ(malformed.exit_status, 1);
    EXPECT_NE(malformed.err.find("standard input:1: a number out of range"), std::string::npos)
        << malformed.err;
    // Both are usage errors: the option does not stand in for the file, and it is not taken behind
    // the file either.
    EXPECT_EQ(run_with_config({"import", "--keep-as-is"}).exit_status, 2);
    EXPECT_EQ(run_with_config({"import", "-", "--keep-as-is"}).exit_status, 2);
}

// Entries as the next step stores them, from posted forms with all that a
// visitor may send, go out and come back in without --keep-as-is, on
// either engine: the checks take what they once gave as it stands.
std::string repeated(const std::string& text, int times) {
    // For texts of several bytes, which the fill constructor of std::string cannot repeat: 40
    // times "é" are 80 bytes in UTF-8 but 40 characters.
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

TEST_F(AdminTool, EntriesTheNextStepStoredComeBackWithoutKeepAsIs) {
    const std::vector<entry_form> posted = {
        {"  Ann  ", " ann@example.org ", "example.org/path?q=1#x", "Zürich", "Hello\r\nworld\r\n\tindented"},
        {"\u00a0Бо́б\u3000", "", "http://", "", "<b>bold</b> & \"quoted\" 'text' \U0001F600\rend"},
        {std::string(40, 'x') + repeated("é", 40), "a@b", "HTTPS://Example.ORG", std::string(80, 't'),
         std::string(4000, 'm')},
    };
    for (const engine kind : {engine::sqlite, engine::postgresql}) {
        std::string why_not;
        // Two databases on the same engine, neither of them filled by use(): one gets the posted
        // entries, the other the import.
        const std::string from = new_test_database(kind, folder.path, "stored", why_not);
        const std::string to = new_test_database(kind, folder.path, "imported", why_not);
        if (from.empty() || to.empty()) {
            std::cout << engine_name(kind) << " skipped: " << why_not << "\n";
            continue;
        }
        store_status status;
        store* s = open_store({from, 60000}, status);
        ASSERT_NE(s, nullptr) << status.detail;
        for (const entry_form& form : posted) {
            // Receives the form as it is to be stored. The entry is built from this and not from
            // the posted form, so the export holds values that have been through the checks once.
            entry_form checked;
            ASSERT_EQ(check_entry(form, checked).size(), 0U) << form.name;
            guestbook_entry e;
            e.name = checked.name;
            e.email = checked.email;
            e.homepage = checked.homepage;
            e.town = checked.town;
            e.message = checked.message;
            e.network = "2001:db8::/48";
            // The store gives the entry its id and time, which are left unset here. Both travel in
            // the export and have to come back unchanged.
            const submission stored = submit_entry(*s, e, {1000, 600, 1000, 86400});
            ASSERT_EQ(stored.result, submission_result::stored) << stored.status.detail;
        }
        close_store(s);
        // Written anew for each engine, so the same two names mean that engine's pair of
        // databases.
        std::ofstream(folder.path / "from.conf") << "database = " << from << "\n";
        std::ofstream(folder.path / "to.conf") << "database = " << to << "\n";
        const response exported = run({"--config", "from.conf", "export"});
        ASSERT_EQ(exported.exit_status, 0) << exported.err;
        // This has no --keep-as-is, which is the point of the test: a value that the checks
        // changed or refused on their second pass would show as an error here or as a difference
        // in the last comparison.
        const response imported = run({"--config", "to.conf", "import", "-"}, exported.out);
        EXPECT_EQ(imported.exit_status, 0) << engine_name(kind) << ": " << imported.err;
        EXPECT_EQ(imported.out, "imported 3 entries, 0 already present\n");
        EXPECT_EQ(run({"--config", "to.conf", "export"}).out, exported.out) << engine_name(kind);
    }
}

// Times that are not RFC 3339 date-times, each refused rather than read as
// another time: a month 00 would be December of the year before.
std::vector<import_case> bad_times() {
    std::vector<import_case> rows;
    // Each text breaks one thing: a month, day, hour or minute out of range, a day that its month
    // lacks (2023 is no leap year), junk before or after, a fraction without digits, a missing
    // zone, an offset of 24 hours or 60 minutes, a blank for the "T", or a field too short.
    for (const char* created : {
             "2024-00-10T12:00:00Z",      "2024-13-10T12:00:00Z",       "2024-01-00T12:00:00Z",
             "2023-02-29T12:00:00Z",      "2024-04-31T12:00:00Z",       "2024-01-10T24:00:00Z",
             "2024-01-10T12:60:00Z",      "2024-01-10T12:00:61Z",       "2024-01-10T12:00:00Zjunk",
             "2024-01-10T12:00:00Z ",     "2024-01-10T12:00:00+01:00x", "2024-01-10T12:00:00.5Z0",
             "2024-01-10T12:00:00.Z",     "2024-01-10T12:00:00",        "2024-01-10T12:00:00+24:00",
             "2024-01-10T12:00:00+01:60", "2024-01-10 12:00:00Z",       "2024-1-10T12:00:00Z",
             "2024-01-10T12:00Z",         "x2024-01-10T12:00:00Z",
         }) {
        // The time serves as the name of the row too. The pointer stays good because these are
        // string literals, which last as long as the program.
        rows.push_back(
            {created,
             std::string(R"({"id":11,"created":")") + created +
                 R"(","name":"N","email":"","homepage":"","town":"","message":"m","network":"n","state":"held"})"
                 "\n",
             "2: \"created\" is not an RFC 3339 time"});
    }
    // Times that export could not write back as RFC 3339.
    for (const char* created : {"0000-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"}) {
        // These are sound in themselves but leave the four-digit years once turned into UTC: 00:30
        // at +01:00 on the first day of year 0000 is 23:30 of the day before, and 23:30 at -01:00
        // on the last day of 9999 is 00:30 in the year 10000.
        rows.push_back(
            {created,
             std::string(R"({"id":11,"created":")") + created +
                 R"(","name":"N","email":"","homepage":"","town":"","message":"m","network":"n","state":"held"})"
                 "\n",
             "2: \"created\" falls outside the years 0000 to 9999"});
    }
    return rows;
}

// Numbers that are not an id: each refused with its line, never the end of
// the tool (a number beyond a double's range made the JSON reader throw).
std::vector<import_case> bad_ids() {
    std::vector<import_case> rows;
    // The edges of the number types. 9223372036854775807 is the largest signed 64-bit value; one
    // more still fits an unsigned one and is called too large. 18446744073709551616 fits neither,
    // so the JSON library reads it as a floating-point number, and it is refused like 1.0 and 1e3,
    // which are whole only in value. 1e400 is beyond even a double.
    for (const auto& [id, err] : std::vector<std::pair<const char*, std::string>>{
             {"1e400", "2: a number out of range: number overflow parsing '1e400'"},
             {"-1e400", "2: a number out of range"},
             {"9223372036854775808", "2: \"id\" is larger than 9223372036854775807"},
             {"18446744073709551615", "2: \"id\" is larger than 9223372036854775807"},
             {"18446744073709551616", "2: \"id\" must be a whole number"},
             {"-9223372036854775808", "2: \"id\" must be positive"},
             {"-1", "2: \"id\" must be positive"},
             {"1.0", "2: \"id\" must be a whole number"},
             {"1e3", "2: \"id\" must be a whole number"},
             {"\"11\"", "2: \"id\" must be a whole number"},
             {"[11]", "2: \"id\" must be a whole number"},
             {"true", "2: \"id\" must be a whole number"},
         }) {
        // The id goes into the line unquoted, just as it stands in the list, so the reader meets
        // the very number. line_with would have made text of it.
        rows.push_back(
            {id,
             R"({"id":)" + std::string(id) +
                 R"(,"created":"2026-02-01T00:00:00Z","name":"N","email":"","homepage":"","town":"","message":"m","network":"n","state":"held"})"
                 "\n",
             err});
    }
    // The same overflow in a field that wants text. The range is reported and not the wrong type,
    // as the number already fails while the JSON is read.
    rows.push_back({"a number too large for a double where text belongs",
                    line_head + R"("town":1e400,"message":"m","network":"n","state":"held"})"
                                "\n",
                    "2: a number out of range"});
    return rows;
}

// googletest puts the name before the comma in front of the suite's name, so each list given to
// AdminImport needs a name of its own.
INSTANTIATE_TEST_SUITE_P(Ids, AdminImport, testing::ValuesIn(bad_ids()),
                         [](const testing::TestParamInfo<import_case>& info) {
                             return "id" + std::to_string(info.index);
                         });

INSTANTIATE_TEST_SUITE_P(Times, AdminImport, testing::ValuesIn(bad_times()),
                         [](const testing::TestParamInfo<import_case>& info) {
                             return "time" + std::to_string(info.index);
                         });

// An export from before hold reasons were kept has lines without one: they
// import, and a held entry among them shows that its reason is unknown. A
// reason in a line is kept, shown, and exported again.
TEST_F(AdminTool, ImportTakesLinesWithAndWithoutAHoldReason) {
    // Ends with the comma after homepage, so that the two halves together give exactly the line
    // that export should print later.
    const std::string head =
        R"({"id":50,"created":"2026-02-01T00:00:00Z","name":"N","email":"","homepage":"",)";
    // Held, but with no hold_reason field: the field may be absent, and the import has to take the
    // line.
    const std::string old_line = head + R"("town":"","message":"m","network":"n","state":"held"})";
    const std::string new_line =
        R"({"id":51,"created":"2026-02-01T00:00:00Z","name":"N","email":"","homepage":"","town":"","message":"m2","network":"n","state":"published","hold_reason":"moderation holds every entry"})";
    const response result = run_with_config({"import", "-"}, old_line + "\n" + new_line + "\n");
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "imported 2 entries, 0 already present\n");
    // The missing reason appears as "unknown" in show only. It is not written into the entry, as
    // the export at the end proves.
    const response old_shown = run_with_config({"show", "50"});
    EXPECT_NE(old_shown.out.find("state: held\nheld: unknown\nname: N\n"), std::string::npos)
        << old_shown.out;
    // Held when stored, published since: the reason is still told.
    const response new_shown = run_with_config({"show", "51"});
    EXPECT_NE(new_shown.out.find("state: published\nheld: moderation holds every entry\nname: N\n"),
              std::string::npos)
        << new_shown.out;
    // Both lines in a row and unchanged: the old one still has no hold_reason, so no invented
    // reason is exported, and the new one kept its own although the entry is published.
    const response exported = run_with_config({"export"});
    EXPECT_NE(exported.out.find(old_line + "\n" + new_line + "\n"), std::string::npos) << exported.out;
}

TEST_F(AdminTool, ImportKeepsIdsTimesAndStatesAndTakesAnyOffset) {
    // 02:30:00.75 at an offset of +02:30 is 00:00:00.75 in UTC. Times are kept in whole seconds,
    // so the fraction is dropped and show prints 2026-02-01T00:00:00Z.
    const std::string line =
        R"({"id":40,"created":"2026-02-01T02:30:00.75+02:30","name":"N","email":"","homepage":"","town":"","message":"m","network":"n","state":"hidden"})";
    const response result = run_with_config({"import", "-"}, line + "\n");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const response shown = run_with_config({"show", "40"});
    EXPECT_EQ(shown.exit_status, 0) << shown.err;
    EXPECT_NE(shown.out.find("created: 2026-02-01T00:00:00Z\nstate: hidden\n"), std::string::npos)
        << shown.out;

    // A year before 1000 keeps its four digits, so that the export imports.
    const std::string early =
        R"({"id":41,"created":"0999-12-31T23:59:59Z","name":"N","email":"","homepage":"","town":"","message":"m","network":"n","state":"held"})";
    // This time lies before 1970 and so counts as negative seconds. Export has to give back the
    // very same line, year 0999 with its zero included.
    EXPECT_EQ(run_with_config({"import", "-"}, early + "\n").exit_status, 0);
    EXPECT_NE(run_with_config({"export"}).out.find(early + "\n"), std::string::npos);
}

// ---- Comments moved from another site ----

const std::filesystem::path fixtures = QUILLNOTE_ADMIN_FIXTURES;

// Imports from other services run on either engine, because finding an entry again by its source
// id is work for the database.
class AdminFromAnotherSite : public AdminTool, public testing::WithParamInterface<engine> {
protected:
    void SetUp() override {
        std::string why_not;
        const std::string setting = new_test_database(GetParam(), folder.path, "guestbook", why_not);
        if (setting.empty()) {
            GTEST_SKIP() << why_not;
        }
        use(setting);
    }
    // The export's lines after the fixture's four entries.
    std::string exported_after_fixture() const {
        const response exported = run_with_config({"export"});
        EXPECT_EQ(exported.exit_status, 0) << exported.err;
        EXPECT_TRUE(exported.out.starts_with(fixture_export)) << exported.out;
        // The checks above do not stop the function, and substr throws when its start lies past
        // the end. The smaller of the two sizes gives an empty text for an export that came out
        // short.
        return exported.out.substr(std::min(exported.out.size(), fixture_export.size()));
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, AdminFromAnotherSite, testing::Values(engine::sqlite, engine::postgresql),
                         [](const testing::TestParamInfo<engine>& info) { return engine_name(info.param); });

// The guestbook page's approved and held comments come in, in the order of
// their times, with names, times in UTC, homepages, addresses' networks
// and messages as text; spam, trash, pingbacks, trackbacks and the other
// page's comments stay out, and a second import adds nothing.
TEST_P(AdminFromAnotherSite, ImportsTheGuestbooksWordPressCommentsOnce) {
    // The tool repeats this path in its messages. It works in the test's folder and not in that of
    // the fixtures, so the path has to lead to the file from there as well.
    const std::string file = (fixtures / "wordpress_export.xml").string();
    // Two pages in the file have comments and nothing says which is the guestbook. The tool lists
    // both, with the names that --page would take, and imports neither.
    const response unclear = run_with_config({"import", "--from", "wordpress", file});
    EXPECT_EQ(unclear.exit_status, 1);
    EXPECT_EQ(unclear.out, "");
    EXPECT_EQ(unclear.err, "quillnote-admin: " + file +
                               " holds comments of 2 pages: guestbook (https://example.org/guestbook/),"
                               " hello-world (https://example.org/2019/01/hello-world/); name the"
                               " guestbook's with --page\nquillnote-admin: nothing was imported\n");

    // Here the page is chosen by its short name; further down the same page is chosen by its link.
    const response first = run_with_config({"import", "--from", "wordpress", "--page", "guestbook", file});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.out, "imported 2 entries, 0 already present\n");
    EXPECT_EQ(first.err, "");
    // Ids follow the time of each comment and not its number at the source: comment 102 of
    // February becomes entry 5, comment 101 of March entry 6. The addresses have shrunk to their
    // networks, /48 for IPv6 and /24 for IPv4, and the held comment is given a reason of its own.
    const std::string imported =
        R"({"id":5,"created":"2019-02-01T07:30:00Z","name":"Held Harry","email":"","homepage":"","town":"","message":"Waiting for moderation.","network":"2001:db8:1::/48","state":"held","hold_reason":"imported as held","source_id":"wordpress:102"})"
        "\n"
        R"({"id":6,"created":"2019-03-01T09:00:00Z","name":"Ann & Bo","email":"ann@example.org","homepage":"https://ann.example.net/","town":"","message":"First paragraph, with a link.\n\nSecond & last:\none line\nand \"another\" – …","network":"192.0.2.0/24","state":"published","source_id":"wordpress:101"})"
        "\n";
    EXPECT_EQ(exported_after_fixture(), imported);
    // The source has a line of its own between the hold reason and the name, so an operator can
    // find the comment on the site it came from.
    const response shown = run_with_config({"show", "5"});
    EXPECT_NE(
        shown.out.find("state: held\nheld: imported as held\nsource: wordpress:102\nname: Held Harry\n"),
        std::string::npos)
        << shown.out;

    // The page named by its link, with or without its last "/".
    const response again =
        run_with_config({"import", "--from", "wordpress", "--page", "https://example.org/guestbook", file});
    // Nothing new on a second run: the stored source ids tell that both comments are already here,
    // whichever way the page was named.
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, "imported 0 entries, 2 already present\n");
    EXPECT_EQ(exported_after_fixture(), imported);

    // Moved on as the tool's own export, the source ids go along.
    const response exported = run_with_config({"export"});
    std::string why_not;
    const std::string other = new_test_database(GetParam(), folder.path, "other", why_not);
    // A failure and not a skip, because SetUp has already made one database on this engine.
    ASSERT_FALSE(other.empty()) << why_not;
    std::ofstream(folder.path / "other.conf") << "database = " << other << "\n";
    // The fixture's fourth entry holds control characters, so the export as a whole can only come
    // in with --keep-as-is.
    ASSERT_EQ(run({"--config", "other.conf", "import", "--keep-as-is", "-"}, exported.out).exit_status, 0);
    // This database has not seen the WordPress file before. It knows both comments only by the
    // source_id fields that came with the export.
    const response from_other =
        run({"--config", "other.conf", "import", "--from", "wordpress", "--page", "guestbook", file});
    EXPECT_EQ(from_other.out, "imported 0 entries, 2 already present\n") << from_other.err;
}

TEST_P(AdminFromAnotherSite, ImportsTheGuestbooksDisqusPostsOnce) {
    const std::string file = (fixtures / "disqus_export.xml").string();
    const response unclear = run_with_config({"import", "--from", "disqus", file});
    EXPECT_EQ(unclear.exit_status, 1);
    // A Disqus export names its pages by their links, so these are what the message lists and what
    // --page takes.
    EXPECT_EQ(unclear.err, "quillnote-admin: " + file +
                               " holds comments of 2 pages: https://example.org/guestbook/,"
                               " https://example.org/blog/first-post/; name the guestbook's with --page\n"
                               "quillnote-admin: nothing was imported\n");
    // Kept in a variable because the very same command runs twice, and the second run must find
    // both posts.
    const std::vector<std::string> arguments = {
        "import", "--from", "disqus", "--page", "https://example.org/guestbook/", file};
    const response first = run_with_config(arguments);
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.out, "imported 2 entries, 0 already present\n");
    // By time again: post 7005 is two days older than 7001 and becomes entry 5. It has no network,
    // and such a post is imported with an empty one.
    const std::string imported =
        R"({"id":5,"created":"2013-01-21T11:00:00Z","name":"Finn","email":"","homepage":"","town":"","message":"First!","network":"","state":"published","source_id":"disqus:7005"})"
        "\n"
        R"({"id":6,"created":"2013-01-23T09:51:41Z","name":"Cara","email":"cara@example.org","homepage":"","town":"","message":"Lovely site!\n\nSee you & yours\nsoon","network":"203.0.113.0/24","state":"published","source_id":"disqus:7001"})"
        "\n";
    EXPECT_EQ(exported_after_fixture(), imported);
    const response again = run_with_config(arguments);
    EXPECT_EQ(again.out, "imported 0 entries, 2 already present\n") << again.err;
    EXPECT_EQ(exported_after_fixture(), imported);
}

// A whole file of another service and the complaints that it must cause.
struct foreign_file_case {
    const char* what;
    // The value given to --from. It may disagree with the text on purpose, to show that a file of
    // the wrong kind is recognized.
    const char* from;
    std::string text;
    // One or more lines, each of which must end with a line end, as the test cuts the text at
    // them. A complaint about a place begins with ":LINE:", one about the file as a whole with ":
    // ".
    std::string err;  // after "quillnote-admin: FILE", up to "nothing was imported"
};

void PrintTo(const foreign_file_case& c, std::ostream* out) {
    *out << c.what;
}

class AdminForeignFile : public AdminTool, public testing::WithParamInterface<foreign_file_case> {};

// What cannot be imported is named with its file and line, and then
// nothing is imported.
TEST_P(AdminForeignFile, NamesEachProblemWithItsLineAndImportsNothing) {
    const std::filesystem::path file = folder.path / "export.xml";
    std::ofstream(file) << GetParam().text;
    const response result = run_with_config({"import", "--from", GetParam().from, file.string()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    std::string expected;
    // Puts the tool's name and the file's path before each expected line, so two complaints ":14:
    // ..." and ":22: ..." become two full messages. They could not be written out in the table, as
    // the folder is a new one for each test.
    for (std::size_t at = 0; at < GetParam().err.size();) {
        const std::size_t end = GetParam().err.find('\n', at);
        expected += "quillnote-admin: " + file.string() + GetParam().err.substr(at, end + 1 - at);
        at = end + 1;
    }
    // Compared whole: further messages, or the same ones in another order, fail the test.
    EXPECT_EQ(result.err, expected + "quillnote-admin: nothing was imported\n");
    EXPECT_EQ(run_with_config({"export"}).out, fixture_export);
}

const std::string wordpress_head =
    "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:wp=\"http://wordpress.org/export/1.2/\">\n"
    "<channel>\n<item>\n<wp:post_name>guestbook</wp:post_name>\n";
const std::string wordpress_tail = "</item>\n</channel>\n</rss>\n";

// An approved comment of eight lines. Its arguments go in without escaping, so they may not hold
// "&" or "<" unless markup is meant.
std::string wordpress_comment(const std::string& id, const std::string& author, const std::string& url,
                              const std::string& date = "2020-01-01 00:00:00") {
    return "<wp:comment>\n<wp:comment_id>" + id + "</wp:comment_id>\n<wp:comment_author>" + author +
           "</wp:comment_author>\n<wp:comment_author_url>" + url +
           "</wp:comment_author_url>\n<wp:comment_date_gmt>" + date +
           "</wp:comment_date_gmt>\n<wp:comment_content>hi</wp:comment_content>\n"
           "<wp:comment_approved>1</wp:comment_approved>\n</wp:comment>\n";
}

const std::string disqus_head =
    "<?xml version=\"1.0\"?>\n<disqus xmlns=\"http://disqus.com\""
    " xmlns:dsq=\"http://disqus.com/disqus-internals\">\n"
    "<thread dsq:id=\"1\"><link>https://example.org/guestbook/</link></thread>\n";

INSTANTIATE_TEST_SUITE_P(
    Files, AdminForeignFile,
    testing::Values(
        foreign_file_case{"comments the guestbook refuses, and one without a time", "wordpress",
                          wordpress_head + wordpress_comment("1", "Ann", "https://ann.example/") +
                              wordpress_comment("2", " ", "javascript:alert(1)") +
                              wordpress_comment("3", "Bo", "", "0000-00-00 00:00:00") + wordpress_tail,
                          ":14: the guestbook would refuse this entry: Your name is missing. The homepage"
                          " must be an http or https address.\n"
                          ":22: wp:comment_date_gmt is not a time such as 2019-03-01 09:00:00\n"},
        foreign_file_case{
            "a refused comment past line 65535", "wordpress",
            wordpress_head + std::string(70000, '\n') + wordpress_comment("1", "", "") + wordpress_tail,
            ":70006: the guestbook would refuse this entry: Your name is missing.\n"},
        foreign_file_case{"a Disqus post the guestbook refuses", "disqus",
                          disqus_head +
                              "<post dsq:id=\"9\">\n<message><![CDATA[<p>a &#7; bell</p>]]></message>\n"
                              "<createdAt>2013-01-23T09:51:41Z</createdAt>\n"
                              "<author><name>Ann</name></author>\n<thread dsq:id=\"1\"/>\n</post>\n"
                              "<post dsq:id=\"10\">\n<message>m</message>\n<createdAt>yesterday</createdAt>\n"
                              "<thread dsq:id=\"1\"/>\n</post>\n</disqus>\n",
                          ":4: the guestbook would refuse this entry: The message holds control characters"
                          " other than line ends and tabs.\n"
                          ":10: createdAt is not a time such as 2013-01-23T09:51:41Z\n"},
        foreign_file_case{
            "XML that is not well-formed", "wordpress", wordpress_head + "<wp:comment>\n</item>\n",
            ":7: not well-formed XML: Opening and ending tag mismatch: comment line 6 and item\n"},
        foreign_file_case{"a Disqus export read as WordPress's", "wordpress", disqus_head + "</disqus>\n",
                          ": not a WordPress export: its root element is <disqus>, not <rss>\n"},
        foreign_file_case{"an RSS feed without WordPress's elements", "wordpress",
                          "<rss version=\"2.0\"><channel><item><title>t</title></item></channel></rss>\n",
                          ": not a WordPress export: no element of the namespace"
                          " http://wordpress.org/export/1.2/\n"},
        foreign_file_case{"a WordPress export read as Disqus's", "disqus", wordpress_head + wordpress_tail,
                          ": not a Disqus export: its root element is <rss>, not <disqus> of"
                          " http://disqus.com\n"}),
    [](const testing::TestParamInfo<foreign_file_case>& info) {
        return "file" + std::to_string(info.index);
    });

// A file that declares entities naming a file of this machine and an
// address on the network: neither is read, and no text of them is
// imported; the comment comes in without them.
TEST_F(AdminTool, ImportsNoFileOrAddressThatAnExportNames) {
    // A file that the tool could well read, with a text easy to look for: if it were opened, its
    // content would show up in the entry.
    const std::filesystem::path secret = folder.path / "secret.txt";
    std::ofstream(secret) << "root:x:0:0:secret";
    // The path is absolute and brings its own "/", which makes the three slashes of a file address
    // without a host.
    const std::string uri = "file://" + secret.string();
    const std::filesystem::path file = folder.path / "export.xml";
    // Three ways to point outside: an entity for the file, one for a network address, and a
    // parameter entity that the DTD itself uses. The first two stand within the name and the
    // message. The file has one page only, so no --page is needed.
    std::ofstream(file)
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [\n<!ENTITY secret SYSTEM \"" << uri
        << "\">\n<!ENTITY remote SYSTEM \"http://127.0.0.1:9/\">\n<!ENTITY % outside SYSTEM \"" << uri
        << "\">\n%outside;\n]>\n"
        << "<rss version=\"2.0\" xmlns:wp=\"http://wordpress.org/export/1.2/\">\n<channel>\n<item>\n"
        << "<wp:comment>\n<wp:comment_id>9</wp:comment_id>\n"
        << "<wp:comment_author>Mallory&secret;</wp:comment_author>\n"
        << "<wp:comment_date_gmt>2020-01-01 00:00:00</wp:comment_date_gmt>\n"
        << "<wp:comment_content>before &secret;&remote;after</wp:comment_content>\n"
        << "<wp:comment_approved>1</wp:comment_approved>\n</wp:comment>\n"
        << "</item>\n</channel>\n</rss>\n";
    const response result = run_with_config({"import", "--from", "wordpress", file.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "imported 1 entry, 0 already present\n");
    EXPECT_EQ(result.err, "");
    const response exported = run_with_config({"export"});
    // The search starts behind the fixture's lines and so covers just the imported entry.
    EXPECT_EQ(exported.out.find("secret", fixture_export.size()), std::string::npos) << exported.out;
    EXPECT_NE(exported.out.find(R"("name":"Mallory",)"), std::string::npos) << exported.out;
    // Both references in the message leave nothing behind, and the blank before the first is the
    // one that remains between "before" and "after".
    EXPECT_NE(exported.out.find(R"("message":"before after",)"), std::string::npos) << exported.out;
}

TEST_F(AdminTool, ImportFromAnotherSiteTakesItsOwnArguments) {
    const std::string file = (fixtures / "wordpress_export.xml").string();
    // In turn: an unknown service, --page without --from, --keep-as-is together with --from,
    // standard input instead of a file, no file at all, and a --page that takes the file as its
    // value and so leaves none.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"import", "--from", "blogger", file},
                                               {"import", "--page", "guestbook", file},
                                               {"import", "--from", "wordpress", "--keep-as-is", file},
                                               {"import", "--from", "wordpress", "-"},
                                               {"import", "--from", "wordpress"},
                                               {"import", "--from", "wordpress", "--page", file}}) {
        const response result = run_with_config(arguments);
        EXPECT_EQ(result.exit_status, 2) << arguments.back() << ": " << result.err;
        expect_problem_then_usage(result.err);
    }
    // None of the six runs may have touched the database before its arguments were refused.
    EXPECT_EQ(run_with_config({"export"}).out, fixture_export);
}

// A message's HTML as the guestbook's text.
TEST(HtmlToText, KeepsTheTextAndItsLines) {
    // "<3" is text because no tag starts with a digit, and the ">" inside a quoted attribute does
    // not end its tag. Character numbers that cannot be, here 0, a surrogate and 1114112, which is
    // one past the last code point, become U+FFFD. Unknown names and an "&amp" without its
    // semicolon stay as written. Blanks at the end of a line go while those before the first word
    // stay, and runs of empty lines shrink to one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>one</p>\n\n\n<p>two<br>three<BR/>four</p>", "one\n\ntwo\nthree\nfour"},
        {"a < b, I <3 it &amp; 2 > 1", "a < b, I <3 it & 2 > 1"},
        {"<a href=\"https://x.example/?a=1&b=>\">the link</a>", "the link"},
        {"&#65;&#x42;&#0;&#xD800;&#1114112; &unknown; & &amp", "AB\uFFFD\uFFFD\uFFFD &unknown; & &amp"},
        {"x<!-- <p>hidden</p> -->y<script>alert('<p>')</script><style>p{}</style>z", "xyz"},
        {"  indented   \r\nline  \t\n\n\n\n\nlast\n\n", "  indented\nline\n\nlast"},
        {"<p></p><p>  </p>only<p></p>", "only"},
    };
    // Called directly in this process, without starting the tool. The HTML is added to the message
    // since the result alone would not tell which case failed.
    for (const auto& [html, text] : cases) {
        EXPECT_EQ(html_to_text(html), text) << html;
    }
}

// A site folder for quillnote and what check says of it.
struct site_case {
    const char* what;
    // An empty text differs from none: it is an empty prefix, so the template is looked for beside
    // guestbook.cfg, while no file at all is a problem.
    std::optional<std::string> config;  // guestbook.cfg's text; none: no such file
    const char* template_folder;        // where confirm.html goes, under the site folder
    const char* template_text;          // null: confirm.html is a folder
    mode_t template_mode;
    // Parts of the problem lines in the order in which check prints them. Their number has to
    // agree too, so an unexpected further finding fails the case.
    std::vector<std::string> problems;  // the findings that are problems; none: exit status 0
};

void PrintTo(const site_case& c, std::ostream* out) {
    *out << c.what;
}

class AdminCheck : public AdminTool, public testing::WithParamInterface<site_case> {
protected:
    // The database and its folder belong to the user the check acts as.
    void give_database_away() {
        give_to_unprivileged_user(folder.path);
        give_to_unprivileged_user(database);
    }
    std::vector<std::string> check_arguments(const std::filesystem::path& site) const {
        std::vector<std::string> arguments = {"check", "--site", site.string()};
        // Only root can act as another user. Run by anyone else, the check is made as the user who
        // runs the tests.
        if (geteuid() == 0) {
            arguments.insert(arguments.end(), {"--user", unprivileged_user});
        }
        return arguments;
    }
};

// Picks the problem lines out of check's report in their order, prefix included. Any other line
// has to start with "ok: ", so the function checks the form of the report as well.
std::vector<std::string> problems_of(const std::string& out) {
    std::vector<std::string> problems;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 can only match at the very start, so this asks
        // whether the line begins with the prefix.
        if (line.rfind("problem: ", 0) == 0) {
            problems.push_back(line);
        } else {
            EXPECT_EQ(line.rfind("ok: ", 0), 0U) << line;
        }
    }
    return problems;
}

TEST_P(AdminCheck, NamesEachProblemOfTheSiteFiles) {
    const site_case& c = GetParam();
    // Comes before the site's files are made, so those still belong to the user running the tests,
    // and check meets them as somebody else's files when root runs it.
    give_database_away();
    const std::filesystem::path site = folder.path / "cgi-bin";
    std::filesystem::create_directories(site);
    // The folder may be cgi-bin itself, which exists by now; create_directories takes that without
    // an error.
    std::filesystem::create_directories(folder.path / c.template_folder);
    if (c.config) {
        std::ofstream(site / "guestbook.cfg") << *c.config;
    }
    const std::filesystem::path template_file = folder.path / c.template_folder / "confirm.html";
    if (c.template_text == nullptr) {
        std::filesystem::create_directory(template_file);
    } else {
        std::ofstream(template_file) << c.template_text;
        // Set on its own, since the mode of a newly written file depends on the umask of whoever
        // runs the tests.
        chmod(template_file.c_str(), c.template_mode);
    }
    const response result = run_with_config(check_arguments(site));
    EXPECT_EQ(result.exit_status, c.problems.empty() ? 0 : 1) << result.out << result.err;
    const std::vector<std::string> problems = problems_of(result.out);
    // Has to stop the test when it fails, because the loop below reads both lists by the same
    // index.
    ASSERT_EQ(problems.size(), c.problems.size()) << result.out;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        EXPECT_NE(problems[i].find(c.problems[i]), std::string::npos) << problems[i];
    }
    // Holds in each case: faults in the site's files do not keep check from looking at the
    // database.
    EXPECT_NE(result.out.find("schema is current"), std::string::npos) << result.out;
}

// Complete in the one thing that the "no charset" case lacks, the declaration in its head.
constexpr const char* sound_template =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>G</title>\n<body>\n";

// quillnote reads a prefix of up to 119 bytes: "../", the folder, "/".
const std::string folder_of_115 = std::string(115, 't');
// 3 bytes for "../", 115 for the folder and 1 for the last "/" make 119; with the folder of 116
// below it is 120, one too many. The folder names are constants of the file because the cases keep
// a pointer into them, which has to stay good until the tests run.
const std::string prefix_of_119 = "../" + folder_of_115 + "/";
const std::string folder_of_116 = std::string(116, 't');
const std::string prefix_of_120 = "../" + folder_of_116 + "/";

// The prefix is the first word of guestbook.cfg, and what follows it is ignored. It is put before
// "confirm.html" as it stands, so without its "/" the name becomes "../templatesconfirm.html". In
// the case with the NUL the word has 13 + 1 + 120 = 134 bytes; read as a C string it would end
// after the 13 of "../templates/" and look sound.
INSTANTIATE_TEST_SUITE_P(
    Sites, AdminCheck,
    testing::Values(
        site_case{"a sound site", "../templates/\n", "templates", sound_template, 0644, {}},
        site_case{"the charset in http-equiv, prefix after blank lines",
                  "\n\n  ../templates/  ignored words",
                  "templates",
                  "<meta http-equiv=\"Content-Type\" content=\"text/html; CharSet = iso-8859-1\">",
                  0644,
                  {}},
        site_case{"the template beside guestbook.cfg, empty prefix", "", "cgi-bin", sound_template, 0644, {}},
        site_case{"no guestbook.cfg",
                  std::nullopt,
                  "templates",
                  sound_template,
                  0644,
                  {"guestbook.cfg cannot be read"}},
        site_case{"a prefix naming a folder without its \"/\"",
                  "../templates",
                  "templates",
                  sound_template,
                  0644,
                  {"names a folder but does not end with \"/\"", "templatesconfirm.html: No such file"}},
        site_case{"a template nobody else may read",
                  "../templates/",
                  "templates",
                  sound_template,
                  0600,
                  {"cannot be read: Permission denied"}},
        site_case{"no charset",
                  "../templates/",
                  "templates",
                  "<html><head><title>x</title><body>",
                  0644,
                  {"declares no charset"}},
        site_case{"a folder where the template should be",
                  "../templates/",
                  "templates",
                  nullptr,
                  0,
                  {"is not a regular file"}},
        site_case{"a prefix of 119 bytes, the longest that quillnote reads",
                  prefix_of_119.c_str(),
                  folder_of_115.c_str(),
                  sound_template,
                  0644,
                  {}},
        site_case{"a prefix of 120 bytes",
                  prefix_of_120.c_str(),
                  folder_of_116.c_str(),
                  sound_template,
                  0644,
                  {"the prefix is longer than 119 bytes"}},
        site_case{"a sound prefix cut by a NUL in a word too long to read",
                  "../templates/" + std::string(1, '\0') + std::string(120, 'x'),
                  "templates",
                  sound_template,
                  0644,
                  {"the prefix is longer than 119 bytes"}},
        site_case{"a prefix pointing nowhere",
                  "../nowhere/",
                  "templates",
                  sound_template,
                  0644,
                  {"nowhere/confirm.html: No such file or directory"}}),
    [](const testing::TestParamInfo<site_case>& info) { return "case" + std::to_string(info.index); });

// The file of the site_template setting, and what check says of it: the
// list page and the next step answer 500 without a readable file that
// holds the marker line.
struct template_case {
    const char* what;
    // A null alone makes a folder of that name, and together with missing it leaves the place
    // empty.
    const char* text;  // null: a folder in the file's place, or with `missing` nothing at all
    mode_t mode;
    // Follows directly behind the template's path and "(site_template)" in the message. Empty also
    // means that the exit status has to be 0.
    std::string problem;  // in every problem found; empty: none
    // The default lets most rows leave it out; only the case without a file sets it.
    bool missing = false;
};

void PrintTo(const template_case& c, std::ostream* out) {
    *out << c.what;
}

class AdminSiteTemplate : public AdminTool, public testing::WithParamInterface<template_case> {};

TEST_P(AdminSiteTemplate, IsCheckedAsTheWebUserMeetsIt) {
    const template_case& c = GetParam();
    // The file belongs to whoever runs the tests, so without root the check would be made as its
    // owner, who may read it, and the expected problem could not arise.
    if (c.mode == 0600 && geteuid() != 0) {
        GTEST_SKIP() << "only root can check as a user who may not read the file";
    }
    // The folder and the database go to the other user, so the database gives no problem. The page
    // is written afterwards and stays with the user running the tests, which is what makes mode
    // 0600 unreadable for the web user.
    give_to_unprivileged_user(folder.path);
    give_to_unprivileged_user(database);
    const std::filesystem::path page = folder.path / "guestbook.html";
    if (c.text != nullptr) {
        std::ofstream(page) << c.text;
        chmod(page.c_str(), c.mode);
    } else if (!c.missing) {
        std::filesystem::create_directory(page);
    }
    // Replaces the configuration that SetUp wrote: the same database, and the template as a second
    // setting.
    std::ofstream(config) << "database = " << database.string() << "\nsite_template = " << page.string()
                          << "\n";
    std::vector<std::string> arguments = {"check"};
    if (geteuid() == 0) {
        arguments.insert(arguments.end(), {"--user", unprivileged_user});
    }
    const response result = run_with_config(arguments);
    const std::vector<std::string> problems = problems_of(result.out);
    if (c.problem.empty()) {
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_EQ(problems.size(), 0U) << result.out;
        // The whole finding is expected, path and marker included, because a count of zero
        // problems would also come from a check that skipped the template.
        EXPECT_NE(result.out.find("ok: site template " + page.string() +
                                  " (site_template) reads and holds the line <!-- guestbook entries -->"),
                  std::string::npos)
            << result.out;
    } else {
        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        ASSERT_FALSE(problems.empty()) << result.out;
        // The template may be named more than once, but all problems have to be about it, so a
        // fault elsewhere cannot pass for the expected one.
        for (const std::string& problem : problems) {
            EXPECT_NE(problem.find("site template " + page.string() + " (site_template)" + c.problem),
                      std::string::npos)
                << problem;
        }
    }
}

// The marker counts only as a line of its own. Blanks and tabs around it, a CR before the line end
// and a missing line end at the end of the file do no harm, while the same text between tags is
// not found.
INSTANTIATE_TEST_SUITE_P(
    Templates, AdminSiteTemplate,
    testing::Values(template_case{"a sound template, the marker between blanks and before a CR",
                                  "<html><body>\n \t<!-- guestbook entries -->  \r\n</body></html>\n", 0644,
                                  ""},
                    template_case{"the marker on the last line, without a line end",
                                  "<body>\n<!-- guestbook entries -->", 0644, ""},
                    template_case{"no such file", nullptr, 0, ": No such file or directory", true},
                    template_case{"a folder", nullptr, 0, " is not a regular file"},
                    template_case{"no marker line", "<html><body>\n</body></html>\n", 0644,
                                  " has no line <!-- guestbook entries -->"},
                    template_case{"the marker within a line", "<p><!-- guestbook entries --></p>\n", 0644,
                                  " has no line <!-- guestbook entries -->"},
                    template_case{"an empty file", "", 0644, " has no line <!-- guestbook entries -->"},
                    template_case{"a file the web user may not read", "<!-- guestbook entries -->\n", 0600,
                                  " cannot be read: Permission denied"}),
    [](const testing::TestParamInfo<template_case>& info) { return "case" + std::to_string(info.index); });

// Run once and without a parameter although the class has one, so nothing called here may use
// GetParam().
TEST_F(AdminCheck, NamesADatabaseTheUserCannotWriteAndABadConfiguration) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can check as another user";
    }
    // The database stays root's, mode 0644.
    const response result = run_with_config({"check", "--user", unprivileged_user});
    EXPECT_EQ(result.exit_status, 1);
    const std::vector<std::string> problems = problems_of(result.out);
    ASSERT_FALSE(problems.empty()) << result.out;
    // The first finding has to name the user, the file and its owner, which is what an operator
    // needs to put it right.
    EXPECT_NE(
        problems[0].find("as nobody: " + database.string() + " cannot be read and written here: owner root"),
        std::string::npos)
        << problems[0];

    // Only the second line is bad. A configuration error is one of check's findings and so goes to
    // standard output as a problem, unlike with list, where it goes to standard error.
    std::ofstream(config) << "database = " << database.string() << "\nmoderation = later\n";
    const response bad = run_with_config({"check", "--user", unprivileged_user});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_NE(bad.out.find("problem: " + config.string() + ":2: moderation"), std::string::npos) << bad.out;

    // The configuration is still the bad one, and yet the unknown user is reported.
    const response no_user = run_with_config({"check", "--user", "no-such-user-here"});
    EXPECT_EQ(no_user.exit_status, 1);
    EXPECT_NE(no_user.out.find("there is no user \"no-such-user-here\""), std::string::npos) << no_user.out;
}

// The check as the web user meets libpq's files in that user's HOME, not
// in root's: root's service file names a server that only root reaches.
TEST_F(AdminTool, TheCheckAsAnotherUserTakesThatUsersHome) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can check as another user";
    }
    std::string why_not;
    const std::string server_database = new_postgres_database(why_not);
    if (server_database.empty()) {
        GTEST_SKIP() << why_not;
    }
    // "postgresql:///NAME?host=FOLDER&user=quillnote"
    const std::string name = server_database.substr(14, server_database.find('?') - 14);
    const auto host = server_database.find("host=") + 5;
    const std::string folder_of_socket = server_database.substr(host, server_database.find('&') - host);
    const std::filesystem::path home = folder.path / "root-home";
    std::filesystem::create_directory(home);
    // The service file gives libpq the same database that the address named. The address in the
    // configuration then works only for a process whose HOME leads to this file.
    std::ofstream(home / ".pg_service.conf")
        << "[guestbook]\nhost=" << folder_of_socket << "\ndbname=" << name << "\nuser=quillnote\n";
    // The other user may read all of this. If the service is not found as that user, it is because
    // of the changed HOME and not for want of permission.
    give_to_unprivileged_user(folder.path);
    give_to_unprivileged_user(home);
    give_to_unprivileged_user(home / ".pg_service.conf");
    std::ofstream(config) << "database = postgresql:///?service=guestbook\n";

    const response result = run({"--config", config.string(), "check", "--user", unprivileged_user}, {},
                                {"HOME=" + home.string()});
    // Two findings in one run: as root the service resolves and the database opens, as nobody the
    // same address fails because the service is not defined there. Had the check kept root's HOME,
    // the second would wrongly succeed.
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("ok: database postgresql:///?service=guestbook opens"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("problem: as nobody: "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("definition of service \"guestbook\" not found"), std::string::npos)
        << result.out;
}

// A database that root's tool creates belongs to the owner of its folder,
// as do its -wal and -shm while the tool has it open and after, so that
// the web programs, which run as that user, can write it.
TEST_F(AdminTool, ADatabaseRootCreatesBelongsToTheOwnerOfItsFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root creates files for another user";
    }
    const std::filesystem::path data = folder.path / "data";
    std::filesystem::create_directory(data);
    // Only the folder is given away. The database does not exist yet, so its owner is decided by
    // the tool when it creates the file.
    give_to_unprivileged_user(data);
    struct stat owner {};
    ASSERT_EQ(stat(data.c_str(), &owner), 0);
    const std::string fresh = (data / "guestbook.db").string();
    std::ofstream(folder.path / "fresh.conf") << "database = " << fresh << "\n";
    // Gives an empty text when the file has the folder's owner and group, and otherwise says what
    // is wrong, so a failed comparison prints the reason. The suffix picks the database itself or
    // one of SQLite's files beside it.
    const auto owned_by_the_folders_owner = [&owner, &fresh](const char* suffix) {
        struct stat info {};
        if (stat((fresh + suffix).c_str(), &info) != 0) {
            return std::string(suffix) + " is not there";
        }
        return info.st_uid == owner.st_uid && info.st_gid == owner.st_gid
                   ? std::string()
                   : std::string(suffix) + " belongs to " + std::to_string(info.st_uid) + ":" +
                         std::to_string(info.st_gid);
    };

    // The import reads its file once the database is open: a FIFO holds
    // the tool there while its files are looked at.
    const std::filesystem::path entries = folder.path / "entries.jsonl";
    // Opening a FIFO for reading waits until somebody opens it for writing. That stops the tool at
    // a known point, with its database open and nothing imported yet.
    ASSERT_EQ(mkfifo(entries.c_str(), 0600), 0);
    // Tells the waiting loop that the tool is gone, so a tool that fails before it reaches its
    // file does not cost the full minute.
    std::atomic<bool> ended = false;
    // Written by the thread and read here only after the join, so it needs no lock.
    response imported;
    std::thread tool([&] {
        imported = run({"--config", "fresh.conf", "import", entries.string()});
        ended = true;
    });
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With O_NONBLOCK, opening a FIFO for writing fails as long as no reader has it open. The
    // first success therefore means that the tool has come to its file; until then the loop tries
    // again every 10 milliseconds. O_CLOEXEC keeps the descriptor out of other programs, where an
    // open copy would hold back the end of the input.
    while ((writer = ::open(entries.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && !ended &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (writer >= 0) {
        // All three exist at this moment, as SQLite keeps its -wal and -shm beside a database that
        // is open in this mode.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(owned_by_the_folders_owner(suffix), "") << "while open";
        }
        const std::string line =
            R"({"id":7,"created":"2026-02-01T00:00:00Z","name":"N","email":"","homepage":"","town":"","message":"m","network":"n","state":"held"})"
            "\n";
        // One short line fits into the pipe at once, so the write does not stop. The close behind
        // it gives the tool its end of input, and the import can finish.
        EXPECT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(writer);
    }
    // Joined before the first ASSERT that follows: returning with the thread still joinable would
    // end the whole test program.
    tool.join();
    ASSERT_GE(writer, 0) << "the tool never opened its file: " << imported.err;
    EXPECT_EQ(imported.exit_status, 0) << imported.err;
    EXPECT_EQ(imported.out, "imported 1 entry, 0 already present\n");
    EXPECT_EQ(owned_by_the_folders_owner(""), "");
    // SQLite removes these two when the last connection closes, so they may be gone. Only those
    // left behind are checked.
    for (const char* suffix : {"-wal", "-shm"}) {
        if (std::filesystem::exists(fresh + suffix)) {
            EXPECT_EQ(owned_by_the_folders_owner(suffix), "");
        }
    }
    // The last proof is the use itself: a child acting as the unprivileged user opens the database
    // and approves entry 7. It answers with an empty text on success and else with its reason,
    // which the comparison prints.
    EXPECT_EQ(in_child(
                  [&fresh] {
                      store_status status;
                      store* s = open_store({fresh, 60000}, status);
                      if (s == nullptr) {
                          return "as " + std::string(unprivileged_user) + ": " + status.detail;
                      }
                      int changed = 0;
                      status = set_state(*s, {7}, entry_state::published, changed);
                      close_store(s);
                      // A status without an error is not enough: changed has to be 1, so that the
                      // entry was found and written.
                      return status && changed == 1 ? std::string() : "cannot approve: " + status.detail;
                  },
                  true),
              "");
}

// Moving a guestbook from SQLite to PostgreSQL, as docs/deploy.md tells
// the operator: the export piped into the import gives the same entries,
// ids, times and states, and new entries come after the imported ids.
TEST_F(AdminTool, MovesAGuestbookFromSqliteToPostgresql) {
    // The default database that SetUp filled is the SQLite side of the move, and a new PostgreSQL
    // one is the other.
    std::string why_not;
    const std::string server_database = new_postgres_database(why_not);
    if (server_database.empty()) {
        GTEST_SKIP() << why_not;
    }
    std::ofstream(folder.path / "pg.conf") << "database = " << server_database << "\n";
    // A shell runs the pipe as an operator would. The argument behind the script becomes "$0", so
    // the tool's path needs no quoting of its own, and both configurations are found in the
    // working folder.
    request pipeline;
    pipeline.environment = {};
    // The fixture holds controls that the next step never stores.
    pipeline.arguments = {
        "-c", "\"$0\" --config quillnote.conf export | \"$0\" --config pg.conf import --keep-as-is -", admin};
    const response moved = run_program("/bin/sh", folder.path, pipeline);
    // A pipeline has the exit status of its last command, here the import. A failed export would
    // show in the count of entries instead.
    ASSERT_EQ(moved.exit_status, 0) << moved.err;
    EXPECT_EQ(moved.out, "imported 4 entries, 0 already present\n");

    const response from_sqlite = run_with_config({"export"});
    const response from_postgresql = run({"--config", "pg.conf", "export"});
    ASSERT_EQ(from_postgresql.exit_status, 0) << from_postgresql.err;
    // Compared with the other engine and then with the expected text, so the two cannot agree on
    // the same mistake.
    EXPECT_EQ(from_postgresql.out, from_sqlite.out);
    EXPECT_EQ(from_postgresql.out, fixture_export);

    const response again = run({"--config", "pg.conf", "import", "--keep-as-is", "-"}, from_sqlite.out);
    EXPECT_EQ(again.out, "imported 0 entries, 4 already present\n") << again.err;
    // A database that the import itself created must also pass check, with tables that are up to
    // date.
    const response checked = run({"--config", "pg.conf", "check"});
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("opens, reads and writes, and its schema is current"), std::string::npos)
        << checked.out;

    store_status status;
    store* s = open_store({server_database, 60000}, status);
    ASSERT_NE(s, nullptr) << status.detail;
    // A copy of the first entry, still with id 1. submit_entry gives it an id of its own, which
    // the last line looks at.
    guestbook_entry next = fixture_entries()[0];
    next.message = "the first entry after the move";
    const submission stored = submit_entry(*s, next, {1000, 600, 1000, 86400});
    close_store(s);
    EXPECT_EQ(stored.result, submission_result::stored) << stored.status.detail;
    // Rows stored with ids of their own do not advance a PostgreSQL sequence by themselves. The 5
    // shows that numbering goes on behind the four imported entries and does not start at 1, where
    // it would meet an id already taken.
    EXPECT_EQ(stored.id, 5);
}

}  // namespace
