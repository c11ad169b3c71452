// What each request of a web program starts from: the configuration read
// afresh, the template, and the store kept open across requests.

#include "request_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"

namespace {

// configure() rewrites the one file that QUILLNOTE_CONFIG names, so a test changes the settings
// between two calls of prepare_request() without touching the variable again.
class RequestSetup : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(setenv("QUILLNOTE_CONFIG", configuration.c_str(), 1), 0); }
    void TearDown() override { unsetenv("QUILLNOTE_CONFIG"); }

    // The stream is a temporary, so the old text is truncated and the new text is written and
    // closed before the statement ends, ready for the next prepare_request().
    void configure(const std::string& lines) { std::ofstream(configuration) << lines; }

    // Declared first, because the initialisers of the two paths below use folder.path.
    temporary_folder folder;
    std::string configuration = (folder.path / "quillnote.conf").string();
    std::string database = (folder.path / "guestbook.db").string();
};

TEST_F(RequestSetup, ReadsTheConfigurationOfEachRequestAndKeepsTheStore) {
    configure("database = " + database + "\npage_size = 5\nsite_template = " + SAMPLE_TEMPLATE + "\n");
    const request_setup first = prepare_request();
    ASSERT_TRUE(first.settings_read) << first.settings_error;
    ASSERT_NE(first.entries, nullptr) << first.opened.detail;
    EXPECT_EQ(first.settings.page_size, 5);
    EXPECT_EQ(first.page.error, "");
    EXPECT_NE(first.page.parts.header.find("<title><!-- guestbook title --></title>"), std::string::npos);

    configure("database = " + database + "\npage_size = 7\n");
    const request_setup second = prepare_request();
    ASSERT_TRUE(second.settings_read) << second.settings_error;
    EXPECT_EQ(second.settings.page_size, 7);
    // The same pointer, not just another open store: page_size changed but the database did not,
    // so the first store is kept.
    EXPECT_EQ(second.entries, first.entries);
    // This configuration names no site_template, so the template of the first request must not
    // linger.
    EXPECT_EQ(second.page.parts.header, built_in_template().header);

    const std::string other_database = (folder.path / "other.db").string();
    configure("database = " + other_database + "\n");
    const request_setup third = prepare_request();
    ASSERT_NE(third.entries, nullptr) << third.opened.detail;
    // A store kept by mistake would also be non-null; the new file on disk shows that the changed
    // path was opened.
    EXPECT_TRUE(std::filesystem::exists(other_database));
}

TEST_F(RequestSetup, ReportsAConfigurationItCannotRead) {
    configure("database = " + database + "\nno_such_setting = 1\n");
    const request_setup setup = prepare_request();
    EXPECT_FALSE(setup.settings_read);
    EXPECT_NE(setup.settings_error.find(configuration), std::string::npos) << setup.settings_error;
    EXPECT_EQ(setup.entries, nullptr);
    const web_response response = settings_failure(setup.settings_error);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.log_line, setup.settings_error);
    EXPECT_NE(response.body.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_EQ(response.body.find("no_such_setting"), std::string::npos) << "the cause is for the log alone";
}

TEST_F(RequestSetup, OpensTheStoreAgainAfterAFailedOpen) {
    const std::filesystem::path later = folder.path / "later";
    // The folder does not exist yet, so the settings can be read but the database file cannot be
    // created.
    configure("database = " + (later / "guestbook.db").string() + "\n");
    const request_setup failed = prepare_request();
    ASSERT_TRUE(failed.settings_read) << failed.settings_error;
    EXPECT_EQ(failed.entries, nullptr);
    EXPECT_NE(failed.opened.detail, "");
    std::filesystem::create_directory(later);
    // The configuration is unchanged since the failure, so a store can come only from a fresh
    // attempt to open it.
    const request_setup opened = prepare_request();
    EXPECT_NE(opened.entries, nullptr) << opened.opened.detail;
}

}  // namespace
