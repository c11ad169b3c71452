// Runs the built program as a web server would: environment, current
// directory with the site files, request body on standard input. Compares
// the whole response byte for byte, and the exit status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Turns every LF into CR LF, as each line of a response leaves the program.
std::string crlf(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

std::string error_page(std::string_view status_lines, std::string_view message) {
    return crlf("Content-type: text/html\n" + std::string(status_lines) +
                "\n<html>\n<head>\n<title>Error</title>\n</head>\n<body>\n<h1>Error</h1>\n<hr>\n<p>\n"
                "An error occurred in the quillnote program.\n"
                "The specific error message is shown below:\n<p>\n<pre>" +
                std::string(message) + "</pre>\n<p><p>\n<hr>\n</body>\n</html>\n");
}

const std::string method_error = error_page("Status: 405 Method Not Allowed\nAllow: POST\n",
                                            "REQUEST_METHOD environment variable not properly set to POST\n");
const std::string length_error =
    error_page("Status: 411 Length Required\n", "CONTENT_LENGTH environment variable not set\n");
const std::string config_error =
    error_page("Status: 500 Internal Server Error\n", "Error opening configuration file\n");
const std::string template_error =
    error_page("Status: 500 Internal Server Error\n", "Error opening confirm.html file");

// The five values as the page must show them: escaped, the homepage complete
// with its scheme.
struct shown {
    std::string name, email, homepage, town, message;
};

// clang-format off
std::string confirmation_page(std::string_view template_out, const shown& v) {
    return "Content-type: text/html\r\n\r\n" + std::string(template_out) +
           crlf("<FORM method=POST action=\"/cgi-bin/confirm\">\n"
                "<br>Name: " + v.name + "<br>\n"
                "<INPUT TYPE=hidden NAME=name VALUE=\"" + v.name + "\">\n"
                "<br>E-mail Address: <A href=\"mailto:" + v.email + "\">" + v.email + "</A><br>\n"
                "<INPUT TYPE=hidden NAME=email VALUE=\"" + v.email + "\">\n"
                "<br>Homepage URL: <A href=\"" + v.homepage + "\">" + v.homepage + "</A><br>\n"
                "<INPUT TYPE=hidden NAME=homepage VALUE=\"" + v.homepage + "\">\n"
                "<br>Hometown: " + v.town + "<br>\n"
                "<INPUT TYPE=hidden NAME=town VALUE=\"" + v.town + "\">\n"
                "<br>" + v.message + "\n"
                "<INPUT TYPE=hidden NAME=message VALUE=\"" + v.message + "\">\n"
                "<hr>\n"
                "<input type=\"submit\" name=\"pushbutton\" value=\"Update\">\n"
                "</FORM>\n</body>\n</html>\n");
}
// clang-format on

enum class input_kind { pipe, held_open_pipe, file };

struct request {
    std::vector<std::string> environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=auto"};
    std::string body = {};
    input_kind input = input_kind::pipe;
    std::vector<std::string> arguments = {};
};

struct response {
    std::string out;
    std::string err;
    int exit_status = -1;
    long unread = -1;  // bytes of a file body left unread; -1 for a pipe
};

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Drains both output pipes until the program ends; gives up after a time so
// that a program that waits for input fails the test instead of hanging it.
bool collect(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, 30000) <= 0) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                char chunk[65536];
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n <= 0) {
                    fds[i].fd = -1;
                    --open_count;
                } else {
                    sinks[i]->append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
    }
    return true;
}

// A site: a fresh current directory for the program, with guestbook.cfg
// pointing at ./ and a small template, unless a test lays out its own.
class Cgi : public ::testing::Test {
protected:
    void SetUp() override {
        // A program that never reads its body closes the pipe under the writer.
        ::signal(SIGPIPE, SIG_IGN);
        std::string pattern = (fs::temp_directory_path() / "quillnote-cgi-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        write_file(dir_ / "guestbook.cfg", "./\n");
        write_file(dir_ / "confirm.html", site_template);
    }
    void TearDown() override { fs::remove_all(dir_); }

    response run(const request& r) const {
        std::vector<std::string> env_strings;
        // Sanitizer settings reach the program; nothing else of this process does.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env_strings.push_back(std::string(name) + "=" + value);
            }
        }
        for (const std::string& e : r.environment) {
            env_strings.push_back(
                e == "CONTENT_LENGTH=auto" ? "CONTENT_LENGTH=" + std::to_string(r.body.size()) : e);
        }
        std::vector<char*> envp;
        for (std::string& e : env_strings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string program = QUILLNOTE_PROGRAM;
        std::vector<char*> argv = {program.data()};
        std::vector<std::string> args = r.arguments;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        int in_fds[2] = {-1, -1};
        int body_fd = -1;
        if (r.input == input_kind::file) {
            write_file(dir_ / ".body", r.body);
            body_fd = ::open((dir_ / ".body").c_str(), O_RDONLY | O_CLOEXEC);
        } else {
            EXPECT_EQ(::pipe2(in_fds, O_CLOEXEC), 0);
            body_fd = in_fds[0];
        }
        int out_fds[2];
        int err_fds[2];
        EXPECT_EQ(::pipe2(out_fds, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err_fds, O_CLOEXEC), 0);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, body_fd, 0);
        posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_fds[1]);
        ::close(err_fds[1]);

        std::thread writer;
        if (r.input != input_kind::file) {
            ::close(in_fds[0]);
            writer = std::thread([fd = in_fds[1], &r] {
                std::string_view rest = r.body;
                while (!rest.empty()) {
                    const ssize_t n = ::write(fd, rest.data(), rest.size());
                    if (n <= 0) {
                        break;  // the program has stopped reading
                    }
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
                if (r.input == input_kind::pipe) {
                    ::close(fd);
                }
            });
        }

        response result;
        const bool finished = collect(out_fds[0], err_fds[0], result.out, result.err);
        if (!finished) {
            ::kill(pid, SIGKILL);
        }
        EXPECT_TRUE(finished) << "the program did not finish";
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (writer.joinable()) {
            writer.join();
        }
        if (r.input == input_kind::held_open_pipe) {
            ::close(in_fds[1]);
        }
        ::close(out_fds[0]);
        ::close(err_fds[0]);
        if (r.input == input_kind::file) {
            result.unread = static_cast<long>(r.body.size()) - ::lseek(body_fd, 0, SEEK_CUR);
            ::close(body_fd);
        }
        EXPECT_TRUE(WIFEXITED(status)) << "the program was ended by signal " << WTERMSIG(status);
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_EQ(result.err, "") << "the program wrote to standard error";
        return result;
    }

    static constexpr std::string_view site_template = "<html><body>\n<h1>Thanks</h1>\n";
    static inline const std::string template_out = crlf(site_template);
    fs::path dir_;
};

const std::string sound_body =
    "name=Ann+Lee&email=ann%40example.org&homepage=example.org&town=Oslo&message=Hi%21";
const shown sound_values = {"Ann Lee", "ann@example.org", "http://example.org", "Oslo", "Hi!"};

TEST_F(Cgi, AnswersASoundRequestWithTheWholeConfirmationPage) {
    const response r = run({.body = sound_body});
    EXPECT_EQ(r.out,
              "Content-type: text/html\r\n\r\n"
              "<html><body>\r\n<h1>Thanks</h1>\r\n"
              "<FORM method=POST action=\"/cgi-bin/confirm\">\r\n"
              "<br>Name: Ann Lee<br>\r\n"
              "<INPUT TYPE=hidden NAME=name VALUE=\"Ann Lee\">\r\n"
              "<br>E-mail Address: <A href=\"mailto:ann@example.org\">ann@example.org</A><br>\r\n"
              "<INPUT TYPE=hidden NAME=email VALUE=\"ann@example.org\">\r\n"
              "<br>Homepage URL: <A href=\"http://example.org\">http://example.org</A><br>\r\n"
              "<INPUT TYPE=hidden NAME=homepage VALUE=\"http://example.org\">\r\n"
              "<br>Hometown: Oslo<br>\r\n"
              "<INPUT TYPE=hidden NAME=town VALUE=\"Oslo\">\r\n"
              "<br>Hi!\r\n"
              "<INPUT TYPE=hidden NAME=message VALUE=\"Hi!\">\r\n"
              "<hr>\r\n"
              "<input type=\"submit\" name=\"pushbutton\" value=\"Update\">\r\n"
              "</FORM>\r\n"
              "</body>\r\n"
              "</html>\r\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(run({.body = sound_body, .arguments = {"--help", "x"}}).out, r.out);
}

TEST_F(Cgi, ChecksTheEnvironmentBeforeTouchingAnything) {
    struct row {
        std::vector<std::string> environment;
        std::string expected;
    };
    const std::string length = "CONTENT_LENGTH=" + std::to_string(sound_body.size());
    const row rows[] = {
        {{length}, method_error},
        {{"REQUEST_METHOD=", length}, method_error},
        {{"REQUEST_METHOD=GET", length}, method_error},
        {{"REQUEST_METHOD=POSTS", length}, method_error},
        {{"REQUEST_METHOD= POST", length}, method_error},
        {{"REQUEST_METHOD=POST ", length}, method_error},
        {{"REQUEST_METHOD=P\xcf"
          "ST",
          length},
         method_error},
        {{"request_method=POST", "content_length=10"}, method_error},
        {{}, method_error},
        {{"REQUEST_METHOD=POST"}, length_error},
        {{"REQUEST_METHOD=POST", "content_length=10"}, length_error},
        {{"REQUEST_METHOD=post", length}, confirmation_page(template_out, sound_values)},
        {{"REQUEST_METHOD=PoSt", length}, confirmation_page(template_out, sound_values)},
        // The first entry of a name decides.
        {{"REQUEST_METHOD=POST", "REQUEST_METHOD=GET", length},
         confirmation_page(template_out, sound_values)},
    };
    for (const row& r : rows) {
        const std::string described = ::testing::PrintToString(r.environment);
        const response answer =
            run({.environment = r.environment, .body = sound_body, .input = input_kind::file});
        EXPECT_EQ(answer.out, r.expected) << described;
        const bool failed = r.expected != confirmation_page(template_out, sound_values);
        EXPECT_EQ(answer.exit_status, failed ? 255 : 0) << described;
        if (failed) {
            EXPECT_EQ(answer.unread, static_cast<long>(sound_body.size())) << described << ": body was read";
        }
    }
}

TEST_F(Cgi, ConvertsContentLengthLikeASigned32BitNumber) {
    struct row {
        std::string content_length;
        std::string name;  // what the first field shows of "n=abcdefghijklmnopqrstuvwxyz"
    };
    const row rows[] = {
        {"", ""},
        {"12", "abcdefghij"},
        {"  +12abc", "abcdefghij"},
        {"\t\n\v\f\r5", "abc"},
        {"-5", ""},
        {"+ 12", ""},
        {"- 12", ""},
        {"x12", ""},
        {"--5", ""},
        {"4294967302", "abcd"},
        {"0005", "abc"},
        {"2147483647", "abcdefghijklmnopqrstuvwxyz"},
        {"2147483648", ""},  // wraps around to a negative length
        {"-4294967291", "abc"},
    };
    for (const row& r : rows) {
        const std::string body = "n=abcdefghijklmnopqrstuvwxyz";
        const response answer =
            run({.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + r.content_length},
                 .body = body,
                 .input = input_kind::file});
        EXPECT_EQ(answer.out, confirmation_page(template_out, {r.name, "", "http://", "", ""}))
            << "CONTENT_LENGTH=" << r.content_length;
        EXPECT_EQ(answer.exit_status, 0);
        if (r.name.empty() && r.content_length != "2147483648" && r.content_length != "") {
            EXPECT_EQ(answer.unread, static_cast<long>(body.size())) << "CONTENT_LENGTH=" << r.content_length;
        }
    }
}

TEST_F(Cgi, FindsTheTemplateThroughTheFirstWordOfTheConfiguration) {
    fs::create_directories(dir_ / "site" / "sub");
    write_file(dir_ / "site" / "confirm.html", "site\n");
    write_file(dir_ / "siteconfirm.html", "joined\n");
    write_file(dir_ / "site" / "sub" / "confirm.html", "sub\n");
    const std::string long_dir = std::string(116, 'd');  // "./" + 116 + "/" = a prefix of 119 bytes
    fs::create_directories(dir_ / long_dir);
    write_file(dir_ / long_dir / "confirm.html", "long\n");
    fs::create_directories(dir_ / (long_dir + "d"));
    write_file(dir_ / (long_dir + "d") / "confirm.html", "too long\n");
    fs::create_directories(dir_ / "dir" / "confirm.html");

    struct row {
        std::optional<std::string> config;  // absent: no guestbook.cfg at all
        std::string expected_template;      // empty: the named error page instead
        std::string expected_error = template_error;
    };
    const row rows[] = {
        {"./", "<html><body>\n<h1>Thanks</h1>\n"},
        {"site/", "site\n"},
        {"\n\n \t site/ sub/\nsite/sub/\n", "site\n"},
        {"site/sub/\r\n", "sub\n"},
        {"site/\x1a", "site\n"},  // a final end mark is no part of the word
        {"site", "joined\n"},     // nothing is put between prefix and name
        {"site/sub", ""},
        {"", "<html><body>\n<h1>Thanks</h1>\n"},  // no word: the current directory
        {" \n\t\r\n", "<html><body>\n<h1>Thanks</h1>\n"},
        {"./" + long_dir + "/", "long\n"},
        {"./" + long_dir + "d/", ""},  // longer than 119 bytes: refused, never cut short
        {"dir/", ""},                  // the template path is a directory
        {"missing/", ""},
        {std::string("site/\0junk", 10), "site\n"},  // a NUL ends the prefix
        {std::nullopt, "", config_error},
    };
    for (const row& r : rows) {
        fs::remove(dir_ / "guestbook.cfg");
        if (r.config) {
            write_file(dir_ / "guestbook.cfg", *r.config);
        }
        const response answer = run({.body = sound_body, .input = input_kind::file});
        const std::string described = r.config ? ::testing::PrintToString(*r.config) : "no guestbook.cfg";
        if (r.expected_template.empty()) {
            EXPECT_EQ(answer.out, r.expected_error) << described;
            EXPECT_EQ(answer.exit_status, 255) << described;
            EXPECT_EQ(answer.unread, static_cast<long>(sound_body.size())) << described << ": body was read";
        } else {
            EXPECT_EQ(answer.out, confirmation_page(crlf(r.expected_template), sound_values)) << described;
            EXPECT_EQ(answer.exit_status, 0) << described;
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing")) << "a missing template was created";
    EXPECT_FALSE(fs::exists(dir_ / "site" / "subconfirm.html")) << "a missing template was created";
}

TEST_F(Cgi, RefusesAConfigurationThatIsADirectory) {
    fs::remove(dir_ / "guestbook.cfg");
    fs::create_directory(dir_ / "guestbook.cfg");
    const response answer = run({.body = sound_body});
    EXPECT_EQ(answer.out, config_error);
    EXPECT_EQ(answer.exit_status, 255);
}

TEST_F(Cgi, ReadsAReadOnlyTemplateAndLeavesItAsItWas) {
    ::chmod((dir_ / "confirm.html").c_str(), 0444);
    ::chmod(dir_.c_str(), 0555);
    const response answer = run({.body = sound_body});
    ::chmod(dir_.c_str(), 0755);
    EXPECT_EQ(answer.out, confirmation_page(template_out, sound_values));
    EXPECT_EQ(answer.exit_status, 0);
    EXPECT_EQ(read_file(dir_ / "confirm.html"), site_template);
}

TEST_F(Cgi, CopiesTheTemplateUnderTheTextStreamRules) {
    struct row {
        std::string file;
        std::string copied;
    };
    const std::string boundary_filler(65535, 't');
    const row rows[] = {
        {"", ""},
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"lone\rCR\r", "lone\rCR\r"},
        {"CR CR LF\r\r\n", "CR CR LF\r\r\n"},
        {std::string("nul\0high\x80\xff mark\x1a mid\n", 21),
         std::string("nul\0high\x80\xff mark\x1a mid\r\n", 22)},
        {"last mark\n\x1a", "last mark\r\n"},
        {"no line end", "no line end"},
        {boundary_filler + "\r\n" + boundary_filler + "\n\x1a",
         boundary_filler + "\r\n" + boundary_filler + "\r\n"},
    };
    for (const row& r : rows) {
        write_file(dir_ / "confirm.html", r.file);
        const response answer = run({.body = sound_body});
        EXPECT_EQ(answer.out, confirmation_page(r.copied, sound_values))
            << "template of " << r.file.size() << " bytes: " << r.file.substr(0, 40);
    }
}

TEST_F(Cgi, ShowsEachValueEscapedInItsPlace) {
    struct row {
        std::string body;
        shown expected;
    };
    const row rows[] = {
        // Positions decide, names never do.
        {"message=M&town=T&homepage=H&email=E&name=N", {"M", "T", "http://H", "E", "N"}},
        {"a=1&b=2&c=3&d=4&e=5&f=6&g=7", {"1", "2", "http://3", "4", "5"}},
        // Missing entries and pieces without "=" show as empty.
        {"a=1&b=2", {"1", "2", "http://", "", ""}},
        {"", {"", "", "http://", "", ""}},
        {"a&b&c&d&e", {"", "", "http://", "", ""}},
        {"a=&b=&c=&d=&e=", {"", "", "http://", "", ""}},
        {"n=%3Cscript%3Ewindow.pwned%3D1%3C%2Fscript%3E&e=%22%3E%3Cimg+src%3Dx+onerror%3Dalert(1)%3E&h=&t=O%"
         "27Brien&m=a%26b",
         {"&lt;script&gt;window.pwned=1&lt;/script&gt;", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;",
          "http://", "O&#39;Brien", "a&amp;b"}},
        {"n=100%25&e=%2541&h=&t=%E6%9D%B1%E4%BA%AC&m=line+one%0D%0Aline+two%0Athree%0D",
         {"100%", "%41", "http://", "\xe6\x9d\xb1\xe4\xba\xac", "line one&#13;&#10;line two&#10;three&#13;"}},
        {"n=50%&e=a%4&h=&t=%&m=%zzgone", {"50%", "a%4", "http://", "%", ""}},
    };
    for (const row& r : rows) {
        const response answer = run({.body = r.body});
        EXPECT_EQ(answer.out, confirmation_page(template_out, r.expected)) << "body: " << r.body;
        EXPECT_EQ(answer.exit_status, 0);
    }
}

TEST_F(Cgi, EscapesLongValuesWhole) {
    // Long plain runs between special characters, and values far longer than
    // any output buffer.
    std::string posted;
    std::string escaped;
    for (int i = 0; i < 2000; ++i) {
        const std::string plain(static_cast<std::size_t>(i % 70), 'p');
        posted += plain + "%26%3C%0D%0A";
        escaped += plain + "&amp;&lt;&#13;&#10;";
    }
    posted += std::string(100000, 'q') + "%22";
    escaped += std::string(100000, 'q') + "&quot;";
    const response answer = run({.body = "n=&e=&h=&t=&m=" + posted});
    EXPECT_EQ(answer.out, confirmation_page(template_out, {"", "", "http://", "", escaped}));
}

TEST_F(Cgi, LinksTheHomepageOnlyToWebAddresses) {
    struct row {
        std::string posted;
        std::string shown;
    };
    const row rows[] = {
        {"http%3A%2F%2Fexample.org%2F", "http://example.org/"},
        {"https://example.org/a?b=1&c=2", "https://example.org/a?b=1&amp;c=2"},
        {"HTTP://EXAMPLE.ORG", "HTTP://EXAMPLE.ORG"},
        {"HtTpS://x", "HtTpS://x"},
        {"javascript:alert(1)//http://x", "http://javascript:alert(1)//http://x"},
        {"see http://x", "http://see http://x"},
        {"ftp://x", "http://ftp://x"},
        {"http:/x", "http://http:/x"},
        {"", "http://"},
        {"x\"onmouseover=\"alert(1)", "http://x&quot;onmouseover=&quot;alert(1)"},
    };
    for (const row& r : rows) {
        std::string encoded;
        for (const char c : r.posted) {
            encoded += c == '&' ? std::string("%26") : c == '+' ? std::string("%2B") : std::string(1, c);
        }
        const response answer = run({.body = "n=N&e=E&h=" + encoded + "&t=T&m=M"});
        EXPECT_EQ(answer.out, confirmation_page(template_out, {"N", "E", r.shown, "T", "M"})) << r.posted;
    }
}

TEST_F(Cgi, ReadsTheBodyToItsLineEndAndLengthWithoutWaiting) {
    struct row {
        request sent;
        shown expected;
    };
    const std::vector<std::string> length_4 = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=4"};
    const std::vector<std::string> huge_length = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=2147483647"};
    const row rows[] = {
        {{.body = "n=1&e=2\r\nn=3"}, {"1", "2", "http://", "", ""}},
        {{.body = "n=a\x1a"
                  "b&e=2",
          .input = input_kind::pipe},
         {"a", "", "http://", "", ""}},
        {{.body = "n=a\x1a"
                  "b&e=2",
          .input = input_kind::file},
         {"a\x1a"
          "b",
          "2", "http://", "", ""}},
        {{.body = "n=ab\x1a", .input = input_kind::file}, {"ab", "", "http://", "", ""}},
        {{.environment = length_4, .body = "n=abcdef", .input = input_kind::held_open_pipe},
         {"ab", "", "http://", "", ""}},
        {{.environment = length_4, .body = "n=a\r", .input = input_kind::held_open_pipe},
         {"a&#13;", "", "http://", "", ""}},
        // The drain after the response takes the rest of the length from a
        // pipe that stays open, and nothing more.
        {{.body = "n=ab&e=2\nn=3", .input = input_kind::held_open_pipe},
         {"ab", "2", "http://", "", ""}},
        {{.environment = huge_length, .body = "n=ab&e=2"}, {"ab", "2", "http://", "", ""}},
    };
    for (const row& r : rows) {
        const response answer = run(r.sent);
        EXPECT_EQ(answer.out, confirmation_page(template_out, r.expected)) << "body: " << r.sent.body;
        EXPECT_EQ(answer.exit_status, 0);
    }
}

}  // namespace
