/*
 * Checks a guestbook installation and reports what it meets as a list of findings, each good or
 * bad with one line of text. One check reads the site's configuration, derives the path of the
 * confirmation template from it and inspects that file. The other reads the guestbook's settings,
 * then looks at the site template and the database they name. Both append to the caller's list and
 * return early where a failure leaves later steps nothing to work on. To see the files as another
 * account does, a forked child takes on that account, runs the same checks and sends its findings
 * back through a pipe.
 */
#include "site_check.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "settings.h"
#include "site_template_marker.h"
#include "store.h"

namespace {

// quillnote's own rules for guestbook.cfg's first word.
constexpr std::size_t prefix_limit = 119;
// The bytes that end a word in the configuration. NUL is not among them, so a word can contain
// one, and check_site cuts it there later.
constexpr std::string_view config_space = " \t\n\v\f\r";

void add(std::vector<finding>& findings, bool ok, std::string text) {
    findings.push_back({ok, std::move(text)});
}

// The whole file, or false with errno set.
bool read_file(const std::string& path, std::string& content) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    content.clear();
    char buffer[65536];
    ssize_t n = 0;
    // read returns 0 only at the end of the file, so a short read just leads to another round.
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno != EINTR) {
            // close may overwrite errno, and the callers build their message from it, so the error
            // of read is kept across the call.
            const int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        // An interrupted read arrives here with n at -1. The max turns that into 0 bytes, so
        // nothing is appended and the loop reads again.
        content.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    close(fd);
    return true;
}

// Gives an empty string when the text is empty or all white space. A word that runs to the end of
// the text has no end position, and substr then takes what is left.
std::string first_word(std::string_view text) {
    const auto start = text.find_first_not_of(config_space);
    if (start == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(start, text.find_first_of(config_space, start) - start));
}

// Looks for "charset", in any letter case, followed by an equals sign with optional white space
// between. Both <meta charset="utf-8"> and "text/html; charset=utf-8" count, while the bare word
// in running text is passed over and the search goes on behind it. The value after the sign is not
// looked at.
bool declares_charset(std::string_view html) {
    std::string lower(html);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto at = lower.find("charset"); at != std::string::npos; at = lower.find("charset", at + 1)) {
        const auto equals = lower.find_first_not_of(" \t\r\n", at + 7);
        if (equals != std::string::npos && lower[equals] == '=') {
            return true;
        }
    }
    return false;
}

std::string in_quotes(std::string_view text) {
    std::string quoted_text;
    quoted_text.reserve(text.size() + 2);
    quoted_text.append(1, '"').append(text).append(1, '"');
    return quoted_text;
}

// Describes who may use a file, for findings about denied access. An id without a name in the user
// or group database is shown as its number.
std::string owner_and_mode(const struct stat& info) {
    const passwd* owner = getpwuid(info.st_uid);
    const group* owning_group = getgrgid(info.st_gid);
    char mode[8];
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // regular file's 0100640 becomes "0640". Four octal digits and the NUL fit in the buffer.
    static_cast<void>(std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777)));
    return "owner " + (owner != nullptr ? std::string(owner->pw_name) : std::to_string(info.st_uid)) +
           ", group " +
           (owning_group != nullptr ? std::string(owning_group->gr_name) : std::to_string(info.st_gid)) +
           ", mode " + mode;
}

// Opens the store, checks it and closes it again, and adds exactly one finding. When opening fails
// there is no store to close, and the status that open_store filled in supplies the text.
bool store_is_usable(const store_options& options, std::vector<finding>& findings) {
    store_status status;
    store* s = open_store(options, status);
    if (s != nullptr) {
        status = check_store(*s);
        close_store(s);
    }
    if (status) {
        add(findings, true,
            "database " + options.database + " opens, reads and writes, and its schema is current");
    } else {
        add(findings, false, status.detail);
    }
    return static_cast<bool>(status);
}

// The file of the site_template setting, which wraps the list page and the
// next step's pages: one that cannot be read, or has no marker line, makes
// both answer 500.
void check_site_template(const std::string& path, std::vector<finding>& findings) {
    if (path.empty()) {
        return;  // the pages use their built-in template
    }
    const std::string named = "site template " + path + " (site_template)";
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        add(findings, false, named + ": " + std::strerror(errno));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        add(findings, false, named + " is not a regular file");
        return;
    }
    std::string content;
    if (!read_file(path, content)) {
        add(findings, false, named + " cannot be read: " + std::strerror(errno));
        return;
    }
    // Goes through the file line by line and stops at the first marker line. A last line without a
    // line end is tested too: `end` is then npos, substr takes the whole rest, and the rest
    // becomes empty.
    for (std::string_view rest = content; !rest.empty();) {
        const auto end = rest.find('\n');
        if (is_template_marker_line(rest.substr(0, end))) {
            add(findings, true, named + " reads and holds the line " + std::string(template_marker));
            return;
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    add(findings, false,
        named + " has no line " + std::string(template_marker) + ", where the pages put their content");
}

}  // namespace

// Works from the configuration's first word to a template path, and from there to the template's
// content. Each step needs the one before it, so an unreadable configuration, a prefix over the
// limit or an unreadable template ends the check.
void check_site(const std::string& site, std::vector<finding>& findings) {
    const std::string config = (std::filesystem::path(site) / "guestbook.cfg").string();
    std::string content;
    if (!read_file(config, content)) {
        add(findings, false, config + " cannot be read: " + std::strerror(errno));
        return;
    }
    // quillnote measures the whole word against its limit, and only then
    // takes a NUL in it as the prefix's end.
    const std::string word = first_word(content);
    // The cut prefix is used for paths, but the length test below takes the uncut word: 100 bytes,
    // a NUL and 50 more bytes count as 151 and are refused, although the prefix has only 100.
    const std::string prefix = word.substr(0, word.find('\0'));
    add(findings, true, config + " reads; its template prefix is " + in_quotes(prefix));
    if (word.size() > prefix_limit) {
        add(findings, false,
            config + ": the prefix is longer than " + std::to_string(prefix_limit) + " bytes");
        return;
    }
    // A relative prefix is taken from the site's folder. An empty one yields the folder with a
    // slash at its end, so that appending "confirm.html" still gives a file inside it.
    const std::string base =
        prefix.starts_with('/') ? prefix : (std::filesystem::path(site) / prefix).string();
    std::error_code ignored;
    // The prefix is joined to the file name as plain text: "themes/blue" leads to
    // "themes/blueconfirm.html", and "themes/blue/" to "themes/blue/confirm.html". The check does
    // not stop here, since the file that the prefix does lead to is still worth a finding.
    if (!prefix.empty() && !prefix.ends_with('/') && std::filesystem::is_directory(base, ignored)) {
        add(findings, false,
            config + ": the prefix " + in_quotes(prefix) +
                " names a folder but does not end with \"/\", so " + in_quotes(prefix + "confirm.html") +
                " is read instead of the folder's confirm.html");
    }
    const std::string template_path = base + "confirm.html";
    struct stat info {};
    if (stat(template_path.c_str(), &info) != 0) {
        add(findings, false, "template " + template_path + ": " + std::strerror(errno));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        add(findings, false, "template " + template_path + " is not a regular file");
        return;
    }
    if (!read_file(template_path, content)) {
        add(findings, false, "template " + template_path + " cannot be read: " + std::strerror(errno));
        return;
    }
    add(findings, true, "template " + template_path + " reads");
    if (declares_charset(content)) {
        add(findings, true, "template " + template_path + " declares its charset");
    } else {
        add(findings, false,
            "template " + template_path +
                " declares no charset (such as <meta charset=\"utf-8\"> in its head)");
    }
}

// Each part builds on the settings, so unreadable ones end the check. A template problem does not:
// the database is looked at all the same.
void check_database(const std::string& config_path, std::vector<finding>& findings) {
    guestbook_settings settings;
    std::string error;
    if (!read_settings(config_path, settings, error)) {
        add(findings, false, error);
        return;
    }
    add(findings, true, "configuration " + config_path + " reads");
    check_site_template(settings.site_template, findings);
    if (names_postgresql(settings.database)) {
        // A server's database has no files of ours to look at: it is
        // reached with this process's own password or service file.
        store_is_usable(store_options_of(settings), findings);
        return;
    }
    // A bare file name has no parent path. Made absolute, it yields the current folder, which the
    // access test below needs.
    const std::filesystem::path database = std::filesystem::absolute(settings.database);
    std::error_code ignored;
    // The existence test comes before any opening, so that a missing database file is reported and
    // not created by the check.
    if (std::filesystem::exists(database, ignored)) {
        // The database file and the two side files SQLite may keep next to it. A side file that
        // does not exist is no finding, hence the stat before the access test.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::string file = settings.database + suffix;
            struct stat info {};
            if (stat(file.c_str(), &info) == 0 && access(file.c_str(), R_OK | W_OK) != 0) {
                add(findings, false, file + " cannot be read and written here: " + owner_and_mode(info));
            }
        }
        store_is_usable(store_options_of(settings), findings);
        return;
    }
    const std::string folder = database.parent_path().string();
    // Creating a file takes both write and search permission on its folder.
    if (access(folder.c_str(), W_OK | X_OK) == 0) {
        add(findings, true,
            "database " + settings.database +
                " does not exist yet; its folder is writable, so the first entry " + "creates it");
    } else {
        add(findings, false,
            "database " + settings.database + " does not exist and its folder " + folder +
                " cannot be written: " + std::strerror(errno));
    }
}

// Returns true once the child has run, however bad its findings are. False is left for an unknown
// user and for a pipe or fork that fails, and then `error` holds the reason.
bool check_as_user(const std::string& user, const std::string& config_path, const std::string& site,
                   std::vector<finding>& findings, std::string& error) {
    const passwd* account = getpwnam(user.c_str());
    if (account == nullptr) {
        error = "there is no user " + in_quotes(user);
        return false;
    }
    // getpwnam's result lies in storage that a later lookup may overwrite, so the needed fields
    // are copied at once.
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const std::string home = account->pw_dir != nullptr ? account->pw_dir : "";
    int report[2];
    if (pipe(report) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        error = std::string("cannot fork: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        close(report[0]);
        std::vector<finding> found;
        // libpq looks for ~/.pgpass and ~/.pg_service.conf in HOME: the
        // user's own, as the web server's programs would meet them.
        if (initgroups(user.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
            setenv("HOME", home.c_str(), 1) != 0) {
            // A failed switch of account travels as a bad finding like the others, and neither
            // check runs under the wrong account.
            add(found, false, "cannot become " + in_quotes(user) + ": " + std::strerror(errno));
        } else {
            check_database(config_path, found);
            if (!site.empty()) {
                check_site(site, found);
            }
        }
        // One finding is sent as one line, with "+" or "-" in front for good or bad. A line end
        // inside the text would split it in two on the parent's side, so it becomes a space.
        std::string lines;
        for (const finding& f : found) {
            std::string text = f.text;
            std::replace(text.begin(), text.end(), '\n', ' ');
            lines += (f.ok ? "+" : "-") + text + "\n";
        }
        for (std::string_view rest = lines; !rest.empty();) {
            const ssize_t n = write(report[1], rest.data(), rest.size());
            if (n <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice. The status is 0 even after bad findings; another
        // status means that the child broke off.
        _exit(0);
    }
    // The parent must give up its copy of the write end, or its read would never see the end of
    // the pipe.
    close(report[1]);
    std::string lines;
    char buffer[4096];
    ssize_t n = 0;
    // Reads to the end before waiting for the child. The other way round, a child with more to say
    // than the pipe holds would block in write while the parent blocks in waitpid.
    while ((n = read(report[0], buffer, sizeof buffer)) != 0) {
        if (n > 0) {
            lines.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    for (std::string_view rest = lines; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // The sign turns back into the flag and is cut off: "+template reads" for the user web
        // becomes a good finding "as web: template reads".
        add(findings, line.front() == '+', "as " + user + ": " + std::string(line.substr(1)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        add(findings, false, "the check as " + user + " did not finish");
    }
    return true;
}
