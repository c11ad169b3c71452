// Runs the built program as a web server would: environment, current
// directory with the site files, request body on standard input. Compares
// the whole response byte for byte, and the exit status. Every request also
// goes through the program as a FastCGI responder, which must answer it
// with the same bytes.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "expected_page.h"
#include "fastcgi_responder.h"
#include "program_run.h"
#include "reading_rules.h"

namespace fs = std::filesystem;

namespace {

const std::string method_error = model_error_page(failure::method_not_post);
const std::string length_error = model_error_page(failure::length_missing);
const std::string config_error = model_error_page(failure::config_unopened);
const std::string template_error = model_error_page(failure::template_unopened);

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A site: a fresh current directory for the program, with guestbook.cfg
// pointing at ./ and a small template, unless a test lays out its own.
class Cgi : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillnote-cgi-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        // Open to the unprivileged user that some runs take on.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        write_file(dir_ / "guestbook.cfg", "./\n");
        write_file(dir_ / "confirm.html", site_template);
    }
    void TearDown() override {
        stop_fastcgi();
        fs::remove_all(dir_);
    }

    // Every run must end by itself, by exit, and write nothing to standard
    // error. The same request then goes through the FastCGI responder too.
    response run(const request& r) {
        const response result = run_program(QUILLNOTE_PROGRAM, dir_, r);
        EXPECT_TRUE(result.finished) << "the program did not finish";
        EXPECT_EQ(result.signal, 0) << "the program was ended by a signal";
        EXPECT_EQ(result.err, "") << "the program wrote to standard error";
        compare_with_fastcgi(r, result);
        return result;
    }

    // One responder serves all of a test's requests in turn, on one kept
    // connection, so that each request also shows that nothing of the ones
    // before it carries over. Its answer must be the CGI run's to the byte,
    // appStatus its exit status. A FastCGI body is a stream: a CGI run from
    // a file is compared with a run from a pipe.
    void compare_with_fastcgi(const request& r, const response& cgi) {
        if (fastcgi_ && (fastcgi_->arguments != r.arguments || fastcgi_->unprivileged != r.unprivileged)) {
            stop_fastcgi();
        }
        if (!fastcgi_) {
            fastcgi_ = start_responder(QUILLNOTE_PROGRAM, dir_, r.arguments, r.unprivileged);
        }
        response piped;
        if (r.input == input_kind::file) {
            request as_pipe = r;
            as_pipe.input = input_kind::pipe;
            piped = run_program(QUILLNOTE_PROGRAM, dir_, as_pipe);
        }
        const response& expected = r.input == input_kind::file ? piped : cgi;
        const response answer = run_through_fastcgi(*fastcgi_, connection_, r);
        if (r.close_output_after) {
            // Both readers stopped early: what each has must begin alike.
            const std::size_t n = std::min(answer.out.size(), expected.out.size());
            EXPECT_EQ(answer.out.compare(0, n, expected.out, 0, n), 0)
                << "through FastCGI: a different beginning";
            return;
        }
        EXPECT_TRUE(answer.finished) << "through FastCGI: no FCGI_END_REQUEST";
        EXPECT_EQ(answer.err, "") << "through FastCGI: FCGI_STDERR";
        EXPECT_EQ(answer.exit_status, expected.exit_status) << "through FastCGI: appStatus";
        if (answer.out != expected.out) {
            const auto differ =
                std::mismatch(answer.out.begin(), answer.out.end(), expected.out.begin(), expected.out.end());
            ADD_FAILURE() << "through FastCGI: " << answer.out.size() << " bytes instead of the CGI run's "
                          << expected.out.size() << ", first different at byte "
                          << (differ.first - answer.out.begin()) << ", body of " << r.body.size()
                          << " bytes: " << ::testing::PrintToString(r.body.substr(0, 60));
        }
    }

    void stop_fastcgi() {
        fcgi::disconnect(connection_);
        connection_ = {};
        if (!fastcgi_) {
            return;
        }
        const responder_end end = stop_responder(*fastcgi_, SIGTERM);
        EXPECT_TRUE(end.finished) << "the responder did not stop on SIGTERM";
        EXPECT_EQ(end.exit_status, 0) << "the responder's exit status";
        EXPECT_EQ(end.out + end.err, "") << "the responder wrote to standard output or error";
        fastcgi_.reset();
    }

    static constexpr std::string_view site_template = "<html><body>\n<h1>Thanks</h1>\n";
    fs::path dir_;
    std::optional<responder> fastcgi_;
    fcgi::connection connection_;
};

const std::string sound_body =
    "name=Ann+Lee&email=ann%40example.org&homepage=example.org&town=Oslo&message=Hi%21";
const shown_values sound_values = {"Ann Lee", "ann@example.org", "http://example.org", "Oslo", "Hi!"};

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
        {{"REQUEST_METHOD=post", length}, model_confirmation_page(site_template, sound_values)},
        {{"REQUEST_METHOD=PoSt", length}, model_confirmation_page(site_template, sound_values)},
        // The first entry of a name decides.
        {{"REQUEST_METHOD=POST", "REQUEST_METHOD=GET", length},
         model_confirmation_page(site_template, sound_values)},
    };
    for (const row& r : rows) {
        const std::string described = ::testing::PrintToString(r.environment);
        const response answer =
            run({.environment = r.environment, .body = sound_body, .input = input_kind::file});
        EXPECT_EQ(answer.out, r.expected) << described;
        const bool failed = r.expected != model_confirmation_page(site_template, sound_values);
        EXPECT_EQ(answer.exit_status, failed ? 255 : 0) << described;
        if (failed) {
            EXPECT_EQ(answer.unread, sound_body.size()) << described << ": body was read";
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
        EXPECT_EQ(answer.out, model_confirmation_page(site_template, {r.name, "", "http://", "", ""}))
            << "CONTENT_LENGTH=" << r.content_length;
        EXPECT_EQ(answer.exit_status, 0);
        if (r.name.empty()) {
            EXPECT_EQ(answer.unread, body.size())
                << "CONTENT_LENGTH=" << r.content_length << ": body was read";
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
        // A NUL is no white space: the word is "\0", and the prefix empty.
        {std::string("\0 site/", 7), "<html><body>\n<h1>Thanks</h1>\n"},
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
            EXPECT_EQ(answer.unread, sound_body.size()) << described << ": body was read";
        } else {
            EXPECT_EQ(answer.out, model_confirmation_page(r.expected_template, sound_values)) << described;
            EXPECT_EQ(answer.exit_status, 0) << described;
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing")) << "a missing template was created";
    EXPECT_FALSE(fs::exists(dir_ / "site" / "subconfirm.html")) << "a missing template was created";
}

TEST_F(Cgi, EndsTheConfigurationWordOnlyAtWhiteSpace) {
    // Space, tab, LF, VT, FF and CR end the word. Every other byte, control
    // bytes and bytes above 0x7F among them, belongs to it: "t", the byte
    // and "confirm.html" name the template, which says which byte it is for.
    constexpr std::string_view white_space = " \t\n\v\f\r";
    fs::create_directory(dir_ / "t");  // byte 0x2F names t/confirm.html
    write_file(dir_ / "tconfirm.html", "the word ended after t\n");
    for (int byte = 1; byte < 256; ++byte) {
        const std::string c(1, static_cast<char>(byte));
        const bool ends_word = white_space.find(c[0]) != std::string_view::npos;
        const std::string own_template = "the word went on with byte " + std::to_string(byte) + "\n";
        if (!ends_word) {
            write_file(dir_ / ("t" + c + "confirm.html"), own_template);
        }
        write_file(dir_ / "guestbook.cfg", "t" + c + " site/\n");
        const response answer = run({.body = sound_body});
        EXPECT_EQ(answer.out, model_confirmation_page(ends_word ? "the word ended after t\n" : own_template,
                                                      sound_values))
            << "guestbook.cfg holding t, byte " << byte << ", a space and site/";
    }
}

TEST_F(Cgi, RefusesAConfigurationThatIsADirectory) {
    fs::remove(dir_ / "guestbook.cfg");
    fs::create_directory(dir_ / "guestbook.cfg");
    const response answer = run({.body = sound_body});
    EXPECT_EQ(answer.out, config_error);
    EXPECT_EQ(answer.exit_status, 255);
}

TEST_F(Cgi, ReadsAReadOnlyTemplateAndLeavesItAsItWas) {
    // Run as a user to whom the modes apply (root may write anything), so
    // that opening the template for writing, or creating a file, fails.
    ::chmod((dir_ / "confirm.html").c_str(), 0444);
    ::chmod(dir_.c_str(), 0555);
    const response answer = run({.body = sound_body, .unprivileged = true});
    ::chmod(dir_.c_str(), 0755);
    EXPECT_EQ(answer.out, model_confirmation_page(site_template, sound_values));
    EXPECT_EQ(answer.exit_status, 0);
    EXPECT_EQ(read_file(dir_ / "confirm.html"), site_template);
}

TEST_F(Cgi, CopiesTheTemplateUnderTheTextStreamRules) {
    struct row {
        std::string file;
        std::string read;  // what the program takes from it; each LF then leaves as CR LF
    };
    const std::string boundary_filler(65535, 't');
    const std::string late_marks = std::string(60000, 'u') + "\r\x1a" + std::string(5534, 'u') + "tail\n";
    // The header block takes 27 bytes of the response's 64 KiB buffer, and
    // a line leaves with CR LF: first lines of 65,506 to 65,508 bytes end one
    // byte inside the buffer, at its very end and one byte past it.
    const auto first_line = [](std::size_t size) { return std::string(size, 'w') + "\nnext\n"; };
    const row rows[] = {
        {"", ""},
        {"a\nb\n", "a\nb\n"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"lone\rCR\r", "lone\rCR\r"},
        {"CR CR LF\r\r\n", "CR CR LF\r\n"},
        {std::string("nul\0high\x80\xff mark\x1a mid\n", 21),
         std::string("nul\0high\x80\xff mark\x1a mid\n", 21)},
        {"last mark\n\x1a", "last mark\n"},
        {"no line end", "no line end"},
        {boundary_filler + "\r\n" + boundary_filler + "\n\x1a",
         boundary_filler + "\n" + boundary_filler + "\n"},
        {first_line(65506), first_line(65506)},
        {first_line(65507), first_line(65507)},
        {first_line(65508), first_line(65508)},
        // A lone CR and a 0x1A late in a full first buffer, then a short
        // last one: a search for them beyond the bytes read into the buffer
        // finds them again. Next, a small template read by the same FastCGI
        // process, whose buffer still holds them.
        {late_marks, late_marks},
        {"after\n", "after\n"},
    };
    for (const row& r : rows) {
        write_file(dir_ / "confirm.html", r.file);
        const response answer = run({.body = sound_body});
        EXPECT_EQ(answer.out, model_confirmation_page(r.read, sound_values))
            << "template of " << r.file.size() << " bytes: " << r.file.substr(0, 40);
    }
}

TEST_F(Cgi, ShowsEachValueEscapedInItsPlace) {
    struct row {
        std::string body;
        shown_values expected;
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
        // A "+" is a space wherever it stands in a value, first and last too.
        {"n=+lead&e=+&h=++x&t=a+&m=+%2B+", {" lead", " ", "http://  x", "a ", " + "}},
    };
    for (const row& r : rows) {
        const response answer = run({.body = r.body});
        EXPECT_EQ(answer.out, model_confirmation_page(site_template, r.expected)) << "body: " << r.body;
        EXPECT_EQ(answer.exit_status, 0);
    }
}

TEST_F(Cgi, EscapesLongValuesWhole) {
    // Long plain runs between special characters, and a value far longer
    // than any output buffer.
    std::string posted;
    std::string escaped;
    for (int i = 0; i < 2000; ++i) {
        const std::string plain(static_cast<std::size_t>(i % 70), 'p');
        posted += plain + "%26%3C%0D%0A";
        escaped += plain + "&amp;&lt;&#13;&#10;";
    }
    posted += std::string(100000, 'q') + "%22";
    escaped += std::string(100000, 'q') + "&quot;";
    // Escaped text gathers in a chunk of a few KiB that a long plain run
    // empties. After such a run, an escape and 0 to 31 plain bytes, long
    // series of one escape each start at every offset in turn, up to the
    // chunk's end and across it.
    struct escape {
        std::string_view posted, shown;
    };
    for (std::size_t shift = 0; shift < 32; ++shift) {
        for (const escape e : {escape{"%3C", "&lt;"}, escape{"%26", "&amp;"}, escape{"%22", "&quot;"}}) {
            posted += std::string(40, 'r') + "%27" + std::string(shift, 's');
            escaped += std::string(40, 'r') + "&#39;" + std::string(shift, 's');
            for (int i = 0; i < 1100; ++i) {
                posted += e.posted;
                escaped += e.shown;
            }
        }
    }
    const response answer = run({.body = "n=&e=&h=&t=&m=" + posted});
    EXPECT_EQ(answer.out, model_confirmation_page(site_template, {"", "", "http://", "", escaped}));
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
        EXPECT_EQ(answer.out, model_confirmation_page(site_template, {"N", "E", r.shown, "T", "M"}))
            << r.posted;
    }
}

TEST_F(Cgi, ReadsTheBodyToItsLineEndAndLengthWithoutWaiting) {
    struct row {
        request sent;
        shown_values expected;
    };
    const std::vector<std::string> length_4 = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=4"};
    const std::vector<std::string> length_1000 = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=1000"};
    const std::vector<std::string> huge_length = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=2147483647"};
    // Held open until the whole response has arrived: reading the body must
    // not wait past its line end, its length or a 0x1A (only the drain after
    // the response waits for the rest of the length).
    const auto held = [](std::vector<std::string> environment, std::string body) {
        return request{.environment = std::move(environment),
                       .body = std::move(body),
                       .input = input_kind::held_open_pipe,
                       .close_input_after_response = true};
    };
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
        {held(length_4, "n=abcdef"), {"ab", "", "http://", "", ""}},
        {held(length_4, "n=a\r"), {"a&#13;", "", "http://", "", ""}},
        {held(length_1000, "n=ab&e=2\nn=3"), {"ab", "2", "http://", "", ""}},
        {held(length_1000, "n=ab&e=2\r\n"), {"ab", "2", "http://", "", ""}},
        {held(length_1000,
              "n=ab\x1a"
              "&e=2"),
         {"ab", "", "http://", "", ""}},
        {{.environment = huge_length, .body = "n=ab&e=2"}, {"ab", "2", "http://", "", ""}},
    };
    for (const row& r : rows) {
        const response answer = run(r.sent);
        EXPECT_EQ(answer.out, model_confirmation_page(site_template, r.expected))
            << "body: " << r.sent.body << " from a " << describe(r.sent.input);
        EXPECT_EQ(answer.exit_status, 0);
    }
}

TEST_F(Cgi, DrainsThePipedBodyToItsLengthAfterTheResponse) {
    // A web server may still be writing the body when the response is done,
    // and throws the response away if the body is refused. The length is
    // about 1 MiB and no multiple of a buffer's size, so that a drain that
    // reads past it shows.
    constexpr std::size_t length = (std::size_t{1} << 20) - 1;
    constexpr std::size_t surplus = 4096;
    const auto body = [](std::string_view start, std::size_t size) {
        std::string bytes(start);
        bytes.resize(size, 'x');
        return bytes;
    };
    const std::string post_length = "CONTENT_LENGTH=" + std::to_string(length);
    const std::vector<std::string> posted = {"REQUEST_METHOD=POST", post_length};
    const shown_values ab = {"ab", "", "http://", "", ""};
    const std::string sound_page = model_confirmation_page(site_template, ab);
    const std::string empty_page = model_confirmation_page(site_template, {"", "", "http://", "", ""});
    struct row {
        std::string described;
        request sent;
        std::string expected;
        std::size_t unread;
        std::string config = "./";
    };
    const row rows[] = {
        {"method not POST",
         {{"REQUEST_METHOD=GET", post_length}, body("", length + surplus)},
         method_error,
         surplus},
        {"no guestbook.cfg", {posted, body("", length + surplus)}, config_error, surplus, ""},
        {"no template", {posted, body("", length + surplus)}, template_error, surplus, "missing/"},
        {"early line feed", {posted, body("n=ab\nn=cd&", length + surplus)}, sound_page, surplus},
        {"early 0x1A", {posted, body("n=ab\x1a&e=cd&", length + surplus)}, sound_page, surplus},
        // Standard input is never touched without a length of at least 1.
        {"no length", {{"REQUEST_METHOD=POST"}, body("n=ab", length)}, length_error, length},
        {"length 0", {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=0"}, body("n=ab", length)}, empty_page, length},
        {"length -5",
         {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=-5"}, body("n=ab", length)},
         empty_page,
         length},
        {"length wrapping around below 0",
         {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=2147483648"}, body("n=ab", length)},
         empty_page,
         length},
        // A pipe held open after exactly the length: the program ends
        // without waiting for the end of the input.
        {"held open, method not POST",
         {{"REQUEST_METHOD=GET", post_length}, body("", length), input_kind::held_open_pipe},
         method_error,
         0},
        {"held open, early line feed",
         {posted, body("n=ab\n", length), input_kind::held_open_pipe},
         sound_page,
         0},
        // A file keeps its offset: all of it after an error page.
        {"file, no template",
         {posted, body("n=ab\n", length), input_kind::file},
         template_error,
         length,
         "missing/"},
    };
    for (const row& r : rows) {
        if (r.config.empty()) {
            fs::remove(dir_ / "guestbook.cfg");
        } else {
            write_file(dir_ / "guestbook.cfg", r.config);
        }
        const response answer = run(r.sent);
        EXPECT_EQ(answer.out, r.expected) << r.described;
        EXPECT_EQ(answer.exit_status, r.expected == sound_page || r.expected == empty_page ? 0 : 255)
            << r.described;
        EXPECT_EQ(answer.unread, r.unread) << r.described << ": bytes left in standard input";
    }
    // Nor is a file drained after its body has been read: most of it stays.
    write_file(dir_ / "guestbook.cfg", "./");
    const response from_file = run({posted, body("n=ab\n", length + surplus), input_kind::file});
    EXPECT_EQ(from_file.out, sound_page);
    EXPECT_GT(from_file.unread, length / 2 + surplus) << "a body in a file was drained";
}

TEST_F(Cgi, LeavesEveryByteAfterTheBodyUnread) {
    // The body is read up to its length and no further, also when the
    // response needs only part of it: what follows stays in the pipe or
    // socket. The one byte that may be taken past the length is the one
    // after a CR at the length, which tells whether it ends a line.
    const std::string surplus = "&n=SURPLUS" + std::string(70, 'x');
    struct row {
        std::string described;
        std::string body;  // the surplus follows
        std::string length;
        shown_values shown;
        std::size_t read_past_length = 0;
    };
    const row rows[] = {
        {"exact length", "n=ab&e=cd", "9", {"ab", "cd", "http://", "", ""}},
        {"early line feed", "n=ab\nn=cd&e=", "12", {"ab", "", "http://", "", ""}},
        {"early 0x1A",
         "n=ab\x1a"
         "&e=cd",
         "10",
         {"ab", "", "http://", "", ""}},
        {"CR at the length", "n=ab\r", "5", {"ab&#13;", "", "http://", "", ""}, 1},
        {"CR LF at the length", "n=ab\r\n", "5", {"ab", "", "http://", "", ""}, 1},
        {"CR before the length", "n=a\rb", "6", {"a&#13;b", "", "http://", "", ""}},
        {"length wrapping around to 10", "n=ab&e=cd&", "4294967306", {"ab", "cd", "http://", "", ""}},
    };
    for (const input_kind kind : {input_kind::pipe, input_kind::socket}) {
        for (const row& r : rows) {
            const std::string sent = r.body + surplus;
            const response answer = run({{"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + r.length}, sent, kind});
            const std::size_t length = static_cast<std::size_t>(model_content_length(r.length));
            EXPECT_EQ(answer.out, model_confirmation_page(site_template, r.shown))
                << r.described << " from a " << describe(kind);
            EXPECT_EQ(answer.exit_status, 0) << r.described << " from a " << describe(kind);
            EXPECT_EQ(answer.unread, sent.size() - length - r.read_past_length)
                << r.described << " from a " << describe(kind) << ": bytes left after the body";
        }
    }
    // A CR at the length with nothing after it yet: the program neither
    // waits for that byte nor takes it.
    const response held = run({.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=5"},
                               .body = "n=ab\r",
                               .input = input_kind::held_open_pipe,
                               .close_input_after_response = true});
    EXPECT_EQ(held.out, model_confirmation_page(site_template, {"ab&#13;", "", "http://", "", ""}));
    EXPECT_EQ(held.unread, 0u);
}

TEST_F(Cgi, ReadsASlowClientsBodyAsItArrives) {
    struct row {
        std::string body;
        std::vector<std::size_t> pauses_before;
        shown_values expected;
    };
    std::vector<std::size_t> every_8_bytes;
    for (std::size_t at = 8; at < sound_body.size(); at += 8) {
        every_8_bytes.push_back(at);
    }
    const row rows[] = {
        // A CR at the end of one piece and its LF at the start of the next are one line end.
        {"n=a\r\n&e=x", {4}, {"a", "", "http://", "", ""}},
        {"n=a\rb&e=2", {4}, {"a&#13;b", "2", "http://", "", ""}},
        {"n=Ann+Lee&e=ann%40example.org&h=example.org&t=Oslo&m=Hi%21", {5, 27, 42}, sound_values},
        {sound_body, every_8_bytes, sound_values},
    };
    for (const bool nonblocking : {false, true}) {
        for (const row& r : rows) {
            const response answer = run({.body = r.body,
                                         .pauses_before = r.pauses_before,
                                         .pause = std::chrono::milliseconds(40),
                                         .nonblocking_input = nonblocking});
            EXPECT_EQ(answer.out, model_confirmation_page(site_template, r.expected))
                << "body: " << r.body << (nonblocking ? " on a non-blocking pipe" : "");
            EXPECT_EQ(answer.exit_status, 0);
        }
    }
}

TEST_F(Cgi, ReadsASlowBodyInMemoryForWhatArrivesNotForItsLength) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory leaves no room for an address space limit";
#else
    // A body that comes two bytes at a time to a length of 2 GiB: the body
    // buffer grows with what has arrived, so an address space limit far
    // above what the program needs, and far below the length, is no matter.
    std::vector<std::size_t> every_2_bytes;
    for (std::size_t at = 2; at < sound_body.size(); at += 2) {
        every_2_bytes.push_back(at);
    }
    const response answer = run({.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=2147483647"},
                                 .body = sound_body,
                                 .pauses_before = every_2_bytes,
                                 .address_space_limit = std::size_t{256} << 20});
    EXPECT_EQ(answer.out, model_confirmation_page(site_template, sound_values));
    EXPECT_EQ(answer.exit_status, 0);
#endif
}

TEST_F(Cgi, OpensTheSiteFilesWithStandardInputClosed) {
    // A web server with no body to give may start the program without
    // descriptor 0: guestbook.cfg then opens as descriptor 0, as sound a
    // file as any.
    const response answer =
        run({.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=0"}, .standard_input_closed = true});
    EXPECT_EQ(answer.out, model_confirmation_page(site_template, {"", "", "http://", "", ""}));
    EXPECT_EQ(answer.exit_status, 0);
}

// A message of 1 MiB: the page shows and carries it, 2 MiB in all.
const std::string big_body = "n=N&e=E&h=H&t=T&m=" + std::string(std::size_t{1} << 20, 'm');
const shown_values big_values = {"N", "E", "http://H", "T", std::string(std::size_t{1} << 20, 'm')};

TEST_F(Cgi, WaitsForASlowReaderOfANonBlockingStandardOutput) {
    const response answer =
        run({.body = big_body, .nonblocking_output = true, .output_pause = std::chrono::milliseconds(2)});
    EXPECT_EQ(answer.out, model_confirmation_page(site_template, big_values));
    EXPECT_EQ(answer.exit_status, 0);
}

TEST_F(Cgi, EndsQuietlyWhenTheReaderClosesStandardOutput) {
    const std::string page = model_confirmation_page(site_template, big_values);
    for (const bool nonblocking : {false, true}) {
        const response answer =
            run({.body = big_body, .nonblocking_output = nonblocking, .close_output_after = 1000});
        EXPECT_EQ(answer.out, page.substr(0, answer.out.size()));
        EXPECT_EQ(answer.exit_status, 0) << (nonblocking ? "non-blocking" : "blocking");
    }
}

}  // namespace
