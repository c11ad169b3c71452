// The store on both engines, SQLite in database files and PostgreSQL on a
// private server: what it keeps and returns, the abuse rules inside and
// across processes, migrations, and the failures a web server meets, each
// followed by recovery on the same open store.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>

#include "child_process.h"
#include "postgres_test_server.h"
#include "store.h"

namespace {

using store_handle = std::unique_ptr<store, decltype(&close_store)>;

// The handle owns the store and closes it through close_store. When opening fails the handle is
// empty, and unique_ptr does not call its deleter on a null pointer, so a test may let a refused
// store go out of scope and still read the reason in `status`.
store_handle open_or_null(const std::string& database, store_status& status, int busy_timeout_ms = 60000) {
    return {open_store({database, busy_timeout_ms}, status), close_store};
}

store_handle open_or_null(const std::filesystem::path& database, store_status& status,
                          int busy_timeout_ms = 60000) {
    return open_or_null(database.string(), status, busy_timeout_ms);
}

// For tests that need the store to open. Fatal gtest assertions return from a void function and
// this one returns a handle, so a failure is recorded with its detail and a null handle comes
// back. Callers therefore follow with ASSERT_NE before they dereference it.
store_handle open_database(const std::string& database, int busy_timeout_ms = 60000) {
    store_status status;
    store_handle s = open_or_null(database, status, busy_timeout_ms);
    EXPECT_NE(s, nullptr) << status.detail;
    return s;
}

store_handle open_database(const std::filesystem::path& database, int busy_timeout_ms = 60000) {
    return open_database(database.string(), busy_timeout_ms);
}

// A post as a visitor would send it. Email, homepage and town are the same in each candidate, so
// two of them differ just in what the caller passes: the name, message and network that decide
// whether a post is a resubmission, and the state.
guestbook_entry candidate(std::string name, std::string message, std::string network = "192.0.2.0/24",
                          entry_state state = entry_state::published) {
    guestbook_entry e;
    e.name = std::move(name);
    e.email = "visitor@example.org";
    e.homepage = "https://example.org/";
    e.town = "Springfield";
    e.message = std::move(message);
    e.network = std::move(network);
    e.state = state;
    return e;
}

// An entry as an import gives it: its own id, time and state.
guestbook_entry imported(std::int64_t id, std::int64_t created, std::string network = "192.0.2.0/24",
                         entry_state state = entry_state::published) {
    // Name and message are made from the id, so entries with different ids differ in content and a
    // test can tell from the text which row it got: id 14 has the message "Message 14". An id of 0
    // stands for an entry that brings no id of its own.
    guestbook_entry e =
        candidate("Name " + std::to_string(id), "Message " + std::to_string(id), std::move(network), state);
    e.id = id;
    e.created = created;
    return e;
}

// In order: at most 1000 entries per network in 600 seconds, at most 1000 in a day, and a
// resubmission window of 86400 seconds. The limits are far above what the tests using these rules
// post, so no rate limit gets in their way.
constexpr submission_rules generous = {1000, 600, 1000, 86400};

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Goes through for_each_entry, so it returns entries of all three states. The tests index the
// result and compare whole id lists with it, which relies on the walk going in ascending id order.
// A failed walk is recorded as a test failure, and what was collected so far is returned.
std::vector<guestbook_entry> every_entry(store& s) {
    std::vector<guestbook_entry> entries;
    const store_status status =
        for_each_entry(s, [&entries](const guestbook_entry& e) { entries.push_back(e); });
    EXPECT_TRUE(status) << status.detail;
    return entries;
}

// Compares the store's own fields, id and created, as well as the visitor's. A caller that did not
// choose those two copies them from the stored entry first. A field added to guestbook_entry has
// to be added here too, or the round-trip tests will not notice its loss.
bool same_entry(const guestbook_entry& a, const guestbook_entry& b) {
    return a.id == b.id && a.created == b.created && a.name == b.name && a.email == b.email &&
           a.homepage == b.homepage && a.town == b.town && a.message == b.message && a.network == b.network &&
           a.state == b.state && a.hold_reason == b.hold_reason && a.source_id == b.source_id;
}

// Tests read this before and after a call and compare the two: one call that changes something
// moves the serial by one, and a call that changes nothing leaves it where it was.
std::int64_t change_serial(store& s) {
    change_mark mark;
    EXPECT_TRUE(newest_change(s, mark));
    return mark.serial;
}

// A second connection to the same file, as another program would hold it.
struct raw_connection {
    // Starts as null so that the destructor has a defined value to pass on; sqlite3_close does
    // nothing for a null handle. The result of opening is not looked at here: a file that cannot
    // be used shows in what run() returns.
    sqlite3* db = nullptr;
    explicit raw_connection(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db); }
    // Two copies would close the same SQLite handle twice, so copying is ruled out.
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;
    ~raw_connection() { sqlite3_close(db); }
    // Returns the result as text: columns are joined with '|', rows follow each other with no
    // separator, and NULL reads as nothing. A failure comes back as "error: " and SQLite's
    // message, so comparing the result with "" checks at once that a statement succeeded and gave
    // no rows. `SELECT 1, 2` gives "1|2".
    std::string run(const std::string& sql) const {
        std::string rows;
        char* error = nullptr;
        // sqlite3_exec takes a plain function pointer, so the lambda captures nothing and reaches
        // `rows` through the void pointer. It returns 0 because any other value would make SQLite
        // abort the statement.
        const auto collect = [](void* out, int columns, char** values, char**) {
            std::string& text = *static_cast<std::string*>(out);
            for (int i = 0; i < columns; ++i) {
                if (i > 0) {
                    text += '|';
                }
                text += values[i] != nullptr ? values[i] : "";
            }
            return 0;
        };
        if (sqlite3_exec(db, sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
            // Replaces rows collected before the error, so half a result is not taken for a whole
            // one. SQLite allocated the message, and sqlite3_free is the call that releases it.
            rows = std::string("error: ") + (error ? error : "");
            sqlite3_free(error);
        }
        return rows;
    }
};

// A fresh database of the engine under test; the PostgreSQL tests are
// skipped, saying why, when there is no PostgreSQL to test against.
class DatabaseTest : public testing::Test {
protected:
    // A fixture is destroyed after its test body has returned, so the folder outlives the store
    // handles that the body holds as locals.
    temporary_folder folder;
    engine kind = engine::sqlite;
    std::string database;

    // `kind` is set first because new_database reads it to choose the engine. With the order
    // reversed, a PostgreSQL test would be given an SQLite database.
    void use(engine e) {
        kind = e;
        database = new_database("guestbook");
    }
    // Another empty database of the same engine; empty, and the test
    // skipped, when there is none.
    std::string new_database(const std::string& name) {
        std::string setting;
        make_database(name, setting);
        return setting;
    }

private:
    // GTEST_SKIP contains a return without a value, so it needs a void function; the setting
    // therefore goes out by reference. The skip leaves just this function. When it happens in
    // SetUp, gtest does not run the test body, but a body that calls new_database itself must
    // check for an empty setting before it goes on.
    void make_database(const std::string& name, std::string& setting) {
        std::string why_not;
        setting = new_test_database(kind, folder.path, name, why_not);
        if (setting.empty()) {
            GTEST_SKIP() << why_not;
        }
    }

protected:
    // One value that `sql` reads from the database, on a connection of its own.
    std::string raw_sql(const std::string& sql) const {
        // Reads past the store, so it sees what was committed and not what the store believes. For
        // SQLite the setting is a file path, and the temporary connection is closed again at the
        // end of the statement.
        return kind == engine::sqlite ? raw_connection(database).run(sql) : run_sql(database, sql);
    }
};

// Each TEST_P on this fixture runs once per engine, so what such a test expects has to hold for
// both. Where they differ, as in how the schema version is kept, the test asks `kind`.
class StoreTest : public DatabaseTest, public testing::WithParamInterface<engine> {
protected:
    void SetUp() override { use(GetParam()); }
};

// Names the two runs after their engine instead of by index. gtest accepts ASCII letters, digits
// and underscores in such a name and requires the names to be distinct.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, testing::Values(engine::sqlite, engine::postgresql),
                         [](const testing::TestParamInfo<engine>& info) { return engine_name(info.param); });

// What only SQLite has: a file, its folder and its modes.
class SqliteStoreTest : public testing::Test {
protected:
    temporary_folder folder;
    // Built from `folder`, so it must stay declared after it: members are initialised in the order
    // of their declaration. No file exists at this path until a test opens or writes one.
    std::filesystem::path database = folder.path / "guestbook.db";
};

TEST(PostgresSetting, OnlyAConnectionUriNamesAServer) {
    // Both spellings of the scheme count, and so does a URI with no host, or one that names just a
    // service.
    for (const char* uri : {"postgresql:///guestbook", "postgres://db.example.org/guestbook",
                            "postgresql://?service=guestbook"}) {
        EXPECT_TRUE(names_postgresql(uri)) << uri;
    }
    // Near misses that must be taken as file names: the scheme's word without "://", the keyword
    // form that libpq would also accept as a connection string, and a relative path with the URI
    // further in. The last shows that the scheme counts at the start of the text and not somewhere
    // inside it.
    for (const char* path : {"/var/lib/quillnote/guestbook.db", "guestbook.db", "postgresql.db",
                             "dbname=guestbook", "./postgresql://x"}) {
        EXPECT_FALSE(names_postgresql(path)) << path;
    }
}

TEST(StateNames, RoundTripAndRefuseOthers) {
    for (const entry_state state : {entry_state::published, entry_state::held, entry_state::hidden}) {
        entry_state parsed = entry_state::hidden;
        EXPECT_TRUE(parse_state(state_name(state), parsed));
        EXPECT_EQ(parsed, state);
    }
    entry_state parsed = entry_state::held;
    // The match is exact: a capital letter, a trailing blank, an empty text and a word that names
    // no state are each refused instead of being taken for the nearest state.
    for (const std::string_view text : {"", "Published", "held ", "deleted"}) {
        EXPECT_FALSE(parse_state(text, parsed)) << text;
    }
}

TEST_P(StoreTest, StoresAnEntryAndGivesItBack) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    // The test cannot know the second in which the store reads the clock, so it takes the time on
    // both sides of the call and expects `created` between the two, ends included.
    const std::int64_t before = now();
    // Quotes of both kinds, an SQL statement, a line break and HTML in one entry. They must come
    // back byte for byte: the text may neither end an SQL string nor be escaped for display on its
    // way through the store.
    guestbook_entry sent =
        candidate("Ann 'O\"Brien'; DROP TABLE entries;--", "Line one\nline two <b>&amp;</b>");
    sent.created = 12345;  // ignored: the store sets the time
    const submission result = submit_entry(*s, sent, generous);
    const std::int64_t after = now();
    ASSERT_EQ(result.result, submission_result::stored) << result.status.detail;
    EXPECT_GT(result.id, 0);
    EXPECT_EQ(result.state, entry_state::published);

    guestbook_entry found;
    ASSERT_TRUE(find_entry(*s, result.id, found));
    // The store chose these two values, so they are copied over before the comparison, which then
    // covers the fields the visitor sent. That `created` is right is shown by the bounds below,
    // not by same_entry.
    sent.id = result.id;
    sent.created = found.created;
    EXPECT_TRUE(same_entry(found, sent));
    EXPECT_GE(found.created, before);
    EXPECT_LE(found.created, after);

    change_mark mark;
    ASSERT_TRUE(newest_change(*s, mark));
    EXPECT_EQ(mark.serial, 1);
    EXPECT_GE(mark.time, before);
    EXPECT_LE(mark.time, after);

    // The one entry in this database has result.id, so the next number belongs to none. Asking for
    // an unknown id is reported as invalid and not as success with an empty entry.
    const store_status missing = find_entry(*s, result.id + 1, found);
    EXPECT_EQ(missing.failure, store_failure::invalid);
}

TEST_P(StoreTest, ModerationMovesEntriesBetweenStatesAndCountsOnlyExistingOnes) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    const submission held =
        submit_entry(*s, candidate("A", "held one", "192.0.2.0/24", entry_state::held), generous);
    const submission shown = submit_entry(*s, candidate("B", "shown one"), generous);
    ASSERT_EQ(held.result, submission_result::stored);
    ASSERT_EQ(held.state, entry_state::held);

    std::vector<guestbook_entry> page;
    ASSERT_TRUE(list_entries(*s, entry_state::published, 0, 20, page));
    ASSERT_EQ(page.size(), 1U);
    EXPECT_EQ(page[0].id, shown.id);
    ASSERT_TRUE(list_entries(*s, entry_state::held, 0, 20, page));
    ASSERT_EQ(page.size(), 1U);
    EXPECT_EQ(page[0].id, held.id);

    const std::int64_t serial = change_serial(*s);
    int changed = -1;
    // An id that does not exist is passed over without failing the call: of the two ids one is
    // counted. Moderation can thus go on when someone else has deleted an entry from the same
    // selection.
    ASSERT_TRUE(set_state(*s, {held.id, 999999}, entry_state::published, changed));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(change_serial(*s), serial + 1);
    ASSERT_TRUE(list_entries(*s, entry_state::published, 0, 20, page));
    EXPECT_EQ(page.size(), 2U);

    ASSERT_TRUE(set_state(*s, {999999}, entry_state::hidden, changed));
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(change_serial(*s), serial + 1) << "nothing changed, so the serial stays";

    ASSERT_TRUE(set_state(*s, {shown.id}, entry_state::hidden, changed));
    ASSERT_TRUE(list_entries(*s, entry_state::hidden, 0, 20, page));
    ASSERT_EQ(page.size(), 1U);
    EXPECT_EQ(page[0].id, shown.id);

    ASSERT_TRUE(delete_entries(*s, {shown.id, held.id, 424242}, changed));
    EXPECT_EQ(changed, 2);
    guestbook_entry gone;
    EXPECT_EQ(find_entry(*s, shown.id, gone).failure, store_failure::invalid);
    // The serial counts calls that changed something, not entries: publishing one entry, hiding
    // one and deleting two make three, while the call that matched nothing adds none.
    EXPECT_EQ(change_serial(*s), serial + 3);

    // A deleted entry's id never comes back for another one.
    const submission next = submit_entry(*s, candidate("C", "after the deletion"), generous);
    ASSERT_EQ(next.result, submission_result::stored);
    // The two entries just deleted had the highest ids, so numbering from the highest id still
    // present would give one of them out again. The ids in use must be remembered beyond the rows
    // themselves.
    EXPECT_GT(next.id, shown.id);
}

TEST_P(StoreTest, EraseByEmailIgnoresLetterCaseAndRefusesAnEmptyAddress) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    std::vector<guestbook_entry> entries = {imported(1, 100), imported(2, 200), imported(3, 300),
                                            imported(4, 400)};
    // Two spellings of one address, a different address, and an entry with none. The erasure below
    // uses a third spelling, so it cannot match either of the first two by exact comparison.
    entries[0].email = "Ann@Example.org";
    entries[1].email = "ann@example.org";
    entries[2].email = "bob@example.org";
    entries[3].email = "";
    int added = 0;
    ASSERT_TRUE(import_entries(*s, entries, added));
    int changed = -1;
    ASSERT_TRUE(erase_by_email(*s, "ANN@example.ORG", changed));
    EXPECT_EQ(changed, 2);
    // Entry 4 has no address. If an empty one were accepted as a search value, it would match that
    // entry and any other visitor who left the field blank, so the call is refused and entries 3
    // and 4 both stay.
    EXPECT_EQ(erase_by_email(*s, "", changed).failure, store_failure::invalid);
    const std::vector<guestbook_entry> left = every_entry(*s);
    ASSERT_EQ(left.size(), 2U);
    EXPECT_EQ(left[0].id, 3);
    EXPECT_EQ(left[1].id, 4);
}

// Both engines fold A to Z only: PostgreSQL's lower() in a UTF-8 locale
// would also fold Ë, Ä and the Kelvin sign, and erase more on one engine
// than on the other.
TEST_P(StoreTest, EraseByEmailFoldsOnlyAsciiLettersOnEitherEngine) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    // The position in the list plus one is the id. The last address begins with the Kelvin sign,
    // which looks like K and becomes k under full Unicode folding, so it would be caught together
    // with id 6 if more than ASCII were folded.
    const std::vector<std::string> emails = {"zoë@example.org",   "ZOË@EXAMPLE.ORG",   "ZOë@Example.org",
                                             "Ärger@example.org", "ärger@example.org", "k@example.org",
                                             "\u212a@example.org"};
    std::vector<guestbook_entry> entries;
    for (std::size_t i = 0; i < emails.size(); ++i) {
        entries.push_back(imported(static_cast<std::int64_t>(i + 1), 100));
        entries.back().email = emails[i];
    }
    int added = 0;
    ASSERT_TRUE(import_entries(*s, entries, added));
    // The address asked for and the ids it must erase. "Zoë" matches ids 1 and 3, where ë is the
    // same letter and just Z, O and the domain differ in case, but not id 2 with Ë. "ärger"
    // matches 5 and not 4, and "K" matches 6 and not the Kelvin sign of 7.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> erasures = {
        {"Zoë@example.ORG", {1, 3}},
        {"ärger@EXAMPLE.org", {5}},
        {"K@example.org", {6}},
    };
    // The erasures run one after another on the same store, so this list shrinks with them: 1 and
    // 3 go first, then 5, then 6, and 2, 4 and 7 are left. Comparing it after each step shows
    // which address erased too much or too little.
    std::vector<std::int64_t> expected_left = {1, 2, 3, 4, 5, 6, 7};
    for (const auto& [address, erased] : erasures) {
        int changed = -1;
        ASSERT_TRUE(erase_by_email(*s, address, changed));
        EXPECT_EQ(changed, static_cast<int>(erased.size())) << address;
        std::erase_if(expected_left, [&erased](std::int64_t id) {
            return std::find(erased.begin(), erased.end(), id) != erased.end();
        });
        std::vector<std::int64_t> left;
        for (const guestbook_entry& e : every_entry(*s)) {
            left.push_back(e.id);
        }
        EXPECT_EQ(left, expected_left) << address;
    }
}

TEST_P(StoreTest, PurgeRemovesOnlyHeldEntriesOlderThanTheLimit) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    // The limit of 2000 is exclusive: id 2, created at 1999, goes and id 3, created at 2000,
    // stays. Ids 4 and 5 are as old as id 1 but are published and hidden, so age alone must not
    // remove them.
    const std::vector<guestbook_entry> entries = {
        imported(1, 1000, "n", entry_state::held),   imported(2, 1999, "n", entry_state::held),
        imported(3, 2000, "n", entry_state::held),   imported(4, 1000, "n", entry_state::published),
        imported(5, 1000, "n", entry_state::hidden), imported(6, 5000, "n", entry_state::held),
    };
    int added = 0;
    ASSERT_TRUE(import_entries(*s, entries, added));
    int changed = -1;
    ASSERT_TRUE(purge_held_before(*s, 2000, changed));
    EXPECT_EQ(changed, 2);
    std::vector<std::int64_t> ids;
    for (const guestbook_entry& e : every_entry(*s)) {
        ids.push_back(e.id);
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 5, 6}));
}

TEST_P(StoreTest, KeysetPagesCoverEveryEntryOnceNewestFirst) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    std::vector<guestbook_entry> entries;
    std::vector<std::int64_t> published;
    for (std::int64_t id = 1; id <= 350; ++id) {
        // Gaps in the ids and entries of other states between them.
        const std::int64_t stored_id = id * 3;
        // Each seventh entry is held: number 7 is stored as id 21 and stays out of the published
        // pages. Of the 350 entries 50 are held and 300 published.
        const entry_state state = id % 7 == 0 ? entry_state::held : entry_state::published;
        entries.push_back(imported(stored_id, 1000 + id, "198.51.100.0/24", state));
        if (state == entry_state::published) {
            published.push_back(stored_id);
        }
    }
    int added = 0;
    ASSERT_TRUE(import_entries(*s, entries, added));
    EXPECT_EQ(added, 350);
    std::reverse(published.begin(), published.end());

    // Sizes chosen for the ends of the list of 300: with 1 and 20 the last full page uses it up
    // and an empty page follows, with 299 a single entry is left over, and with 1000 one short
    // page holds everything.
    for (const int size : {1, 20, 299, 1000}) {
        std::vector<std::int64_t> seen;
        std::vector<guestbook_entry> page;
        // 0 asks for the newest page. After that the value is an id, and the page holds entries
        // with smaller ids.
        std::int64_t before = 0;
        do {
            ASSERT_TRUE(list_entries(*s, entry_state::published, before, size, page));
            ASSERT_LE(page.size(), static_cast<std::size_t>(size));
            for (const guestbook_entry& e : page) {
                EXPECT_EQ(e.state, entry_state::published);
                seen.push_back(e.id);
            }
            // The last id of a page is where the next one starts, so pages neither repeat nor skip
            // an entry, whatever gaps the ids have. An offset would shift when entries are added
            // between two reads. A page with fewer entries than asked for ends the loop.
            before = page.empty() ? 0 : page.back().id;
        } while (page.size() == static_cast<std::size_t>(size));
        EXPECT_EQ(seen, published) << "page size " << size;
    }

    // What a "newer entries" link leads back to: the ids just above a page.
    std::vector<std::int64_t> newer;
    // The ids come in ascending order, nearest to the page first, and the limit counts after the
    // state is applied: 315 is passed over and 318 fills the fifth place.
    ASSERT_TRUE(list_newer_ids(*s, entry_state::published, 300, 5, newer));
    EXPECT_EQ(newer, (std::vector<std::int64_t>{303, 306, 309, 312, 318}));  // 315 is held
    // The newest published id is 1047, because 1050, number 350, is held. An entry of another
    // state above the page does not count as newer.
    ASSERT_TRUE(list_newer_ids(*s, entry_state::published, published.front(), 5, newer));
    EXPECT_TRUE(newer.empty());
}

// A page and its newer ids, with the change mark, in one read: ids 2 to 80
// step 2, those of 12, 24, 36 ... held. Nothing is newer than the first page.
TEST_P(StoreTest, APageIsReadWithItsNewerIdsAndTheChangeMark) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    std::vector<guestbook_entry> entries;
    for (std::int64_t id = 1; id <= 40; ++id) {
        entries.push_back(imported(id * 2, 1000 + id, "198.51.100.0/24",
                                   id % 6 == 0 ? entry_state::held : entry_state::published));
    }
    int added = 0;
    ASSERT_TRUE(import_entries(*s, entries, added));
    change_mark mark;
    ASSERT_TRUE(newest_change(*s, mark));
    struct row {
        std::int64_t before;
        int newer_limit;
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> newer;
    };
    // Page size 5. Before 13, an id that does not exist, the page starts at 10 since 12 is held,
    // and the newer ids run from 14 to 26 without 24. Before 1 there is no page, yet there are
    // newer ids. Before 81, above the newest id, the page is the same as the first one. A
    // newer_limit of 0 asks for no newer ids.
    const std::vector<row> rows = {
        {0, 0, {80, 78, 76, 74, 70}, {}},
        {0, 6, {80, 78, 76, 74, 70}, {}},
        {1, 6, {}, {2, 4, 6, 8, 10, 14}},
        {13, 6, {10, 8, 6, 4, 2}, {14, 16, 18, 20, 22, 26}},
        {24, 3, {22, 20, 18, 16, 14}, {26, 28, 30}},
        {81, 6, {80, 78, 76, 74, 70}, {}},
    };
    for (const row& r : rows) {
        page_read page;
        ASSERT_TRUE(read_page(*s, entry_state::published, r.before, 5, r.newer_limit, page)) << r.before;
        EXPECT_EQ(page.mark.serial, mark.serial);
        EXPECT_EQ(page.mark.time, mark.time);
        std::vector<std::int64_t> ids;
        for (const guestbook_entry& e : page.entries) {
            ids.push_back(e.id);
            // The text was made from the id, so this shows that each row's content belongs to its
            // id and that the page brings whole entries.
            EXPECT_EQ(e.message, "Message " + std::to_string(e.id));
        }
        EXPECT_EQ(ids, r.ids) << r.before;
        EXPECT_EQ(page.newer, r.newer) << r.before;
    }
}

TEST_P(StoreTest, ExportThenImportIntoAnEmptyDatabaseGivesTheSameEntries) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(submit_entry(*s, candidate("A", "first"), generous).result, submission_result::stored);
    guestbook_entry held = candidate("B", "sec\nond", "2001:db8:1::/48", entry_state::held);
    held.hold_reason = "too many links (3 > 2)";
    ASSERT_EQ(submit_entry(*s, held, generous).result, submission_result::stored);
    const submission third = submit_entry(*s, candidate("C", "third, then hidden"), generous);
    int changed = 0;
    ASSERT_TRUE(set_state(*s, {third.id}, entry_state::hidden, changed));
    // In a fresh database the first post has id 1. Deleting it makes the export start at id 2, so
    // the import has to keep ids that do not begin at 1. The two entries left are held and hidden,
    // the states that a public page would not show.
    ASSERT_TRUE(delete_entries(*s, {1}, changed));
    const std::vector<guestbook_entry> exported = every_entry(*s);
    ASSERT_EQ(exported.size(), 2U);
    EXPECT_EQ(exported[0].hold_reason, "too many links (3 > 2)") << "kept as the next step gave it";

    const std::string copy_database = new_database("copy");
    // new_database has already marked the test as skipped if it found no second database. The
    // check ends the body here, since an empty setting must not be opened.
    ASSERT_FALSE(copy_database.empty());
    store_handle copy = open_database(copy_database);
    ASSERT_NE(copy, nullptr);
    int added = 0;
    ASSERT_TRUE(import_entries(*copy, exported, added));
    EXPECT_EQ(added, 2);
    const std::int64_t serial = change_serial(*copy);
    // An import can be repeated, for example after an interruption: ids that are already stored
    // are passed over without an error. As nothing was added, the serial stays too, and readers
    // that watch it see no change.
    ASSERT_TRUE(import_entries(*copy, exported, added));
    EXPECT_EQ(added, 0) << "a second import adds nothing";
    EXPECT_EQ(change_serial(*copy), serial);
    bool one_added = true;
    ASSERT_TRUE(import_entry(*copy, exported[0], one_added));
    EXPECT_FALSE(one_added);

    const std::vector<guestbook_entry> round_trip = every_entry(*copy);
    ASSERT_EQ(round_trip.size(), exported.size());
    for (std::size_t i = 0; i < exported.size(); ++i) {
        EXPECT_TRUE(same_entry(round_trip[i], exported[i])) << "entry " << exported[i].id;
    }
    // New entries come after the imported ids.
    const submission next = submit_entry(*copy, candidate("D", "new"), generous);
    ASSERT_EQ(next.result, submission_result::stored);
    // The copy holds ids 2 and 3, both given explicitly. A counter that took no notice of given
    // ids would start from 1 and soon offer 2, which is taken, so importing has to move the
    // numbering past them.
    EXPECT_GT(next.id, exported.back().id);
}

// Comments of another site carry their source's id, not one of ours: they
// are numbered here, in the order given, after the entries already stored,
// and a second import of the same source ids adds nothing, whatever id an
// entry then carries.
TEST_P(StoreTest, EntriesFromAnotherSiteAreNumberedHereAndImportedOnce) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    const submission posted = submit_entry(*s, candidate("Here", "posted here"), generous);
    ASSERT_EQ(posted.result, submission_result::stored);
    // Both come with id 0, which is accepted together with a source id. Source 7 stands before
    // source 3 so that the test can tell numbering in the given order from numbering by source id.
    // The second is held and has no network.
    std::vector<guestbook_entry> comments = {imported(0, 100), imported(0, 200, "", entry_state::held)};
    comments[0].source_id = "wordpress:7";
    comments[1].source_id = "wordpress:3";
    comments[1].hold_reason = "imported as held";
    int added = 0;
    ASSERT_TRUE(import_entries(*s, comments, added));
    EXPECT_EQ(added, 2);
    const std::vector<guestbook_entry> stored = every_entry(*s);
    ASSERT_EQ(stored.size(), 3U);
    EXPECT_EQ(stored[1].id, posted.id + 1);
    EXPECT_EQ(stored[2].id, posted.id + 2);
    for (std::size_t i = 0; i < comments.size(); ++i) {
        // Takes over the id the store assigned, so that the comparison covers the rest: times,
        // state, hold reason and source id must be kept as the import gave them.
        comments[i].id = stored[i + 1].id;
        EXPECT_TRUE(same_entry(stored[i + 1], comments[i])) << comments[i].source_id;
    }

    const std::int64_t serial = change_serial(*s);
    guestbook_entry again = comments[0];
    again.id = 0;
    guestbook_entry renumbered = comments[1];
    renumbered.id = 50;
    // One entry comes again with id 0, the other with id 50, which is free here. The id alone
    // would let both in; the source id is what identifies them, so neither is added.
    ASSERT_TRUE(import_entries(*s, {again, renumbered}, added));
    EXPECT_EQ(added, 0) << "the same source ids are already stored";
    EXPECT_EQ(change_serial(*s), serial);
    EXPECT_EQ(every_entry(*s).size(), 3U);
    const submission next = submit_entry(*s, candidate("Later", "after the import"), generous);
    ASSERT_EQ(next.result, submission_result::stored) << next.status.detail;
    EXPECT_GT(next.id, stored.back().id);
}

TEST_P(StoreTest, AnImportThatFailsAddsNothing) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    int added = -1;
    // The second entry has neither an id nor a source id and is refused. The first is valid and
    // comes before it, so an empty store afterwards shows that the whole import is one
    // transaction. `added` is set to 0 as well, so a caller does not report entries that were
    // rolled back.
    EXPECT_EQ(import_entries(*s, {imported(1, 10), imported(0, 20)}, added).failure, store_failure::invalid);
    EXPECT_EQ(added, 0);
    EXPECT_TRUE(every_entry(*s).empty());
}

// Each row: entries already stored from the network (their ages in seconds
// at the time of the test), the limits, and what the next post gets.
struct rate_case {
    const char* what;
    std::vector<std::int64_t> ages;
    // The most entries a network may have within 600 seconds; per_day is the same for 86400
    // seconds. A post is refused when either window already holds its limit.
    int per_short_window;
    int per_day;
    bool limited;
    std::int64_t retry_after;  // when limited, for a post at the moment of the ages
};

// gtest finds this by argument lookup when it prints a parameter. Without it a failing case would
// be shown as raw bytes instead of its description.
void PrintTo(const rate_case& c, std::ostream* out) {
    *out << c.what;
}

class RateRule : public DatabaseTest, public testing::WithParamInterface<std::tuple<engine, rate_case>> {
protected:
    void SetUp() override { use(std::get<0>(GetParam())); }
};

TEST_P(RateRule, CountsTheNetworksEntriesInEachWindow) {
    const rate_case& c = std::get<1>(GetParam());
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    // Taken once, before the import, so that the ages of one case refer to the same moment. The
    // post itself comes a little later, which `late` accounts for.
    const std::int64_t start = now();
    std::vector<guestbook_entry> earlier;
    for (std::size_t i = 0; i < c.ages.size(); ++i) {
        earlier.push_back(imported(static_cast<std::int64_t>(i + 1), start - c.ages[i]));
    }
    // Another network's entries never count.
    for (std::int64_t i = 0; i < 30; ++i) {
        // Thirty entries, five seconds old: more than any limit in the table. If the count did not
        // look at the network, each case would be refused, those that expect a stored entry
        // included. Ids from 100 keep clear of the case's own.
        earlier.push_back(imported(100 + i, start - 5, "203.0.113.0/24"));
    }
    int added = 0;
    ASSERT_TRUE(import_entries(*s, earlier, added));
    const submission_rules rules = {c.per_short_window, 600, c.per_day, 86400};
    const submission result = submit_entry(*s, candidate("New", "a new message"), rules);
    // Measured after the post, so it is the longest delay the store can have seen: the store read
    // its clock somewhere between `start` and `start + late`.
    const std::int64_t late = now() - start;  // how much later the post came than the ages say
    if (!c.limited) {
        EXPECT_EQ(result.result, submission_result::stored) << result.status.detail;
        return;
    }
    if (late >= c.retry_after && result.result == submission_result::stored) {
        // The clock passed the moment when the entry that held the window
        // full left it, and the store may have read it after that moment.
        EXPECT_EQ(every_entry(*s).size(), earlier.size() + 1);
        return;
    }
    ASSERT_EQ(result.result, submission_result::rate_limited) << result.status.detail;
    // The wait shrinks by a second for each second the post came late. With an expected 100 and a
    // post up to 2 seconds late, 98 to 100 are right. It does not fall below 1, since a refused
    // visitor must be told to wait at least a moment.
    EXPECT_LE(result.retry_after, c.retry_after);
    EXPECT_GE(result.retry_after, std::max<std::int64_t>(1, c.retry_after - late));
    EXPECT_EQ(every_entry(*s).size(), earlier.size()) << "nothing is stored";
}

// The wait runs until enough entries have left the window. Ages 500, 100, 50 with limit 3: the
// oldest leaves after 600 - 500 = 100. Ages 500, 400, 300, 200 with limit 3: two must leave, so
// 600 - 400 = 200. The day with limit 4 and an oldest age of 80000: 86400 - 80000 = 6400. In the
// last case the short window gives 100 and the day 400, and the later one counts.
INSTANTIATE_TEST_SUITE_P(
    Windows, RateRule,
    testing::Combine(
        testing::Values(engine::sqlite, engine::postgresql),
        testing::Values(
            rate_case{"nothing yet", {}, 3, 20, false, 0},
            rate_case{"under the short limit", {100, 50}, 3, 20, false, 0},
            rate_case{"the short window is full", {500, 100, 50}, 3, 20, true, 100},
            rate_case{"an entry exactly one window old no longer counts", {600, 100, 50}, 3, 20, false, 0},
            rate_case{"an entry a second younger still counts", {599, 100, 50}, 3, 20, true, 1},
            rate_case{
                "over the limit: as many must leave as it is over", {500, 400, 300, 200}, 3, 20, true, 200},
            rate_case{"the day is full", {80000, 70000, 1000, 700}, 3, 4, true, 6400},
            rate_case{"a day-old entry no longer counts", {86400, 70000, 1000, 700}, 3, 4, false, 0},
            rate_case{"both full: the later of the two", {86000, 500, 100}, 2, 3, true, 400})),
    [](const testing::TestParamInfo<std::tuple<engine, rate_case>>& info) {
        // The descriptions contain blanks, which gtest does not accept in a test name, so the case
        // is named by its index. The description appears in the output through PrintTo.
        return engine_name(std::get<0>(info.param)) + "_case" + std::to_string(info.index);
    });

TEST_P(StoreTest, ResubmissionIsAnsweredWithTheEarlierEntry) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    const submission first =
        submit_entry(*s, candidate("Ann", "Hello", "192.0.2.0/24", entry_state::held), generous);
    ASSERT_EQ(first.result, submission_result::stored);
    const std::int64_t serial = change_serial(*s);

    guestbook_entry again = candidate("Ann", "Hello", "192.0.2.0/24", entry_state::published);
    // The repeat asks for published while the first entry is held. The answer gives the stored
    // entry's state, so sending a message again does not get it past moderation, and the new email
    // is not taken over either.
    again.email = "another@example.org";  // only name, message and network make it the same
    const submission second = submit_entry(*s, again, generous);
    EXPECT_EQ(second.result, submission_result::resubmitted);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.state, entry_state::held) << "the earlier entry's state";
    EXPECT_EQ(change_serial(*s), serial);

    // Even a full rate window answers a resubmission as the earlier entry.
    const submission_rules strict = {1, 600, 1, 86400};
    // One entry from this network is stored already, which fills both limits of 1. The answer
    // shows that the resubmission is looked for before the rate is checked; in the other order a
    // visitor who presses the button twice would be told to wait.
    EXPECT_EQ(submit_entry(*s, again, strict).result, submission_result::resubmitted);

    // Each of the three differs from the first entry in one of network, message and name, and that
    // is enough for a new entry. With the first that makes four.
    for (const guestbook_entry& other : {candidate("Ann", "Hello", "198.51.100.0/24"),
                                         candidate("Ann", "Hello!"), candidate("Anne", "Hello")}) {
        const submission result = submit_entry(*s, other, generous);
        EXPECT_EQ(result.result, submission_result::stored) << other.name << " " << other.message;
    }
    EXPECT_EQ(every_entry(*s).size(), 4U);
}

TEST_P(StoreTest, ResubmissionHoldsOnlyWithinItsWindow) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    const std::int64_t start = now();
    // The window used below is 3600 seconds. `inside` is 3540 seconds old, which leaves a slow run
    // a minute before it would drop out. `outside` is exactly 3600 seconds old and is already out,
    // as in the rate windows, and a later clock just makes it older.
    guestbook_entry inside = imported(1, start - 3600 + 60);
    guestbook_entry outside = imported(2, start - 3600);
    outside.name = inside.name = "Ann";
    inside.message = "inside";
    outside.message = "outside";
    int added = 0;
    ASSERT_TRUE(import_entries(*s, {inside, outside}, added));
    const submission_rules rules = {1000, 600, 1000, 3600};
    EXPECT_EQ(submit_entry(*s, candidate("Ann", "inside"), rules).result, submission_result::resubmitted);
    EXPECT_EQ(submit_entry(*s, candidate("Ann", "outside"), rules).result, submission_result::stored);
}

TEST_P(StoreTest, RateAndResubmissionHoldAcrossProcesses) {
    { ASSERT_NE(open_database(database), nullptr); }
    // Eight children with five posts each make 40 posts for a limit of 10, so the processes
    // compete for the last places in the window. Counting and storing must be one step across
    // processes: otherwise two of them could each see nine entries and both store a tenth.
    constexpr int children = 8;
    constexpr int posts = 5;
    constexpr submission_rules rules = {10, 600, 1000, 86400};
    // Every child posts its own messages from one network, and one message
    // that every child posts; children write their counts to a file each.
    const std::string findings = in_children_at_once(children, [&](int index) {
        std::string report;
        store_status status;
        // Each child opens a store of its own; the parent's was closed before they began. An
        // SQLite or PostgreSQL connection must not be used on both sides of a fork.
        store* s = open_store({database, 120000}, status);
        if (s == nullptr) {
            return "child cannot open: " + status.detail + "\n";
        }
        int stored = 0;
        int limited = 0;
        for (int i = 0; i < posts; ++i) {
            // Child and post number make each message different, as in "post 3.4". None of them is
            // a resubmission, so the rate limit is all that can turn one away.
            const submission result = submit_entry(
                *s, candidate("Child", "post " + std::to_string(index) + "." + std::to_string(i)), rules);
            stored += result.result == submission_result::stored;
            limited += result.result == submission_result::rate_limited;
            // Being rate limited is an answer, not a failure: the status stays at none. A busy or
            // broken store would show here instead of passing for a refused post.
            expect_that(result.status.failure == store_failure::none, result.status.detail, report);
        }
        // Sent from a second network, so the full window of the first does not turn it away. The
        // children race to store the same words: one must store them, and the others must find
        // that entry.
        const submission same =
            submit_entry(*s, candidate("Everyone", "the same words", "2001:db8::/48"), rules);
        expect_that(same.result == submission_result::stored || same.result == submission_result::resubmitted,
                    "the shared post was neither stored nor resubmitted", report);
        close_store(s);
        std::ofstream(folder.path / ("counts." + std::to_string(index)))
            << stored << ' ' << limited << ' ' << (same.result == submission_result::stored) << ' '
            << same.id;
        return report;
    });
    EXPECT_EQ(findings, "");

    int stored = 0;
    int limited = 0;
    int shared_stored = 0;
    std::set<std::int64_t> shared_ids;
    for (int index = 0; index < children; ++index) {
        std::ifstream counts(folder.path / ("counts." + std::to_string(index)));
        int s = 0;
        int l = 0;
        int first = 0;
        std::int64_t id = 0;
        ASSERT_TRUE(counts >> s >> l >> first >> id) << "child " << index;
        stored += s;
        limited += l;
        shared_stored += first;
        shared_ids.insert(id);
    }
    // Exact numbers, not bounds: 10 stored and 40 - 10 = 30 refused. One more stored entry would
    // mean that two processes passed the check together, one fewer that a post was refused while
    // there was room.
    EXPECT_EQ(stored, rules.per_short_window);
    EXPECT_EQ(limited, children * posts - rules.per_short_window);
    EXPECT_EQ(shared_stored, 1);
    EXPECT_EQ(shared_ids.size(), 1U) << "every child got the same entry";
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    // The ten posts and the one shared message. The serial is also 11: refused and resubmitted
    // posts leave no change behind.
    EXPECT_EQ(every_entry(*s).size(), static_cast<std::size_t>(rules.per_short_window + 1));
    EXPECT_EQ(change_serial(*s), rules.per_short_window + 1);
}

TEST_P(StoreTest, ProcessesOpeningANewDatabaseAtOnceMigrateItOnce) {
    // Unlike the test before, nobody has opened this database yet, so the children meet while its
    // tables are still missing. Each must wait for the one that migrates, or find the work done,
    // and then post without an error.
    const std::string findings = in_children_at_once(12, [&](int index) {
        std::string report;
        store_status status;
        store* s = open_store({database, 120000}, status);
        if (s == nullptr) {
            return "child " + std::to_string(index) + " cannot open: " + status.detail + "\n";
        }
        const submission result =
            submit_entry(*s, candidate("Child", "hello " + std::to_string(index)), generous);
        expect_that(result.result == submission_result::stored, "not stored: " + result.status.detail,
                    report);
        close_store(s);
        return report;
    });
    EXPECT_EQ(findings, "");
    // The twelve entries and the serial of 12 show that no child's migration replaced tables in
    // which another had already stored something.
    EXPECT_EQ(raw_sql("SELECT count(*) FROM entries"), "12");
    EXPECT_EQ(raw_sql("SELECT sum(serial) FROM changes"), "12");
    if (kind == engine::sqlite) {
        // SQLite keeps the schema version in the file's header, PostgreSQL in a table, and the two
        // count separately: 3 here and 4 there. For PostgreSQL the text "1 4" also shows that the
        // table has a single row, so the first version was not entered twice. A new migration has
        // to raise the number here.
        EXPECT_EQ(raw_sql("PRAGMA user_version"), "3");
        EXPECT_EQ(raw_sql("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(raw_sql("PRAGMA integrity_check"), "ok");
    } else {
        EXPECT_EQ(raw_sql("SELECT count(*) || ' ' || max(version) FROM schema_version"), "1 4");
    }
}

TEST_P(StoreTest, ADatabaseOfANewerSchemaIsRefused) {
    // Kept open across the change of version, so that check_store has to read the version again
    // and cannot answer from what it found when opening.
    store_handle open_before = open_database(database);
    ASSERT_NE(open_before, nullptr);
    ASSERT_TRUE(check_store(*open_before));
    EXPECT_EQ(raw_sql(kind == engine::sqlite ? "PRAGMA user_version = 99"
                                             : "UPDATE schema_version SET version = 99"),
              "");
    EXPECT_EQ(check_store(*open_before).failure, store_failure::schema)
        << "a newer program migrated it meanwhile";
    store_status status;
    EXPECT_EQ(open_or_null(database, status), nullptr);
    EXPECT_EQ(status.failure, store_failure::schema);
    // The detail must contain the version that was found, so that an operator can see how far the
    // database is ahead of the program.
    EXPECT_NE(status.detail.find("99"), std::string::npos) << status.detail;
}

TEST_F(SqliteStoreTest, AFileThatIsNotADatabaseIsRefused) {
    const std::filesystem::path garbage = folder.path / "garbage.db";
    // Text of several pages without SQLite's header. The file must not be empty, since SQLite
    // takes an empty file for a new database. SQLite reads the file no earlier than the first
    // statement, so the refusal depends on the store reading something before it reports success.
    std::ofstream(garbage) << std::string(8192, 'x');
    store_status status;
    EXPECT_EQ(open_or_null(garbage, status), nullptr);
    EXPECT_EQ(status.failure, store_failure::schema) << status.detail;
    EXPECT_NE(status.detail.find(garbage.string()), std::string::npos) << status.detail;
}

// A database of the first schema, as the program before hold reasons made
// it: its entries are kept, those it held with no reason, and new entries
// keep theirs.
TEST_F(SqliteStoreTest, ADatabaseOfTheFirstSchemaGainsHoldReasons) {
    {
        // In a block of its own, so that this connection is closed before the store opens the file
        // and migrates it.
        raw_connection old(database);
        ASSERT_EQ(old.run(R"(
            CREATE TABLE entries (
                id INTEGER PRIMARY KEY AUTOINCREMENT, created INTEGER NOT NULL, name TEXT NOT NULL,
                email TEXT NOT NULL, homepage TEXT NOT NULL, town TEXT NOT NULL, message TEXT NOT NULL,
                network TEXT NOT NULL,
                state TEXT NOT NULL CHECK (state IN ('published', 'held', 'hidden'))) STRICT;
            CREATE INDEX entries_by_state ON entries (state, id);
            CREATE INDEX entries_by_network ON entries (network, created);
            CREATE INDEX entries_by_email ON entries (email COLLATE NOCASE);
            CREATE TABLE changes (
                only_row INTEGER PRIMARY KEY CHECK (only_row = 1), serial INTEGER NOT NULL,
                time INTEGER NOT NULL) STRICT;
            INSERT INTO changes VALUES (1, 5, 1700000000);
            INSERT INTO entries (created, name, email, homepage, town, message, network, state)
                VALUES (1700000000, 'Old', '', '', '', 'held before', '192.0.2.0/24', 'held');
            PRAGMA user_version = 1;)"),
                  "");
    }
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    guestbook_entry old_entry;
    // Opening the store has already migrated the file. The row inserted above was the first, so it
    // has id 1. It must keep its text and state and read an empty hold reason, not a failure, from
    // the column it did not have.
    ASSERT_TRUE(find_entry(*s, 1, old_entry));
    EXPECT_EQ(old_entry.message, "held before");
    EXPECT_EQ(old_entry.state, entry_state::held);
    EXPECT_EQ(old_entry.hold_reason, "");
    guestbook_entry sent = candidate("New", "after", "198.51.100.0/24", entry_state::held);
    sent.hold_reason = "blocked word \"casino\"";
    const submission stored = submit_entry(*s, sent, generous);
    ASSERT_EQ(stored.result, submission_result::stored) << stored.status.detail;
    guestbook_entry found;
    ASSERT_TRUE(find_entry(*s, stored.id, found));
    EXPECT_EQ(found.hold_reason, sent.hold_reason);
    // The old file's serial was 5 and one entry has been stored since. The migration continues
    // that count and does not add to it.
    EXPECT_EQ(change_serial(*s), 6);
    EXPECT_EQ(old_entry.source_id, "");
    EXPECT_EQ(raw_connection(database).run("PRAGMA user_version"), "3");
    EXPECT_TRUE(check_store(*s));
}

TEST_F(SqliteStoreTest, AMissingFolderIsUnavailable) {
    store_status status;
    // The store creates a missing file but not a missing folder. This is told apart from a file
    // that is no database: the place cannot be reached, and the detail names the path to look at.
    EXPECT_EQ(open_or_null(folder.path / "no such folder" / "guestbook.db", status), nullptr);
    EXPECT_EQ(status.failure, store_failure::unavailable);
    EXPECT_NE(status.detail.find("no such folder"), std::string::npos) << status.detail;
}

TEST_F(SqliteStoreTest, ALockHeldByAnotherWriterIsBusyUntilItEnds) {
    // A short wait, since the test lets it run out twice; with the default each blocked call would
    // take a minute.
    store_handle s = open_database(database, 300);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(submit_entry(*s, candidate("A", "before"), generous).result, submission_result::stored);
    raw_connection other(database);
    // Takes SQLite's write lock at once, before anything is written, and keeps it until COMMIT.
    // The file is unchanged meanwhile, so the count of entries depends on the store alone.
    ASSERT_EQ(other.run("BEGIN IMMEDIATE"), "");

    const submission blocked = submit_entry(*s, candidate("B", "while locked"), generous);
    EXPECT_EQ(blocked.result, submission_result::failed);
    EXPECT_EQ(blocked.status.failure, store_failure::busy);
    EXPECT_NE(blocked.status.detail.find(database.string()), std::string::npos) << blocked.status.detail;
    int changed = 0;
    EXPECT_EQ(set_state(*s, {1}, entry_state::held, changed).failure, store_failure::busy);
    std::vector<guestbook_entry> page;
    // In WAL mode a reader works from the last committed state and needs no write lock, so pages
    // can be served while a writer is stuck.
    EXPECT_TRUE(list_entries(*s, entry_state::published, 0, 20, page)) << "readers are not blocked";
    EXPECT_EQ(page.size(), 1U);

    ASSERT_EQ(other.run("COMMIT"), "");
    // The same post on the same open store. The failed attempt must have left neither a
    // transaction open nor an entry behind, or this would fail or count as a resubmission.
    EXPECT_EQ(submit_entry(*s, candidate("B", "while locked"), generous).result, submission_result::stored);
    EXPECT_EQ(every_entry(*s).size(), 2U);
}

TEST_F(SqliteStoreTest, ReadsTogetherSeeOneStateOfTheEntries) {
    store_handle s = open_database(database);
    store_handle writer = open_database(database);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(submit_entry(*s, candidate("A", "first"), generous).result, submission_result::stored);
    const auto write_meanwhile = [&writer](const std::string& name) {
        EXPECT_EQ(submit_entry(*writer, candidate(name, "meanwhile"), generous).result,
                  submission_result::stored)
            << "readers do not block a writer";
    };

    change_mark first;
    change_mark last;
    std::vector<guestbook_entry> page;
    // SQLite fixes what a transaction sees at its first read, here the mark. B is written after
    // that and before the page is read, so the page still has one entry and the second mark equals
    // the first. Without the common read the page would show B beside a mark from before it.
    store_status status = read_together(*s, [&] {
        store_status read = newest_change(*s, first);
        write_meanwhile("B");
        if (read) {
            read = list_entries(*s, entry_state::published, 0, 20, page);
        }
        return read ? newest_change(*s, last) : read;
    });
    ASSERT_TRUE(status) << status.detail;
    EXPECT_EQ(page.size(), 1U) << "an entry written after the first read was seen";
    EXPECT_EQ(last.serial, first.serial);
    EXPECT_EQ(change_serial(*s), first.serial + 1) << "the next read does not see the write";

    // Reads that end in a refusal still end the read: the next one sees
    // what was written since.
    status = read_together(*s, [&] {
        // A page size of 0 is refused, which ends the group with a failure after a read that
        // succeeded. The failure comes out as the result of read_together. `first` is read anew
        // here and already counts B.
        store_status read = newest_change(*s, first);
        return read ? list_entries(*s, entry_state::published, 0, 0, page) : read;
    });
    EXPECT_EQ(status.failure, store_failure::invalid);
    write_meanwhile("C");
    // C makes one more than the mark read in the refused group. If that group's transaction were
    // still open, this read would return the old serial.
    EXPECT_EQ(change_serial(*s), first.serial + 1);
}

// The failures that file modes cause are only seen by an unprivileged
// process, so these run in a child that becomes one.
class UnprivilegedStoreTest : public SqliteStoreTest {
protected:
    // A folder inside the fixture's own, so that it can change owner and mode while the parent's
    // folder stays as it is.
    std::filesystem::path own = folder.path / "own";
    std::filesystem::path own_database = own / "guestbook.db";
    void SetUp() override {
        // SQLite creates its -wal and -shm files beside the database, so the child's user must be
        // able to write the folder and not just the file.
        std::filesystem::create_directory(own);
        give_to_unprivileged_user(own);
    }
};

TEST_F(UnprivilegedStoreTest, AReadOnlyDatabaseFileServesAgainOnceWritable) {
    // The child reports in text: each expectation that does not hold adds a line, and an empty
    // report means success. A gtest assertion in the child would be recorded in the child's memory
    // and lost to the parent.
    EXPECT_EQ(in_child(
                  [&] {
                      std::string report;
                      store_status status;
                      store* s = open_store({own_database.string(), 60000}, status);
                      expect_that(s != nullptr, "cannot create: " + status.detail, report);
                      if (s == nullptr) {
                          return report;
                      }
                      submit_entry(*s, candidate("A", "first"), generous);
                      close_store(s);
                      // The store is closed first, so that its side files are gone and the
                      // database is the one file whose mode matters. The folder stays writable,
                      // which lets SQLite create side files even while the database is read-only.
                      chmod(own_database.c_str(), 0444);

                      // The refusal must come from opening. SQLite itself would open such a file
                      // for reading, and the failure would then first show when a visitor posts.
                      s = open_store({own_database.string(), 60000}, status);
                      expect_that(s == nullptr && status.failure == store_failure::read_only,
                                  "a read-only database is not refused as read-only: " + status.detail,
                                  report);
                      expect_that(status.detail.find(own_database.string()) != std::string::npos,
                                  "the detail does not name the database: " + status.detail, report);
                      close_store(s);

                      // What the operator would do: the database alone
                      // becomes writable again, and nothing that SQLite made
                      // beside it while it was read-only stands in the way.
                      chmod(own_database.c_str(), 0644);
                      s = open_store({own_database.string(), 60000}, status);
                      expect_that(s != nullptr, "still refused once writable: " + status.detail, report);
                      if (s == nullptr) {
                          return report;
                      }
                      const submission stored = submit_entry(*s, candidate("B", "second"), generous);
                      expect_that(stored.result == submission_result::stored,
                                  "still failing once writable: " + stored.status.detail, report);
                      expect_that(static_cast<bool>(check_store(*s)), "check still fails", report);
                      close_store(s);
                      return report;
                  },
                  true),
              "");
}

TEST_F(UnprivilegedStoreTest, AFolderThatCannotBeWrittenIsReadOnlyUntilItCanBe) {
    EXPECT_EQ(in_child(
                  [&] {
                      std::string report;
                      store_status status;
                      store* s = open_store({own_database.string(), 60000}, status);
                      expect_that(s != nullptr, "cannot create: " + status.detail, report);
                      if (s == nullptr) {
                          return report;
                      }
                      submit_entry(*s, candidate("A", "first"), generous);
                      close_store(s);  // its -wal and -shm files go with it

                      // The database file keeps its write permission; what is missing is the right
                      // to create files beside it. SQLite in WAL mode needs that for its -wal and
                      // -shm, so this too is reported as read_only.
                      chmod(own.c_str(), 0555);
                      s = open_store({own_database.string(), 60000}, status);
                      expect_that(s == nullptr && status.failure == store_failure::read_only,
                                  "not read_only: " + status.detail, report);
                      close_store(s);
                      chmod(own.c_str(), 0755);

                      // A store opened before keeps working, since its files
                      // exist, but check names the folder.
                      s = open_store({own_database.string(), 60000}, status);
                      // Opened while the folder was writable, then closed to writing again. The
                      // side files are now in place and the post below goes into them. The next
                      // open after a close would fail, though, and check_store reports that ahead
                      // of time.
                      chmod(own.c_str(), 0555);
                      expect_that(s != nullptr && submit_entry(*s, candidate("B", "b"), generous).result ==
                                                      submission_result::stored,
                                  "an open store stopped working", report);
                      expect_that(s != nullptr && check_store(*s).failure == store_failure::read_only,
                                  "check does not see the folder that cannot be written", report);
                      close_store(s);

                      chmod(own.c_str(), 0755);
                      s = open_store({own_database.string(), 60000}, status);
                      expect_that(s != nullptr, "still failing once writable: " + status.detail, report);
                      if (s != nullptr) {
                          const submission stored = submit_entry(*s, candidate("C", "c"), generous);
                          expect_that(stored.result == submission_result::stored, stored.status.detail,
                                      report);
                      }
                      close_store(s);
                      return report;
                  },
                  true),
              "");
}

TEST_F(SqliteStoreTest, AFullDiskFailsTheWriteAndTheStoreGoesOnOnceThereIsRoom) {
    // The signal setting and the size limit hold for a whole process, so they are changed in a
    // child and leave the other tests as they are.
    EXPECT_EQ(in_child([&] {
                  std::string report;
                  store_status status;
                  store* s = open_store({database.string(), 60000}, status);
                  if (s == nullptr) {
                      return "cannot open: " + status.detail;
                  }
                  submit_entry(*s, candidate("A", "first"), generous);
                  // Left at its default, SIGXFSZ would end the process at the first write over the
                  // limit, and the store would have no error to report.
                  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));  // the write fails with EFBIG instead
                  rlimit limit{};
                  getrlimit(RLIMIT_FSIZE, &limit);
                  const rlimit room = limit;
                  // A file size limit of 0 makes writes to files fail, in place of a disk that is
                  // really full. Just the soft limit is lowered: the hard one stays, so the
                  // process may raise it again afterwards without privileges.
                  limit.rlim_cur = 0;
                  setrlimit(RLIMIT_FSIZE, &limit);
                  const submission full = submit_entry(*s, candidate("B", std::string(3000, 'b')), generous);
                  expect_that(full.status.failure == store_failure::full, "not full: " + full.status.detail,
                              report);
                  setrlimit(RLIMIT_FSIZE, &room);

                  const submission stored =
                      submit_entry(*s, candidate("B", std::string(3000, 'b')), generous);
                  expect_that(stored.result == submission_result::stored,
                              "still failing with room: " + stored.status.detail, report);
                  // The first entry and the second attempt at B. The attempt on the full disk must
                  // be gone completely: a remainder would make this 3, or turn the second attempt
                  // into a resubmission.
                  int count = 0;
                  for_each_entry(*s, [&count](const guestbook_entry&) { ++count; });
                  expect_that(count == 2, "the failed write left an entry", report);
                  expect_that(static_cast<bool>(check_store(*s)), "check fails after the full disk", report);
                  close_store(s);
                  return report;
              }),
              "");
    raw_connection raw(database);
    EXPECT_EQ(raw.run("PRAGMA integrity_check"), "ok");
}

TEST_F(SqliteStoreTest, ABackupTakenWhileAnotherProcessWritesIsConsistent) {
    { ASSERT_NE(open_database(database), nullptr); }
    // The two files are signals between the processes: the child makes `started` when there is
    // something to back up, and the parent makes `stop` when the backup is done.
    const std::filesystem::path stop = folder.path / "stop";
    const std::filesystem::path started = folder.path / "started";
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        store_status status;
        store* s = open_store({database.string(), 120000}, status);
        // Writes one entry per transaction without a pause until told to stop, so that the backup
        // has to cope with commits while it copies. The ids run from 1 without gaps, which the
        // checks below depend on.
        for (std::int64_t id = 1; s != nullptr && !std::filesystem::exists(stop); ++id) {
            bool added = false;
            import_entry(*s, imported(id, id), added);
            if (id == 50) {
                std::ofstream(started) << "started";
            }
        }
        // Ends the child at once, without running the destructors and the gtest reporting that it
        // inherited from the parent. The fixture and its folder belong to the parent.
        _exit(0);
    }
    while (!std::filesystem::exists(started)) {
        usleep(10000);
    }
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    const std::filesystem::path copy = folder.path / "backup.db";
    const store_status status = backup_store(*s, copy);
    // Done before the backup's status is checked: a failed ASSERT returns from the test, and the
    // writer would then run on without end and never be waited for.
    std::ofstream(stop) << "stop";
    int ended = 0;
    waitpid(writer, &ended, 0);
    ASSERT_TRUE(status) << status.detail;

    raw_connection raw(copy);
    EXPECT_EQ(raw.run("PRAGMA integrity_check"), "ok");
    // Every entry came with one change: a copy of one moment has as many of
    // each, and the entries are exactly the first ones written.
    const std::string counts = raw.run("SELECT (SELECT count(*) FROM entries) || ' ' || serial FROM changes");
    // The counts read like "73 73". The first number is cut off and doubled for the comparison,
    // since how far the writer had got is not known. A backup mixing pages of two moments could
    // have an entry without its change, or the reverse.
    const std::string entries = counts.substr(0, counts.find(' '));
    EXPECT_EQ(counts, entries + " " + entries);
    // The highest id equals the number of entries exactly when 1 to n are all there, so no entry
    // is missing from the middle. At least 50 must be there, because the backup began after the
    // child had signalled that many.
    EXPECT_EQ(raw.run("SELECT max(id) FROM entries"), entries);
    EXPECT_GE(std::stoi(entries), 50);

    EXPECT_EQ(backup_store(*s, copy).failure, store_failure::invalid)
        << "an existing file is never overwritten";
}

// The messages that a fresh open of `database` finds, oldest first.
std::vector<std::string> messages_in(const std::filesystem::path& database) {
    std::vector<std::string> messages;
    // A store opened now resolves the path anew, so the result shows the file the path names at
    // this moment and not one that an older handle still has open.
    store_handle fresh = open_database(database);
    if (fresh != nullptr) {
        for (const guestbook_entry& e : every_entry(*fresh)) {
            messages.push_back(e.message);
        }
    }
    return messages;
}

// An open store whose file is deleted, or replaced by a copy moved over it,
// goes on with the file the path names then: what it stores a fresh open
// finds, and what it reads is what that file holds. The -wal of the file
// it had open still lies beside the path after a replace; read as the new
// file's log it would bring the old file's pages back into the new one.
TEST_F(SqliteStoreTest, AStoreFollowsItsPathWhenTheFileIsDeletedOrReplaced) {
    store_handle s = open_database(database);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(submit_entry(*s, candidate("A", "before the delete"), generous).result,
              submission_result::stored);
    // The empty suffix is the database file itself. On POSIX systems a removed file lives on for
    // those who have it open, so without a check of the path the store would go on writing into a
    // file nobody else can reach.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(database.string() + suffix);
    }
    const submission after_delete = submit_entry(*s, candidate("B", "after the delete"), generous);
    EXPECT_EQ(after_delete.result, submission_result::stored) << after_delete.status.detail;
    // The entry from before the delete is gone with its file. That this one is found shows that
    // the store made a new database at the path and put the entry there.
    EXPECT_EQ(messages_in(database), std::vector<std::string>{"after the delete"});

    const std::filesystem::path copy = folder.path / "backup.db";
    ASSERT_TRUE(backup_store(*s, copy));
    // Stored after the copy was made, so it marks the old file: if this message turns up after the
    // replace, old pages have been read.
    ASSERT_EQ(submit_entry(*s, candidate("C", "not in the copy"), generous).result,
              submission_result::stored);
    ASSERT_TRUE(std::filesystem::exists(database.string() + "-wal"));
    // Another process keeps the old file, its -wal and its -shm open, as a
    // process that has not yet noticed the replace does.
    const std::filesystem::path holding = folder.path / "holding";
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        raw_connection old_file(database);
        // SQLite opens the file when it is first needed, so the connection has to read something
        // before it really holds the database and its side files.
        old_file.run("SELECT count(*) FROM entries");
        std::ofstream(holding) << "holding";
        pause();  // until the test ends it
        _exit(0);
    }
    // A scope guard: the pointer refers to a local variable and owns no memory, and its deleter
    // ends the child and waits for it. It runs on each way out of the test, so a failed ASSERT
    // does not leave the holder asleep in pause().
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> end_holder(&holder, [](const pid_t* pid) {
        kill(*pid, SIGTERM);
        int ended = 0;
        waitpid(*pid, &ended, 0);
    });
    while (!std::filesystem::exists(holding)) {
        usleep(10000);
    }
    // rename puts the copy under the path in one step and does not touch the old -wal beside it.
    // The old file itself stays alive while the holder and `s` have it open.
    std::filesystem::rename(copy, database);
    std::vector<guestbook_entry> page;
    ASSERT_TRUE(list_entries(*s, entry_state::published, 0, 20, page));
    // The copy holds just the entry made after the delete. Two entries here would mean that the
    // store still read the old file, or that the old log had been applied to the new one.
    ASSERT_EQ(page.size(), 1U) << "reads show what the file the path names holds";
    EXPECT_EQ(page[0].message, "after the delete");
    const submission after_replace = submit_entry(*s, candidate("D", "after the replace"), generous);
    EXPECT_EQ(after_replace.result, submission_result::stored) << after_replace.status.detail;

    // Closes the store before the file is judged, so that the fresh open and the integrity check
    // see what it left behind at the path. Both messages must be there and "not in the copy" must
    // not.
    s.reset();
    EXPECT_EQ(messages_in(database), (std::vector<std::string>{"after the delete", "after the replace"}));
    EXPECT_EQ(raw_connection(database).run("PRAGMA integrity_check"), "ok");
}

}  // namespace
