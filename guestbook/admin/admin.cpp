// quillnote-admin: the operator's tool. Data goes to standard output,
// messages to standard error; exit status 0 on success, 1 on failure, 2 on
// a usage error.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "comment_import.h"
#include "entry_checks.h"
#include "entry_json.h"
#include "settings.h"
#include "site_check.h"
#include "store.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_text =
    "usage: quillnote-admin [--config FILE] COMMAND [ARGUMENTS]\n"
    "commands:\n"
    "  list [--held | --hidden]        published (or held, or hidden) entries, newest first\n"
    "  show ID                         one entry, every field\n"
    "  approve ID...                   publish entries\n"
    "  hide ID...                      hide entries from the list page\n"
    "  delete ID...                    delete entries\n"
    "  erase --email ADDRESS           delete every entry with that e-mail address\n"
    "  purge --held-older-than DAYS    delete held entries older than DAYS days\n"
    "  export                          every entry as JSON Lines on standard output\n"
    "  import [--keep-as-is] FILE      add the entries of an export (\"-\": standard input)\n"
    "  import --from wordpress|disqus [--page SLUG-or-URL] FILE\n"
    "                                  add the comments of one page of that site's export\n"
    "  backup FILE                     a consistent copy of the database into a new FILE\n"
    "  check [--user NAME] [--site DIR]  the configuration, the database and the site files\n";

// Prints the problem and then the whole usage text, and gives back status 2, so that a caller can
// end with "return usage(...)".
int usage(std::string_view problem) {
    std::cerr << "quillnote-admin: " << problem << "\n" << usage_text;
    return exit_usage;
}

// Only prints the message and gives back 1; it does not end anything. Some callers, such as
// export_command and import_comments, call it for the message alone and carry on.
int failure(std::string_view message) {
    std::cerr << "quillnote-admin: " << message << "\n";
    return exit_failure;
}

// std::from_chars skips no leading blanks, takes no plus sign and stops at the first character
// that does not fit, so the test on the end pointer refuses "12x". A number too large for 64 bits
// comes back as an error. A minus sign is accepted, so callers must check the range themselves.
bool parse_number(std::string_view text, std::int64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The first argument that is not a positive number refuses the whole list. The ids before it have
// been added by then, so a caller must not use the list when the result is false. An empty list is
// refused too.
bool parse_ids(const std::vector<std::string>& arguments, std::vector<std::int64_t>& ids) {
    for (const std::string& argument : arguments) {
        std::int64_t id = 0;
        if (!parse_number(argument, id) || id <= 0) {
            return false;
        }
        ids.push_back(id);
    }
    return !ids.empty();
}

// Text for a terminal: control characters, which could move the cursor or
// rewrite the screen, become "?"; so do the C1 controls in UTF-8.
std::string printable(std::string_view text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // In UTF-8, U+0080 to U+009F are the byte 0xc2 followed by 0x80 to 0x9f. The pair becomes
        // a single "?", and the extra step of i passes over its second byte. Other bytes from 0x80
        // up are kept, so that accented letters such as 0xc3 0xa9 still show.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            shown += '?';
            ++i;
        } else {
            // Tabs and newlines count as control characters here, so a name cannot add a column or
            // a row to the tab-separated output of list_command.
            shown += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
        }
    }
    return shown;
}

// The first line of a message, at most `limit` characters.
std::string summary(std::string_view message, std::size_t limit) {
    // Without a newline, find gives npos and substr takes the whole message.
    std::string_view line = message.substr(0, message.find('\n'));
    std::size_t characters = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut
        // falls just before the first byte of character limit + 1 and never splits a character.
        // With a limit of 3, "abcd" reaches the count 4 at i = 3 and becomes "abc...".
        if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80 && ++characters > limit) {
            return printable(line.substr(0, i)) + "...";
        }
    }
    // The line is shorter than the message only when a newline was found, so " ..." says that the
    // message goes on below: "hi\nthere" gives "hi ...".
    return printable(line) + (line.size() < message.size() ? " ..." : "");
}

// What parse_command_line makes of argv. The arguments are those after the command name, including
// options that belong to the command.
struct command_line {
    std::string config;
    std::string command;
    std::vector<std::string> arguments;
};

int list_command(store& s, const std::vector<std::string>& arguments) {
    if (arguments.size() > 1 ||
        (arguments.size() == 1 && arguments[0] != "--held" && arguments[0] != "--hidden")) {
        return usage("list takes only --held or --hidden");
    }
    const entry_state state = arguments.empty()          ? entry_state::published
                              : arguments[0] == "--held" ? entry_state::held
                                                         : entry_state::hidden;
    std::vector<guestbook_entry> page;
    std::int64_t before = 0;
    // Each round passes the id of the last entry shown as the bound for the next page, starting
    // from 0. Only an empty page ends the loop, so a page that is not full is still followed by
    // one more query. If a later page fails, the rows already printed stay printed.
    do {
        if (const store_status status = list_entries(s, state, before, 500, page); !status) {
            return failure(status.detail);
        }
        for (const guestbook_entry& e : page) {
            std::cout << e.id << '\t' << format_utc_time(e.created) << '\t' << printable(e.name) << '\t'
                      << summary(e.message, 60) << '\n';
        }
        before = page.empty() ? 0 : page.back().id;
    } while (!page.empty());
    return exit_ok;
}

int show_command(store& s, const std::vector<std::string>& arguments) {
    std::vector<std::int64_t> ids;
    // The test for exactly one argument together with parse_ids ensures that ids[0] exists below.
    if (arguments.size() != 1 || !parse_ids(arguments, ids)) {
        return usage("show takes one entry id");
    }
    guestbook_entry e;
    if (const store_status status = find_entry(s, ids[0], e); !status) {
        return failure(status.detail);
    }
    std::cout << "id: " << e.id << "\ncreated: " << format_utc_time(e.created)
              << "\nstate: " << state_name(e.state);
    // Why it was held, when it was held on storing or is held now; an entry
    // stored before the reason was kept, or held by the operator, has none.
    if (!e.hold_reason.empty() || e.state == entry_state::held) {
        std::cout << "\nheld: " << (e.hold_reason.empty() ? "unknown" : printable(e.hold_reason));
    }
    // Where an imported entry came from: the site it was moved from.
    if (!e.source_id.empty()) {
        std::cout << "\nsource: " << printable(e.source_id);
    }
    std::cout << "\nname: " << printable(e.name) << "\nemail: " << printable(e.email)
              << "\nhomepage: " << printable(e.homepage) << "\ntown: " << printable(e.town)
              << "\nnetwork: " << printable(e.network) << "\nmessage:\n";
    // Prints the message line by line, each indented by two spaces. The loop must leave before
    // remove_prefix when no newline is left, because npos + 1 wraps to 0 and the same text would
    // be printed without end. An empty message gives one line holding just the indent.
    for (std::string_view rest = e.message;;) {
        const auto end = rest.find('\n');
        std::cout << "  " << printable(rest.substr(0, end)) << '\n';
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return exit_ok;
}

// approve, hide and delete: each id on its own, so that an unknown one is
// named and the others still take effect.
int moderate_command(store& s, const command_line& line) {
    std::vector<std::int64_t> ids;
    // All ids are parsed before the first change, so a mistyped id leaves every entry as it was.
    if (!parse_ids(line.arguments, ids)) {
        return usage(line.command + " takes one or more entry ids");
    }
    int result = exit_ok;
    // An unknown id only turns the exit status into a failure, while an error of the store ends
    // the loop, with the ids before it already changed. With 99 unknown, "approve 3 99 4" approves
    // 3 and 4, names 99 and exits with 1.
    for (const std::int64_t id : ids) {
        int changed = 0;
        // run() lets only approve, hide and delete in here, so the last branch of each choice
        // stands for the one command not tested. A new moderating command needs its own branch,
        // both here and in the word printed below.
        const store_status status =
            line.command == "delete"
                ? delete_entries(s, {id}, changed)
                : set_state(s, {id}, line.command == "approve" ? entry_state::published : entry_state::hidden,
                            changed);
        if (!status) {
            return failure(status.detail);
        }
        if (changed == 0) {
            result = failure("no entry " + std::to_string(id));
        } else {
            const std::string_view done = line.command == "approve" ? "approved"
                                          : line.command == "hide"  ? "hidden"
                                                                    : "deleted";
            std::cout << done << ' ' << id << '\n';
        }
    }
    return result;
}

std::string entries_text(int count) {
    return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

int erase_command(store& s, const std::vector<std::string>& arguments) {
    // An empty address is refused, since it would otherwise reach erase_by_email as the address to
    // match.
    if (arguments.size() != 2 || arguments[0] != "--email" || arguments[1].empty()) {
        return usage("erase takes --email ADDRESS");
    }
    int changed = 0;
    if (const store_status status = erase_by_email(s, arguments[1], changed); !status) {
        return failure(status.detail);
    }
    std::cout << "erased " << entries_text(changed) << '\n';
    return exit_ok;
}

int purge_command(store& s, const std::vector<std::string>& arguments) {
    std::int64_t days = 0;
    // parse_number lets negative numbers through, hence the lower bound. The upper bound keeps the
    // multiplication below within 64 bits: 1000000 days are 86400000000 seconds. 0 is allowed and
    // puts the limit at the present moment.
    if (arguments.size() != 2 || arguments[0] != "--held-older-than" || !parse_number(arguments[1], days) ||
        days < 0 || days > 1000000) {
        return usage("purge takes --held-older-than DAYS, a whole number of days");
    }
    int changed = 0;
    // The limit is a point in time in seconds: for 7 days it lies 604800 seconds before now.
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr)) - days * 86400;
    if (const store_status status = purge_held_before(s, before, changed); !status) {
        return failure(status.detail);
    }
    std::cout << "purged " << entries_text(changed) << '\n';
    return exit_ok;
}

int export_command(store& s, const std::vector<std::string>& arguments) {
    if (!arguments.empty()) {
        return usage("export takes no arguments");
    }
    std::vector<std::int64_t> altered;
    // Lines are written as the entries arrive. The ids of entries that could not be written
    // unchanged are only collected here, and are named once the whole export is out.
    const store_status status = for_each_entry(s, [&altered](const guestbook_entry& e) {
        bool faithful = true;
        std::cout << entry_json_line(e, faithful) << '\n';
        if (!faithful) {
            altered.push_back(e.id);
        }
    });
    // Output may still sit in the buffer. Flushing first makes a failed write, on a full disk for
    // instance, show in the state of std::cout before it is tested below.
    std::cout.flush();
    if (!status) {
        return failure(status.detail);
    }
    if (!std::cout) {
        return failure("cannot write to standard output");
    }
    // The export is complete at this point, but the exit status is still 1 if an entry was
    // altered, so that a script notices.
    for (const std::int64_t id : altered) {
        failure("entry " + std::to_string(id) + " holds text that is not UTF-8; it was exported with U+FFFD");
    }
    return altered.empty() ? exit_ok : exit_failure;
}

// The checks of the next step, so that an import holds nothing that a
// visitor could not have posted: the values become what the next step
// would have stored, or the problems are given as one reason.
bool check_imported(guestbook_entry& entry, std::string& problem) {
    // Only these five fields are checked and replaced; the id, the time and the state of the entry
    // stay as imported. The values are given by position, so their order must match the members of
    // entry_form.
    const entry_form posted{entry.name, entry.email, entry.homepage, entry.town, entry.message};
    entry_form checked;
    const std::vector<entry_problem> problems = check_entry(posted, checked);
    // The entry takes the checked values only when there is no problem at all; a refused entry
    // keeps its own values, and the messages of all problems are joined into one text.
    if (problems.empty()) {
        entry.name = std::move(checked.name);
        entry.email = std::move(checked.email);
        entry.homepage = std::move(checked.homepage);
        entry.town = std::move(checked.town);
        entry.message = std::move(checked.message);
        return true;
    }
    problem = "the guestbook would refuse this entry:";
    for (const entry_problem& p : problems) {
        problem += ' ' + p.message;
    }
    return false;
}

// The comments of another site's export: each is checked as the next step
// checks an entry, and every problem is named with the line of its
// comment, before anything is stored.
// Stores what an import has read, all of it or nothing, and says how much
// of it was new.
int store_imported(store& s, const std::vector<guestbook_entry>& entries) {
    int added = 0;
    if (const store_status status = import_entries(s, entries, added); !status) {
        return failure(status.detail + "; nothing was imported");
    }
    // Entries that were handed over but not added are reported as present: 10 entries with 7 added
    // give "3 already present".
    const int present = static_cast<int>(entries.size()) - added;
    std::cout << "imported " << entries_text(added) << ", " << present << " already present\n";
    return exit_ok;
}

int import_comments(store& s, comment_source source, const std::string& page, const std::string& name) {
    std::vector<imported_comment> comments;
    std::vector<comment_problem> problems;
    // A false result means that the export as a whole could not be used. Problems with single
    // comments arrive in the list instead and do not stop the work yet, so that the entries can be
    // checked as well.
    if (std::string error; !read_comments(source, name, page, comments, problems, error)) {
        failure(error);
        return failure("nothing was imported");
    }
    std::vector<guestbook_entry> entries;
    for (imported_comment& comment : comments) {
        if (std::string problem; !check_imported(comment.entry, problem)) {
            problems.push_back({comment.line, problem});
        } else {
            entries.push_back(std::move(comment.entry));
        }
    }
    // The problems found here were appended after those of read_comments, so the list is not in
    // line order. The stable sort merges the two and keeps problems of the same line in the order
    // they were found.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const comment_problem& a, const comment_problem& b) { return a.line < b.line; });
    for (const comment_problem& problem : problems) {
        failure(name + ":" + std::to_string(problem.line) + ": " + problem.reason);
    }
    // Tested only after every problem has been printed, so the operator can correct them all in
    // one go. A single bad comment keeps all the others out.
    if (!problems.empty()) {
        return failure("nothing was imported");
    }
    return store_imported(s, entries);
}

int import_command(store& s, const std::vector<std::string>& arguments) {
    bool keep_as_is = false;
    std::string from;
    std::string page;
    std::size_t i = 0;
    // The loop stops short of the last argument, which must be the FILE. An option with a value
    // also needs an argument after that value: "--from disqus dump.xml" passes since 0 + 2 < 3,
    // while "--from disqus" breaks off and gets the usage text. If an option is repeated, the last
    // value counts.
    for (; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--keep-as-is") {
            keep_as_is = true;
        } else if ((arguments[i] == "--from" || arguments[i] == "--page") && i + 2 < arguments.size() &&
                   !arguments[i + 1].empty()) {
            (arguments[i] == "--from" ? from : page) = arguments[i + 1];
            ++i;
        } else {
            break;
        }
    }
    // The first test must stay first: it catches both a loop that broke off early and an empty
    // list, where arguments[i] would not exist. An option name in the last place is taken as a
    // missing FILE; a file of that name can be given as "./--from".
    if (i + 1 != arguments.size() || arguments[i] == "--keep-as-is" || arguments[i] == "--from" ||
        arguments[i] == "--page") {
        return usage(
            "import takes one FILE, or - for standard input, after --keep-as-is if given, or"
            " --from wordpress or disqus, --page SLUG-or-URL if given, and the FILE of that export");
    }
    // --page alone leads here too, with an empty source name, so that the message can say that it
    // needs --from.
    if (!from.empty() || !page.empty()) {
        comment_source source = comment_source::wordpress;
        if (!parse_comment_source(from, source)) {
            return usage(from.empty() ? "import takes --page only with --from"
                                      : "import --from takes wordpress or disqus, not " + from);
        }
        if (keep_as_is) {
            return usage("import --from checks every comment: --keep-as-is is for the tool's own export");
        }
        if (arguments.back() == "-") {
            return usage("import --from reads a FILE, not standard input");
        }
        return import_comments(s, source, page, arguments.back());
    }
    const std::string& name = arguments.back();
    std::ifstream file;
    if (name != "-") {
        file.open(name);
        if (!file) {
            return failure(name + ": cannot be read: " + std::strerror(errno));
        }
    }
    // A reference, because streams cannot be copied. The file stream is declared outside the test
    // above so that it lives as long as this reference; for "-" it is simply never opened.
    std::istream& in = name == "-" ? std::cin : file;
    std::vector<guestbook_entry> entries;
    // The line on which each id was first accepted, for naming both places of a duplicate.
    std::map<std::int64_t, int> lines_of_ids;
    int malformed = 0;
    std::string text;
    // Blank lines are skipped but still counted, as continue runs the increment, so the numbers in
    // the messages match the file.
    for (int number = 1; std::getline(in, text); ++number) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        guestbook_entry entry;
        std::string problem;
        // Nothing is done in this branch because the problem is already described and is reported
        // below. With --keep-as-is, check_imported is not called and the values stay as the file
        // gives them.
        if (!parse_entry_json_line(text, entry, problem) ||
            (!keep_as_is && !check_imported(entry, problem))) {
        } else if (const auto [at, fresh] = lines_of_ids.emplace(entry.id, number); !fresh) {
            problem = "id " + std::to_string(entry.id) + " is also on line " + std::to_string(at->second);
        } else {
            entries.push_back(std::move(entry));
        }
        // The text of the problem is what marks a line as refused, so any branch that drops an
        // entry has to fill it in.
        if (!problem.empty()) {
            ++malformed;
            failure((name == "-" ? std::string("standard input") : name) + ":" + std::to_string(number) +
                    ": " + problem);
        }
    }
    // getline ends the loop in the same way at the end of the input and on a read error. Only
    // bad() tells them apart, and without it a file read halfway would be imported as if it were
    // complete.
    if (in.bad()) {
        return failure(name + ": cannot be read");
    }
    if (malformed > 0) {
        return failure("nothing was imported");
    }
    return store_imported(s, entries);
}

int backup_command(store& s, const std::vector<std::string>& arguments) {
    if (arguments.size() != 1 || arguments[0].empty()) {
        return usage("backup takes one FILE");
    }
    // The copy holds every visitor's e-mail address: it is made for this
    // user alone, from its first byte on, whoever makes it (SQLite or
    // pg_dump). Run as root it stays root's: unlike the database, which the
    // web programs must write, no one else needs to open a backup.
    const mode_t mask = umask(077);
    const store_status status = backup_store(s, arguments[0]);
    umask(mask);
    if (!status) {
        return failure(status.detail);
    }
    // The mask can only take bits away when a file is created; this sets the exact mode. If it
    // fails, the command fails although the copy is there.
    if (chmod(arguments[0].c_str(), 0600) != 0) {
        return failure(arguments[0] +
                       ": cannot be made readable by its owner alone: " + std::strerror(errno));
    }
    std::cout << "backup written to " << arguments[0] << '\n';
    return exit_ok;
}

int check_command(const command_line& line) {
    std::string user;
    std::string site;
    // Options come in pairs of name and value. The test for a missing value comes before the value
    // is read, since it would lie past the end of the list.
    for (std::size_t i = 0; i < line.arguments.size(); i += 2) {
        const std::string& option = line.arguments[i];
        if ((option != "--user" && option != "--site") || i + 1 == line.arguments.size() ||
            line.arguments[i + 1].empty()) {
            return usage("check takes --user NAME and --site DIR");
        }
        (option == "--user" ? user : site) = line.arguments[i + 1];
    }
    // Root can open nearly everything, so checking as root would say little about what the web
    // server can reach.
    if (user.empty() && geteuid() == 0) {
        user = "www-data";
    }
    // An unknown name gives a null account and is kept, so that it ends in a finding below instead
    // of being dropped silently. The name is cleared only for a process that is not root and has
    // the uid of that account.
    if (const passwd* account = user.empty() ? nullptr : getpwnam(user.c_str());
        account != nullptr && account->pw_uid == geteuid() && geteuid() != 0) {
        user.clear();  // this process already meets the files as that user
    }
    std::vector<finding> findings;
    check_database(line.config, findings);
    if (!user.empty()) {
        std::string error;
        // A failure to check as the user becomes one more finding, so the results for the database
        // are still printed.
        if (geteuid() != 0) {
            findings.push_back({false, "only root can check as the user " + user});
        } else if (!check_as_user(user, line.config, site, findings, error)) {
            findings.push_back({false, error});
        }
    } else if (!site.empty()) {
        check_site(site, findings);
    }
    bool all_ok = true;
    // Every finding is printed, and a single problem among them is enough for exit status 1.
    for (const finding& f : findings) {
        std::cout << (f.ok ? "ok: " : "problem: ") << f.text << '\n';
        all_ok = all_ok && f.ok;
    }
    return all_ok ? exit_ok : exit_failure;
}

// Opens the configured database. A database that root creates here is
// given to the owner of its folder, so that the web server can still write it.
store* open_configured_store(const std::string& config, std::string& error) {
    guestbook_settings settings;
    if (!read_settings(config, settings, error)) {
        return nullptr;
    }
    std::error_code ignored;
    // Has to be found out before open_store, after which a new file could not be told from an old
    // one. A PostgreSQL setting does not name a file and never counts as new. The overload with an
    // error code keeps exists from throwing.
    const bool is_new =
        !names_postgresql(settings.database) && !std::filesystem::exists(settings.database, ignored);
    store_status status;
    store* s = open_store(store_options_of(settings), status);
    if (s == nullptr) {
        error = status.detail;
        return nullptr;
    }
    struct stat folder {};
    // Made absolute first, because a bare file name has an empty parent path: "book.db" in
    // /srv/site gives /srv/site.
    const std::string parent = std::filesystem::absolute(settings.database).parent_path().string();
    if (is_new && geteuid() == 0 && stat(parent.c_str(), &folder) == 0) {
        // SQLite keeps the files ending in -wal and -shm next to a database in WAL mode. They may
        // not exist, so ENOENT is no error. Any other failure is reported, but the store is still
        // returned; the caller must pass it to close_store.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::string file = settings.database + suffix;
            if (chown(file.c_str(), folder.st_uid, folder.st_gid) != 0 && errno != ENOENT) {
                failure(file + ": cannot be given to the owner of its folder: " + std::strerror(errno));
            }
        }
    }
    return s;
}

bool parse_command_line(int argc, char** argv, command_line& line, std::string& problem) {
    line.config = settings_path();
    int i = 1;
    // Stops at the first argument without a leading "-", so options after the command are left to
    // it. "--config a.cfg list --held" sets the configuration, passes over its value and gives the
    // command "list" with the argument "--held". A --config without a value is reported as an
    // unknown option.
    for (; i < argc && std::string_view(argv[i]).starts_with("-"); ++i) {
        const std::string_view option = argv[i];
        if (option == "--config" && i + 1 < argc && *argv[i + 1] != '\0') {
            line.config = argv[++i];
        } else {
            problem = "unknown option " + std::string(option);
            return false;
        }
    }
    if (i == argc) {
        problem = "no command given";
        return false;
    }
    line.command = argv[i];
    line.arguments.assign(argv + i + 1, argv + argc);
    return true;
}

int run(const command_line& line) {
    // Comes before the store is opened, so that a configuration or database that cannot be used
    // becomes a finding of check and does not end the command early.
    if (line.command == "check") {
        return check_command(line);
    }
    // These commands share one signature. The three moderating ones are not in the table because
    // moderate_command needs the command name as well.
    static const std::map<std::string_view, int (*)(store&, const std::vector<std::string>&)> commands = {
        {"list", list_command},     {"show", show_command},     {"erase", erase_command},
        {"purge", purge_command},   {"export", export_command}, {"import", import_command},
        {"backup", backup_command},
    };
    const bool moderates = line.command == "approve" || line.command == "hide" || line.command == "delete";
    const auto found = commands.find(line.command);
    // An unknown command is turned away before the database is opened, so a typing error cannot
    // create one.
    if (!moderates && found == commands.end()) {
        return usage("unknown command " + line.command);
    }
    std::string error;
    store* s = open_configured_store(line.config, error);
    if (s == nullptr) {
        return failure(error);
    }
    // The table entry is used only when the command does not moderate, and the test above has then
    // ruled out end(). The result is kept so that the store is closed whether the command
    // succeeded or failed.
    const int result = moderates ? moderate_command(*s, line) : found->second(*s, line.arguments);
    close_store(s);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Help that was asked for goes to standard output with status 0, unlike usage(). It is
    // recognised only as the sole argument.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage_text;
        return exit_ok;
    }
    command_line line;
    if (std::string problem; !parse_command_line(argc, argv, line, problem)) {
        return usage(problem);
    }
    survive_file_size_limit();
    return run(line);
}
