// Both web programs with a configuration they cannot use: the visitor gets
// the guestbook's own page saying it is not set up, with a 500 status, and
// the operator's log gets the cause. Not the web server's bare 500 for a
// program that wrote nothing or failed, and not the "busy" page, which
// would have clients come back for something only the operator can mend.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "child_process.h"
#include "fastcgi_responder.h"

namespace {

struct web_program {
    const char* what;
    std::string path;
    std::string log_name;  // how its log lines begin
    request visit;         // a request it answers with its page when all is well
    std::string served;    // the status line of that answer
};

std::vector<web_program> web_programs() {
    request post;
    post.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=auto",
                        "CONTENT_TYPE=application/x-www-form-urlencoded", "REMOTE_ADDR=192.0.2.10",
                        "SCRIPT_NAME=/cgi-bin/confirm"};
    post.body = "name=Ann&email=&homepage=&town=&message=Hello&pushbutton=Update";
    request get;
    get.environment = {"REQUEST_METHOD=GET", "QUERY_STRING=", "SERVER_NAME=guestbook.example",
                       "SCRIPT_NAME=/cgi-bin/guestbook"};
    return {
        {"the next step", QUILLNOTE_CONFIRM, "confirm: ", post, "Status: 303 See Other\r\n"},
        {"the list page", QUILLNOTE_LIST, "guestbook: ", get, "Status: 200 OK\r\n"},
    };
}

struct broken_configuration {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    bool for_another_user;  // the file is root's own: only a program run as nobody is kept out
    const char* log_says;
};

// `database` is where a sound configuration would keep the entries.
std::vector<broken_configuration> broken_configurations(const std::string& database) {
    const auto with_text = [](std::string text) {
        return [text](const std::filesystem::path& path) { std::ofstream(path) << text; };
    };
    return {
        {"no file", [](const std::filesystem::path&) {}, false, ": cannot be read: No such file"},
        {"a folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
         false, ": is a folder"},
        {"an unknown setting", with_text("database = " + database + "\nno_such_setting = 1\n"), false,
         ":2: unknown setting"},
        {"a word for a number", with_text("database = " + database + "\nretry_after = soon\n"), false,
         ":2: retry_after"},
        {"no database", with_text("page_size = 5\n"), false, ": no database is set"},
        {"a file nobody else may read",
         [database](const std::filesystem::path& path) {
             std::ofstream(path) << "database = " << database << "\n";
             ::chmod(path.c_str(), 0);
         },
         true, ": cannot be read: Permission denied"},
    };
}

constexpr const char* not_set_up =
    "\r\n<h1>The guestbook is not set up</h1>\r\n<p>The guestbook's configuration cannot be read.</p>\r\n";

void expect_not_set_up(const response& answer, const std::string& context) {
    EXPECT_TRUE(answer.finished) << context;
    EXPECT_EQ(answer.exit_status, 0) << context;
    EXPECT_TRUE(answer.out.starts_with("Status: 500 Internal Server Error\r\n")) << context << answer.out;
    EXPECT_NE(answer.out.find(not_set_up), std::string::npos) << context << answer.out;
    EXPECT_NE(answer.out.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos)
        << context << answer.out;
    EXPECT_TRUE(answer.out.ends_with("</html>\r\n")) << context << answer.out;
    EXPECT_EQ(answer.out.find("Retry-After"), std::string::npos) << context << answer.out;
}

// Under FastCGI the cause also goes to the web server's error log, as the
// request's FCGI_STDERR: the very line a CGI run writes to standard error,
// in records of this request before its end, the stream ended by an empty
// record; and the process's own standard error still gets the line.
void expect_cause_in_error_stream(const fcgi::connection& c, const responder& fastcgi,
                                  const std::string& cgi_err, const std::string& context) {
    const fcgi::answer a = fcgi::answer_of(c.records, 1);
    EXPECT_FALSE(cgi_err.empty()) << context;
    EXPECT_EQ(a.err, cgi_err) << context;
    EXPECT_TRUE(a.stderr_ended) << context;
    EXPECT_TRUE(a.ended && a.well_formed && !a.out_after_end) << context;
    ASSERT_FALSE(c.records.empty()) << context;
    EXPECT_EQ(c.records.back().type, fcgi::end_request) << context;
    EXPECT_NE(responder_output(fastcgi).find(cgi_err), std::string::npos)
        << context << responder_output(fastcgi);
}

class BrokenConfiguration : public testing::Test {
protected:
    temporary_folder folder;
    std::filesystem::path config = folder.path / "quillnote.conf";
    std::string database = (folder.path / "guestbook.db").string();

    void make(const broken_configuration& broken) const {
        std::filesystem::remove_all(config);
        broken.make(config);
    }
};

TEST_F(BrokenConfiguration, AsACgiRunGetsTheNotSetUpPage) {
    for (const web_program& program : web_programs()) {
        for (const broken_configuration& broken : broken_configurations(database)) {
            make(broken);
            request visit = program.visit;
            visit.environment.push_back("QUILLNOTE_CONFIG=" + config.string());
            visit.unprivileged = broken.for_another_user;
            const response answer = run_program(program.path, folder.path, visit);
            const std::string context = std::string(program.what) + ", " + broken.what + ":\n";
            expect_not_set_up(answer, context);
            // One line for the log, naming the file.
            EXPECT_TRUE(answer.err.starts_with(program.log_name + config.string() + broken.log_says))
                << context << answer.err;
            EXPECT_EQ(answer.err.find('\n'), answer.err.size() - 1) << context << answer.err;
        }
    }
}

TEST_F(BrokenConfiguration, AsAFastCgiProcessGetsTheNotSetUpPageAndServesOnceItIsMended) {
    for (const web_program& program : web_programs()) {
        responder fastcgi = start_responder("/usr/bin/env", folder.path,
                                            {"QUILLNOTE_CONFIG=" + config.string(), program.path});
        fcgi::connection c;
        for (const broken_configuration& broken : broken_configurations(database)) {
            if (broken.for_another_user) {
                continue;
            }
            make(broken);
            const std::string context = std::string(program.what) + ", " + broken.what + ":\n";
            expect_not_set_up(run_through_fastcgi(fastcgi, c, program.visit), context);
            EXPECT_NE(responder_output(fastcgi).find(program.log_name + config.string() + broken.log_says),
                      std::string::npos)
                << context << responder_output(fastcgi);
            request as_cgi = program.visit;
            as_cgi.environment.push_back("QUILLNOTE_CONFIG=" + config.string());
            expect_cause_in_error_stream(c, fastcgi, run_program(program.path, folder.path, as_cgi).err,
                                         context);
        }

        std::filesystem::remove_all(config);
        std::ofstream(config) << "database = " << database << "\n";
        const response mended = run_through_fastcgi(fastcgi, c, program.visit);
        EXPECT_TRUE(mended.out.starts_with(program.served)) << program.what << ":\n" << mended.out;
        // Nothing for the log: no FCGI_STDERR at all, not even its end.
        EXPECT_TRUE(std::none_of(c.records.begin(), c.records.end(), [](const fcgi::received& r) {
            return r.type == fcgi::stderr_stream;
        })) << program.what;
        EXPECT_TRUE(responder_alive(fastcgi)) << program.what;
        fcgi::disconnect(c);
        stop_responder(fastcgi, SIGTERM);
    }
}

TEST_F(BrokenConfiguration, AStoreThatCannotBeOpenedIsBusyWithItsCauseInEachLog) {
    // A database in a folder that is not there: each program answers 503,
    // and under FastCGI its cause reaches the web server's log as well.
    std::ofstream(config) << "database = " << (folder.path / "gone" / "guestbook.db").string() << "\n";
    for (const web_program& program : web_programs()) {
        request as_cgi = program.visit;
        as_cgi.environment.push_back("QUILLNOTE_CONFIG=" + config.string());
        const response cgi = run_program(program.path, folder.path, as_cgi);
        const std::string context = std::string(program.what) + ":\n";
        EXPECT_TRUE(cgi.out.starts_with("Status: 503 Service Unavailable\r\n")) << context << cgi.out;
        EXPECT_TRUE(cgi.err.starts_with(program.log_name + "cannot open the database: "))
            << context << cgi.err;

        responder fastcgi = start_responder("/usr/bin/env", folder.path,
                                            {"QUILLNOTE_CONFIG=" + config.string(), program.path});
        fcgi::connection c;
        const response answer = run_through_fastcgi(fastcgi, c, program.visit);
        EXPECT_EQ(answer.out, cgi.out) << context;
        expect_cause_in_error_stream(c, fastcgi, cgi.err, context);
        fcgi::disconnect(c);
        stop_responder(fastcgi, SIGTERM);
    }
}

}  // namespace
