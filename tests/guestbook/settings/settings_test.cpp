// The configuration file: a table of sound files and what they give, and a
// table of faulty ones and the line and words their error names.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "child_process.h"
#include "settings.h"

namespace {

struct good_file {
    const char* what;
    const char* text;
    void (*check)(const guestbook_settings&);
};

void PrintTo(const good_file& f, std::ostream* out) {
    *out << f.what;
}

class GoodSettings : public testing::TestWithParam<good_file> {};

TEST_P(GoodSettings, Read) {
    temporary_folder folder;
    const std::string path = (folder.path / "quillnote.conf").string();
    std::ofstream(path) << GetParam().text;
    guestbook_settings settings;
    settings.page_size = -1;  // replaced as a whole on success
    std::string error;
    ASSERT_TRUE(read_settings(path, settings, error)) << error;
    EXPECT_EQ(error, "");
    GetParam().check(settings);
}

INSTANTIATE_TEST_SUITE_P(
    Files, GoodSettings,
    testing::Values(
        good_file{"only the database: every default", "database = /var/lib/quillnote/guestbook.db\n",
                  [](const guestbook_settings& s) {
                      EXPECT_EQ(s.database, "/var/lib/quillnote/guestbook.db");
                      EXPECT_EQ(s.list_url, "/cgi-bin/guestbook");
                      EXPECT_EQ(s.site_template, "");
                      EXPECT_EQ(s.page_size, 20);
                      EXPECT_EQ(s.feed_size, 20);
                      EXPECT_FALSE(s.hold_all);
                      EXPECT_EQ(s.max_links, 2);
                      EXPECT_EQ(s.entries_per_10_minutes, 3);
                      EXPECT_EQ(s.entries_per_day, 20);
                      EXPECT_TRUE(s.blocked_words.empty());
                      EXPECT_TRUE(s.trusted_proxies.empty());
                      EXPECT_EQ(s.busy_timeout_ms, 5000);
                      EXPECT_EQ(s.retry_after_seconds, 30);
                  }},
        good_file{
            "every key, white space, comments and CR LF",
            "# the guestbook\r\n"
            "\r\n"
            "   database=  /srv/g b.db  \r\n"
            "\tlist_url\t=\t/guestbook\r\n"
            "site_template = /etc/quillnote/list.html\r\n"
            "  # indented comment\r\n"
            "page_size = 1000\r\n"
            "feed_size = 1\r\n"
            "moderation = hold\r\n"
            "max_links = 0\r\n"
            "entries_per_10_minutes = 10000\r\n"
            "entries_per_day = 1\r\n"
            "busy_timeout_ms = 0\r\n"
            "retry_after = 86400\r\n"
            "blocked_words = casino, Cheap Pills ,,\r\n"
            "trusted_proxies = 127.0.0.1, ::1\t10.0.0.2\r\n",
            [](const guestbook_settings& s) {
                EXPECT_EQ(s.database, "/srv/g b.db");
                EXPECT_EQ(s.list_url, "/guestbook");
                EXPECT_EQ(s.site_template, "/etc/quillnote/list.html");
                EXPECT_EQ(s.page_size, 1000);
                EXPECT_EQ(s.feed_size, 1);
                EXPECT_TRUE(s.hold_all);
                EXPECT_EQ(s.max_links, 0);
                EXPECT_EQ(s.entries_per_10_minutes, 10000);
                EXPECT_EQ(s.entries_per_day, 1);
                EXPECT_EQ(s.busy_timeout_ms, 0);
                // The store is opened with what the file sets, not with its defaults.
                EXPECT_EQ(store_options_of(s),
                          (store_options{.database = "/srv/g b.db", .busy_timeout_ms = 0}));
                EXPECT_EQ(s.retry_after_seconds, 86400);
                EXPECT_EQ(s.blocked_words, (std::vector<std::string>{"casino", "Cheap Pills"}));
                EXPECT_EQ(s.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.2"}));
            }},
        good_file{"list keys add up over lines; a value may hold = and #",
                  "database = /srv/a=b#c.db\nblocked_words = one\nblocked_words = two, three\n"
                  "trusted_proxies = 192.0.2.1\ntrusted_proxies = 2001:db8::1\nmoderation = publish\n",
                  [](const guestbook_settings& s) {
                      EXPECT_EQ(s.database, "/srv/a=b#c.db");
                      EXPECT_EQ(s.blocked_words, (std::vector<std::string>{"one", "two", "three"}));
                      EXPECT_EQ(s.trusted_proxies, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
                      EXPECT_FALSE(s.hold_all);
                  }},
        good_file{"no final line end", "database = x.db",
                  [](const guestbook_settings& s) { EXPECT_EQ(s.database, "x.db"); }}),
    [](const testing::TestParamInfo<good_file>& info) { return "file" + std::to_string(info.index); });

struct bad_file {
    const char* text;
    const char* where;    // "file:line" as the error begins, after the path
    const char* problem;  // words the error holds
};

void PrintTo(const bad_file& f, std::ostream* out) {
    *out << testing::PrintToString(std::string(f.text));
}

class BadSettings : public testing::TestWithParam<bad_file> {};

TEST_P(BadSettings, AreRefusedNamingTheLine) {
    temporary_folder folder;
    const std::string path = (folder.path / "quillnote.conf").string();
    std::ofstream(path) << GetParam().text;
    guestbook_settings settings;
    settings.page_size = 77;
    std::string error;
    EXPECT_FALSE(read_settings(path, settings, error));
    EXPECT_EQ(error.rfind(path + GetParam().where, 0), 0U) << error;
    EXPECT_NE(error.find(GetParam().problem), std::string::npos) << error;
    EXPECT_EQ(settings.page_size, 77) << "nothing is changed on failure";
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadSettings,
    testing::Values(bad_file{"", ":", "no database"},
                    bad_file{"# only a comment\npage_size = 5\n", ":", "no database"},
                    bad_file{"database = a\ndatabase = b\n", ":2:", "set twice"},
                    bad_file{"database = a\npagesize = 5\n", ":2:", "unknown setting \"pagesize\""},
                    bad_file{"database = a\njust words\n", ":2:", "key = value"},
                    bad_file{"database = a\n = 5\n", ":2:", "key = value"},
                    bad_file{"database =\n", ":1:", "database is empty"},
                    bad_file{"database = a\nlist_url =  \n", ":2:", "list_url is empty"},
                    bad_file{"database = a\n\n\npage_size = 0\n", ":4:", "from 1 to 1000"},
                    bad_file{"database = a\npage_size = 1001\n", ":2:", "from 1 to 1000"},
                    bad_file{"database = a\npage_size = 2x\n", ":2:", "\"2x\""},
                    bad_file{"database = a\npage_size = +5\n", ":2:", "whole number"},
                    bad_file{"database = a\npage_size =\n", ":2:", "whole number"},
                    bad_file{"database = a\nfeed_size = 99999999999999999999\n", ":2:", "whole number"},
                    bad_file{"database = a\nmax_links = -1\n", ":2:", "from 0 to 1000"},
                    bad_file{"database = a\nentries_per_10_minutes = 0\n", ":2:", "from 1 to 10000"},
                    bad_file{"database = a\nentries_per_day = 100001\n", ":2:", "from 1 to 100000"},
                    bad_file{"database = a\nbusy_timeout_ms = -5\n", ":2:", "from 0 to 600000"},
                    bad_file{"database = a\nretry_after = 0\n", ":2:", "from 1 to 86400"},
                    bad_file{"database = a\nmoderation = Hold\n", ":2:", "\"publish\" or \"hold\""},
                    bad_file{"database = a\nmoderation = hold\nmoderation = hold\n", ":3:", "set twice"},
                    bad_file{"database = a\ntrusted_proxies = 10.0.0.0/8\n", ":2:", "\"10.0.0.0/8\""},
                    bad_file{"database = a\ntrusted_proxies = localhost\n", ":2:", "not an IPv4 or IPv6"}));

TEST(SettingsFile, AMissingFileOrAFolderIsNamed) {
    temporary_folder folder;
    guestbook_settings settings;
    std::string error;
    const std::string missing = (folder.path / "none.conf").string();
    EXPECT_FALSE(read_settings(missing, settings, error));
    EXPECT_EQ(error, missing + ": cannot be read: No such file or directory");
    EXPECT_FALSE(read_settings(folder.path.string(), settings, error));
    EXPECT_NE(error.find(folder.path.string()), std::string::npos) << error;
    EXPECT_NE(error.find("folder"), std::string::npos) << error;
}

TEST(SettingsFile, ThePathComesFromTheEnvironmentWhenSet) {
    const char* saved = getenv("QUILLNOTE_CONFIG");
    const std::string kept = saved != nullptr ? saved : "";
    setenv("QUILLNOTE_CONFIG", "/srv/site/quillnote.conf", 1);
    EXPECT_EQ(settings_path(), "/srv/site/quillnote.conf");
    setenv("QUILLNOTE_CONFIG", "", 1);
    EXPECT_EQ(settings_path(), default_settings_path);
    unsetenv("QUILLNOTE_CONFIG");
    EXPECT_EQ(settings_path(), "/etc/quillnote/quillnote.conf");
    if (saved != nullptr) {
        setenv("QUILLNOTE_CONFIG", kept.c_str(), 1);
    }
}

}  // namespace
