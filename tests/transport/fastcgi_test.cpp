// Runs the built program as a FastCGI responder on a listening socket it is
// given as standard input, and talks to it as a web server would: the
// records of the protocol, hostile cuts of the body, bad input, many
// requests on one connection, many connections at once, signals, over Unix
// sockets and TCP, and a client nobody here wrote.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "expected_page.h"
#include "fastcgi_client.h"
#include "fastcgi_responder.h"
#include "program_run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A message of this many escaped "<" makes a page larger than a socket's buffers.
constexpr int large_count = 100000;

std::string repeated(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::string_view site_template = "<html><body>\n<h1>Thanks</h1>\n";
const std::string sound_body =
    "name=Ann+Lee&email=ann%40example.org&homepage=example.org&town=Oslo&message=Hi%21";
const shown_values sound_values = {"Ann Lee", "ann@example.org", "http://example.org", "Oslo", "Hi!"};
const std::string sound_page = model_confirmation_page(site_template, sound_values);

fcgi::pairs post_params(std::size_t length) {
    return {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(length)}};
}

fcgi::request post(std::string body, std::uint16_t id = 1) {
    fcgi::request r;
    r.id = id;
    r.params = post_params(body.size());
    r.body = std::move(body);
    return r;
}

// A POST of `body` as request 1, kept, up to the first `sent` bytes of its body.
std::string request_head(const std::string& body, std::size_t sent) {
    return fcgi::begin(1, fcgi::keep_conn) +
           fcgi::stream(fcgi::params, 1, fcgi::encode_pairs(post_params(body.size()))) +
           fcgi::record(fcgi::stdin_stream, 1, body.substr(0, sent));
}

// Whether request `id` has been answered to its end.
bool answered_whole(const std::vector<fcgi::received>& records, std::uint16_t id) {
    return fcgi::has_end_request(records, id);
}

constexpr listener_kind both_listeners[] = {listener_kind::unix_socket, listener_kind::tcp};

std::string describe_records(const std::vector<fcgi::received>& records) {
    std::string out;
    for (const fcgi::received& r : records) {
        out += "[type " + std::to_string(r.type) + " id " + std::to_string(r.id) + " " +
               std::to_string(r.content.size()) + " bytes] ";
    }
    return out;
}

// The program of this name on PATH, or "" when there is none.
std::string find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    return "";
}

// The share of a processor the process used over `interval` of wall time.
double processor_share(pid_t pid, std::chrono::milliseconds interval) {
    const auto start = std::chrono::steady_clock::now();
    const long before = processor_ticks(pid);
    std::this_thread::sleep_for(interval);
    const long used = processor_ticks(pid) - before;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall.count();
}

// A site directory and a responder serving it; at the end the responder must
// stop on SIGTERM with status 0, having written nothing to standard output
// or error.
class FastCgi : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillnote-fastcgi-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        write_file(dir_ / "guestbook.cfg", "./\n");
        write_file(dir_ / "confirm.html", site_template);
        server_ = start_responder(QUILLNOTE_PROGRAM, dir_);
    }
    void TearDown() override {
        if (server_.pid > 0) {
            const responder_end end = stop_responder(server_, SIGTERM);
            EXPECT_TRUE(end.finished) << "the responder did not stop on SIGTERM";
            EXPECT_EQ(end.signal, 0) << "the responder was ended by a signal";
            EXPECT_EQ(end.exit_status, 0) << "the responder's exit status";
            EXPECT_EQ(end.out, "") << "the responder wrote to standard output";
            EXPECT_EQ(end.err, "") << "the responder wrote to standard error";
        }
        fs::remove_all(dir_);
    }

    fcgi::connection connect() const { return fcgi::connect_to(server_.address); }

    // Ends the fixture's responder, which must stop cleanly, and starts one
    // listening on `kind`.
    void restart(listener_kind kind) {
        if (server_.pid > 0) {
            // Until it answers, it may not yet have set up its signals.
            fcgi::connection c = connect();
            EXPECT_TRUE(fcgi::send(c, fcgi::record(fcgi::get_values, 0, {})));
            EXPECT_TRUE(fcgi::receive_until(c, [](const auto& records) { return !records.empty(); }));
            fcgi::disconnect(c);
            const responder_end end = stop_responder(server_, SIGTERM);
            EXPECT_EQ(end.exit_status, 0) << "the responder's exit status";
            EXPECT_EQ(end.out + end.err, "");
        }
        server_ = start_responder(QUILLNOTE_PROGRAM, dir_, {}, false, kind);
    }

    // The responder goes on serving: a new connection gets its sound page and
    // nothing else, nothing of a connection before it in particular.
    void expect_serves_a_new_connection(const std::string& after) const {
        fcgi::connection c = connect();
        const fcgi::answer a = fcgi::exchange(c, post(sound_body));
        EXPECT_TRUE(a.ended) << after << ": the next connection got no answer";
        EXPECT_EQ(a.out, sound_page) << after;
        ASSERT_GE(c.records.size(), 3u) << after;
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            const bool last = i + 1 == c.records.size();
            EXPECT_EQ(c.records[i].type, last ? fcgi::end_request : fcgi::stdout_stream)
                << after << ": " << describe_records(c.records);
            EXPECT_EQ(c.records[i].id, 1) << after << ": " << describe_records(c.records);
        }
        fcgi::disconnect(c);
    }

    fs::path dir_;
    responder server_;
};

TEST_F(FastCgi, AnswersInGatheredRecordsThenEndsTheRequest) {
    fcgi::connection c = connect();
    const fcgi::answer a = fcgi::exchange(c, post(sound_body));
    EXPECT_EQ(a.out, sound_page);
    EXPECT_EQ(a.stdout_records, 1) << "a small response is one record";
    EXPECT_TRUE(a.stdout_ended);
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.app_status, 0u);
    EXPECT_EQ(a.protocol_status, fcgi::request_complete);
    EXPECT_TRUE(a.well_formed);
    EXPECT_FALSE(a.out_after_end);
    EXPECT_EQ(a.err, "");
    ASSERT_GE(c.records.size(), 3u);
    EXPECT_EQ(c.records.back().type, fcgi::end_request);
    EXPECT_EQ(c.records[c.records.size() - 2].type, fcgi::stdout_stream);
    EXPECT_EQ(c.records[c.records.size() - 2].content, "");

    // A large response: records as full as the protocol allows, not one per write.
    std::string posted;
    std::string shown;
    for (int i = 0; i < 30000; ++i) {
        posted += "ab%3C";
        shown += "ab&lt;";
    }
    c.records.clear();
    const fcgi::answer large = fcgi::exchange(c, post("n=&e=&h=&t=&m=" + posted));
    EXPECT_EQ(large.out, model_confirmation_page(site_template, {"", "", "http://", "", shown}));
    // Every record but the last as full as the protocol allows.
    EXPECT_EQ(large.stdout_records, static_cast<int>((large.out.size() + 65534) / 65535));
    for (std::size_t i = 0; i + 3 < c.records.size(); ++i) {
        EXPECT_EQ(c.records[i].content.size(), fcgi::max_content) << describe_records(c.records);
    }

    // An error page: appStatus is the CGI run's exit status.
    c.records.clear();
    fcgi::request get = post(sound_body);
    get.params = {{"REQUEST_METHOD", "GET"}};
    const fcgi::answer refused = fcgi::exchange(c, get);
    EXPECT_EQ(refused.out, model_error_page(failure::method_not_post));
    EXPECT_EQ(refused.app_status, 255u);
    EXPECT_EQ(refused.protocol_status, fcgi::request_complete);
    fcgi::disconnect(c);
}

TEST_F(FastCgi, TakesTheBodyCutAtHostilePlaces) {
    enum class rest { together, after_a_pause, after_a_management_record };
    struct row {
        std::string described;
        std::string body;
        std::string length;  // empty: the body's size
        std::vector<std::size_t> cuts;
        rest sent = rest::together;  // the records after the first cut
        shown_values expected;
        unsigned char padding = 0;
    };
    const shown_values a_only = {"a", "", "http://", "", ""};
    const shown_values a_cr = {"a&#13;", "", "http://", "", ""};
    const row rows[] = {
        {"one-byte records", sound_body, "", fcgi::cuts_every(1, sound_body.size()), rest::together,
         sound_values},
        // Padding after every record, the empty one at the end too: the next
        // row comes on the same connection.
        {"one-byte records with padding", sound_body, "", fcgi::cuts_every(1, sound_body.size()),
         rest::together, sound_values, 255},
        {"CR and LF in two records", "n=a\r\n&e=2", "", {4}, rest::together, a_only},
        {"CR and LF in two records, the LF later", "n=a\r\n&e=2", "", {4}, rest::after_a_pause, a_only},
        {"CR, then a record without LF",
         "n=a\rb&e=2",
         "",
         {4},
         rest::after_a_pause,
         {"a&#13;b", "2", "http://", "", ""}},
        {"CR at the length, its LF already sent", "n=a\r\nxx", "4", {4}, rest::together, a_only},
        // A management record between, answered before the LF comes: the
        // request runs only once its body has ended, when the LF is there.
        {"CR at the length, its LF sent later",
         "n=a\r\nxx",
         "4",
         {4},
         rest::after_a_management_record,
         a_only},
        {"CR at the length, then the end of the body", "n=a\r", "4", {}, rest::together, a_cr},
        {"CR at the length, then another byte", "n=a\rx", "4", {4}, rest::together, a_cr},
        {"0x1A in a record of its own",
         "n=a\x1a"
         "b&e=2",
         "",
         {3, 4},
         rest::together,
         a_only},
        {"LF alone in its record",
         "n=ab&e=2\n&t=3",
         "",
         {8, 9},
         rest::together,
         {"ab", "2", "http://", "", ""}},
    };
    fcgi::connection c = connect();
    std::uint16_t id = 0;
    for (const row& r : rows) {
        ++id;
        c.records.clear();
        fcgi::request sent = post(r.body, id);
        if (!r.length.empty()) {
            sent.params = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", r.length}};
        }
        sent.cuts = r.cuts;
        sent.padding = r.padding;
        const std::size_t split = r.cuts.empty() ? r.body.size() : r.cuts.front();
        const std::string head =
            fcgi::begin(id, fcgi::keep_conn) +
            fcgi::stream(fcgi::params, id, fcgi::encode_pairs(sent.params)) +
            fcgi::stream(fcgi::stdin_stream, id, std::string_view(r.body).substr(0, split), {}, false,
                         r.padding);
        std::vector<std::size_t> later_cuts;
        for (const std::size_t cut : r.cuts) {
            if (cut > split) {
                later_cuts.push_back(cut - split);
            }
        }
        const std::string tail = fcgi::stream(fcgi::stdin_stream, id, std::string_view(r.body).substr(split),
                                              later_cuts, true, r.padding);
        if (r.sent == rest::together) {
            ASSERT_TRUE(fcgi::send(c, head + tail)) << r.described;
        } else {
            if (r.sent == rest::after_a_pause) {
                ASSERT_TRUE(fcgi::send(c, head));
                std::this_thread::sleep_for(50ms);
            } else {
                ASSERT_TRUE(
                    fcgi::send(c, head + fcgi::record(fcgi::get_values, 0, fcgi::pair("FCGI_MAX_REQS", ""))));
                ASSERT_TRUE(fcgi::receive_until(c, [](const std::vector<fcgi::received>& records) {
                    return !records.empty() && records.back().type == fcgi::get_values_result;
                })) << r.described;
            }
            ASSERT_TRUE(fcgi::send(c, tail));
        }
        ASSERT_TRUE(fcgi::receive_until(c, [&](const auto& records) { return answered_whole(records, id); }))
            << r.described;
        const fcgi::answer a = fcgi::answer_of(c.records, id);
        EXPECT_EQ(a.out, model_confirmation_page(site_template, r.expected)) << r.described;
        EXPECT_EQ(a.app_status, 0u) << r.described;
    }
    fcgi::disconnect(c);
}

TEST_F(FastCgi, ReadsTheBodyToItsEndBeforeEndingTheRequest) {
    // The body is read to its empty record before the response begins (a
    // server may stop sending the body once it has passed the response on),
    // so too on an error page, which decodes no body at all; and the request
    // ends only after that.
    fcgi::connection c = connect();
    fcgi::request get = post(sound_body);
    get.params = {{"REQUEST_METHOD", "GET"}};
    const std::pair<fcgi::request, std::string> rows[] = {
        {post(sound_body + "\n" + std::string(100000, 'x')), sound_page},
        {get, model_error_page(failure::method_not_post)}};
    for (const auto& [r, page] : rows) {
        c.records.clear();
        const std::string all = fcgi::request_bytes(r);
        const std::string end = fcgi::record(fcgi::stdin_stream, r.id, {});
        ASSERT_TRUE(fcgi::send(c, std::string_view(all).substr(0, all.size() - end.size())));
        EXPECT_FALSE(fcgi::receive_until(
            c, [](const auto& records) { return answered_whole(records, 1); }, 200ms))
            << "FCGI_END_REQUEST came before the body's end";
        EXPECT_EQ(fcgi::answer_of(c.records, 1).out, "") << "the response began before the body's end";
        ASSERT_TRUE(fcgi::send(c, end));
        EXPECT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }));
        EXPECT_EQ(fcgi::answer_of(c.records, 1).out, page);
    }
    fcgi::disconnect(c);
}

TEST_F(FastCgi, WritesTheResponseWhileTheBodyStillComes) {
    // A web server may write the whole body before it reads anything; a
    // response and a body each larger than the socket's buffers must not
    // hold each other up.
    const std::string posted = repeated("%3C", large_count);
    const std::string shown = repeated("&lt;", large_count);
    fcgi::connection c = connect();
    const fcgi::answer a =
        fcgi::exchange(c, post("n=&e=&h=&t=&m=" + posted + "\n" + std::string(4 << 20, 'x')));
    EXPECT_TRUE(a.ended) << "no answer";
    EXPECT_TRUE(a.out == model_confirmation_page(site_template, {"", "", "http://", "", shown}));
    fcgi::disconnect(c);
}

TEST_F(FastCgi, DropsTheBodyPastItsLengthAsItComes) {
    // 100 MiB of body behind a CONTENT_LENGTH of 5: what the page may not
    // read is counted and dropped as it arrives, not kept until the body ends.
    fcgi::connection c = connect();
    EXPECT_EQ(fcgi::exchange(c, post(sound_body)).out, sound_page);
    const long peak_before = peak_resident_kib(server_.pid);
    ASSERT_TRUE(fcgi::send(c, fcgi::begin(2, fcgi::keep_conn) +
                                  fcgi::stream(fcgi::params, 2, fcgi::encode_pairs(post_params(5))) +
                                  fcgi::record(fcgi::stdin_stream, 2, "n=abc")));
    const std::string more = fcgi::record(fcgi::stdin_stream, 2, std::string(fcgi::max_content, 'x'));
    for (std::size_t sent = 0; sent < (std::size_t{100} << 20); sent += fcgi::max_content) {
        ASSERT_TRUE(fcgi::send(c, more))
            << "the responder stopped taking the body after " << sent << " bytes";
    }
    ASSERT_TRUE(fcgi::send(c, fcgi::record(fcgi::stdin_stream, 2, {})));
    ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 2); }));
    EXPECT_EQ(fcgi::answer_of(c.records, 2).out,
              model_confirmation_page(site_template, {"abc", "", "http://", "", ""}));
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory waits in the sanitizer's quarantine: there the peak grows
    // with all that passed through.
    (void)peak_before;
#else
    EXPECT_LT(peak_resident_kib(server_.pid) - peak_before, 32 << 10)
        << "KiB the peak of resident memory grew by";
#endif
    fcgi::disconnect(c);
}

TEST_F(FastCgi, DropsWhatThePageDoesNotReadOfALargeBodyAsItComes) {
    // 64 MiB of body within its CONTENT_LENGTH, of which the page reads the
    // start or nothing: the rest is dropped as it comes, not kept until the
    // body ends; so too behind a page larger than the queue, which waits for
    // the body's end while the peer sends the body before it reads. The
    // kept connection then serves the next request.
    struct row {
        std::string described;
        std::string method;
        std::string page_template;
    };
    std::string large_template;
    for (const std::string line = repeated("t", 99) + "\n";
         large_template.size() < (std::size_t{16} << 20);) {
        large_template += line;
    }
    const row rows[] = {
        {"a form whose values end at a line end", "POST", std::string(site_template)},
        {"an error page, which reads none of it", "GET", std::string(site_template)},
        {"a page larger than the queue", "POST", large_template},
    };
    const std::string start = sound_body + "\n";
    const std::string more_x(fcgi::max_content, 'x');
    constexpr std::size_t more_records = (std::size_t{64} << 20) / fcgi::max_content;
    fcgi::connection c = connect();
    EXPECT_EQ(fcgi::exchange(c, post(sound_body)).out, sound_page);
    const long peak_before = peak_resident_kib(server_.pid);
    std::uint16_t id = 1;
    for (const row& r : rows) {
        ++id;
        c.records.clear();
        write_file(dir_ / "confirm.html", r.page_template);
        const std::string page = r.method == "GET" ? model_error_page(failure::method_not_post)
                                                   : model_confirmation_page(r.page_template, sound_values);
        const fcgi::pairs params = {
            {"REQUEST_METHOD", r.method},
            {"CONTENT_LENGTH", std::to_string(start.size() + more_records * more_x.size())}};
        ASSERT_TRUE(fcgi::send(c, fcgi::begin(id, fcgi::keep_conn) +
                                      fcgi::stream(fcgi::params, id, fcgi::encode_pairs(params)) +
                                      fcgi::record(fcgi::stdin_stream, id, start)));
        const std::string more = fcgi::record(fcgi::stdin_stream, id, more_x);
        for (std::size_t sent = 0; sent < more_records; ++sent) {
            ASSERT_TRUE(fcgi::send(c, more))
                << r.described << ": the responder stopped taking the body after " << sent << " records";
        }
        ASSERT_TRUE(fcgi::send(c, fcgi::record(fcgi::stdin_stream, id, {})));
        ASSERT_TRUE(fcgi::receive_until(c, [id](const auto& records) { return answered_whole(records, id); }))
            << r.described;
        const fcgi::answer a = fcgi::answer_of(c.records, id);
        EXPECT_TRUE(a.out == page) << r.described << ": " << a.out.size() << " bytes for " << page.size();
        EXPECT_EQ(a.app_status, r.method == "GET" ? 255u : 0u) << r.described;
#if defined(__SANITIZE_ADDRESS__)
        // Freed memory waits in the sanitizer's quarantine.
        (void)peak_before;
#else
        EXPECT_LT(peak_resident_kib(server_.pid) - peak_before, 4 << 10)
            << r.described << ": KiB the peak of resident memory grew by";
#endif
    }
    write_file(dir_ / "confirm.html", site_template);
    c.records.clear();
    EXPECT_EQ(fcgi::exchange(c, post(sound_body, 1)).out, sound_page) << "the next request";
    fcgi::disconnect(c);
}

TEST_F(FastCgi, ReadsABodyThatComesSlowlyInSmallPiecesToItsLastByte) {
    // Bodies larger than what a request starts with, so that the page reads
    // them as they come. The first in records of about a hundred bytes that
    // each end in a CR judged by the record after it, written a few KiB at a
    // time with pauses, so that records and their headers are cut across
    // writes; the next request right behind it. That one ends in a CR at
    // its length, whose LF comes in a later write: it is judged by that LF,
    // as when the whole body had come before the page ran.
    std::string body = "n=&e=&h=&t=&m=";
    std::string message;
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 600; ++i) {
        body += repeated("a%3Cb", 24) + "\r";
        message += repeated("a<b", 24) + "\r";
        cuts.push_back(body.size());
    }
    cuts.pop_back();
    fcgi::request first = post(body);
    first.cuts = cuts;
    const std::string name(70000, 'n');
    const std::string second_body = "n=" + name + "\r\nxx";
    const std::size_t second_sent = second_body.size() - 3;  // up to the CR
    const std::string all =
        fcgi::request_bytes(first) + fcgi::begin(2, fcgi::keep_conn) +
        fcgi::stream(fcgi::params, 2, fcgi::encode_pairs(post_params(second_sent))) +
        fcgi::stream(fcgi::stdin_stream, 2, second_body.substr(0, second_sent), {}, false);
    fcgi::connection c = connect();
    for (std::size_t at = 0; at < all.size(); at += 4001) {
        ASSERT_TRUE(fcgi::send(c, std::string_view(all).substr(at, 4001)));
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(fcgi::send(c, fcgi::stream(fcgi::stdin_stream, 2, second_body.substr(second_sent))));
    ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 2); }));
    const std::string pages[] = {
        model_confirmation_page(site_template, model_shown({"", "", "", "", message})),
        model_confirmation_page(site_template, {name, "", "http://", "", ""})};
    for (std::uint16_t id = 1; id <= 2; ++id) {
        const fcgi::answer a = fcgi::answer_of(c.records, id);
        const std::string& page = pages[id - 1];
        EXPECT_TRUE(a.ended) << "request " << id;
        EXPECT_TRUE(a.out == page) << "request " << id << ": " << a.out.size() << " bytes for "
                                   << page.size();
        EXPECT_EQ(a.app_status, 0u) << "request " << id;
    }
    fcgi::disconnect(c);
}

// Waits until the process has used no processor time for half a second;
// false when it is still busy after a minute.
bool settles(pid_t pid) {
    for (int i = 0; i < 120; ++i) {
        const long before = processor_ticks(pid);
        std::this_thread::sleep_for(500ms);
        if (processor_ticks(pid) == before) {
            return true;
        }
    }
    return false;
}

TEST_F(FastCgi, APageOfAnySizeCostsAFixedAmountOfMemory) {
    // A template of 100 MiB makes a page of 100 MiB (a CGI run of it peaks
    // at about 1 MiB). What was sent is given back as it goes, and a page
    // that the peer does not take waits for it in a bounded queue: neither
    // a peer that reads nor one that stalls for a while costs the size of
    // the page.
    std::string page;
    {
        std::string text;
        const std::string line = repeated("x", 99) + "\n";
        while (text.size() < (std::size_t{100} << 20)) {
            text += line;
        }
        write_file(dir_ / "confirm.html", text);
        page = model_confirmation_page(text, sound_values);
    }
    const long peak_before = peak_resident_kib(server_.pid);
    constexpr long bound_kib = 4 << 10;
    for (const bool stalls : {true, false}) {
        const char* const peer = stalls ? "a peer that stalls" : "a peer that reads";
        fcgi::connection c = connect();
        if (stalls) {
            ASSERT_TRUE(fcgi::send(c, fcgi::request_bytes(post(sound_body))));
            ASSERT_TRUE(settles(server_.pid)) << "the responder kept busy while the peer read nothing";
#if !defined(__SANITIZE_ADDRESS__)
            EXPECT_LT(peak_resident_kib(server_.pid) - peak_before, bound_kib)
                << peer << ": KiB the peak of resident memory grew by";
#endif
            ASSERT_TRUE(
                fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }));
        } else {
            (void)fcgi::exchange(c, post(sound_body));
        }
        const fcgi::answer a = fcgi::answer_of(c.records, 1);
        c.records.clear();
        EXPECT_TRUE(a.ended && a.stdout_ended && a.well_formed && !a.out_after_end) << peer;
        EXPECT_TRUE(a.out == page) << peer << ": " << a.out.size() << " bytes for " << page.size();
#if defined(__SANITIZE_ADDRESS__)
        // Freed memory waits in the sanitizer's quarantine.
        (void)peak_before;
        (void)bound_kib;
#else
        EXPECT_LT(peak_resident_kib(server_.pid) - peak_before, bound_kib)
            << peer << ": KiB the peak of resident memory grew by";
#endif
        fcgi::disconnect(c);
    }
}

TEST_F(FastCgi, WaitsWithoutSpinningOnAPeerThatDoesNotRead) {
    // A large response, and behind the request the next one with a large
    // body, which must wait its turn: while the peer reads nothing, the
    // responder waits for it without using the processor.
    const std::string posted = repeated("%3C", large_count);
    const std::string shown = repeated("&lt;", large_count);
    fcgi::connection c = connect();
    ASSERT_TRUE(fcgi::send(c, fcgi::request_bytes(post("n=&e=&h=&t=&m=" + posted))));
    std::thread next([&c] { (void)fcgi::send(c, fcgi::request_bytes(post(std::string(1 << 20, 'x'), 2))); });
    std::this_thread::sleep_for(200ms);
    const long before = processor_ticks(server_.pid);
    std::this_thread::sleep_for(1s);
    const long used = processor_ticks(server_.pid) - before;
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 5) << "clock ticks used while the peer read nothing";
    EXPECT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 2); }));
    next.join();
    EXPECT_TRUE(fcgi::answer_of(c.records, 1).out ==
                model_confirmation_page(site_template, {"", "", "http://", "", shown}));
    EXPECT_EQ(fcgi::answer_of(c.records, 2).out,
              model_confirmation_page(site_template, {"", "", "http://", "", ""}));
    fcgi::disconnect(c);
}

TEST_F(FastCgi, SendsEachByteOnceWhenTheSocketTakesPartOfASend) {
    // A socket nearly full takes only the first bytes of a send, at times a
    // single one (here the responder's sends are cut so): each piece goes out
    // once and in order, sent while the page is written as well as after it.
    const std::string body = "n=&e=&h=&t=&m=" + repeated("%3C", large_count);
    const std::string page =
        model_confirmation_page(site_template, {"", "", "http://", "", repeated("&lt;", large_count)});
    for (const listener_kind kind : both_listeners) {
        restart(kind);
        fcgi::connection c = connect();
        long cut = 0;
        {
            const send_cutter cutter(server_.pid);
            if (!cutter.attached()) {
                GTEST_SKIP() << "the responder's system calls cannot be followed here";
            }
            fcgi::request r = post(body);
            r.flags = 0;  // the connection closes once all is sent
            ASSERT_TRUE(fcgi::send(c, fcgi::request_bytes(r))) << describe(kind);
            EXPECT_TRUE(fcgi::closes(c)) << describe(kind);
            cut = cutter.sends_cut();
        }
        EXPECT_GT(cut, 100) << describe(kind) << ": sends cut short";
        const fcgi::answer a = fcgi::answer_of(c.records, 1);
        EXPECT_TRUE(a.out == page) << describe(kind) << ": " << a.out.size() << " bytes for " << page.size();
        EXPECT_TRUE(a.ended && a.stdout_ended && a.well_formed && !a.out_after_end) << describe(kind);
        EXPECT_EQ(c.pending.size(), 0u) << describe(kind) << ": bytes after the last whole record";
        ASSERT_FALSE(c.records.empty()) << describe(kind);
        EXPECT_EQ(c.records.back().type, fcgi::end_request) << describe(kind);
        EXPECT_TRUE(std::all_of(c.records.begin(), c.records.end(),
                                [](const fcgi::received& r) {
                                    return r.id == 1 &&
                                           (r.type == fcgi::stdout_stream || r.type == fcgi::end_request);
                                }))
            << describe(kind) << ": " << describe_records(c.records);
        fcgi::disconnect(c);
    }
}

TEST_F(FastCgi, AnswersGetValuesWithWhatWasAskedOnly) {
    // A process serves up to 64 connections, one request at a time on each.
    struct row {
        fcgi::pairs asked;
        fcgi::pairs answered;
    };
    const row rows[] = {
        {{{"FCGI_MAX_CONNS", ""}, {"FCGI_MAX_REQS", ""}, {"FCGI_MPXS_CONNS", ""}},
         {{"FCGI_MAX_CONNS", "64"}, {"FCGI_MAX_REQS", "64"}, {"FCGI_MPXS_CONNS", "0"}}},
        {{{"FCGI_MPXS_CONNS", ""}}, {{"FCGI_MPXS_CONNS", "0"}}},
        {{{"FCGI_MAX_REQS", ""}, {"FCGI_MAX_CONNS", ""}},
         {{"FCGI_MAX_REQS", "64"}, {"FCGI_MAX_CONNS", "64"}}},
        {{{"FCGI_UNKNOWN", ""}, {"fcgi_max_conns", ""}, {"FCGI_MAX_REQS", ""}}, {{"FCGI_MAX_REQS", "64"}}},
        {{{"FCGI_MAX_CONNS", "99"}}, {{"FCGI_MAX_CONNS", "64"}}},
        {{}, {}},
        {{{std::string(200, 'N'), ""}, {"FCGI_MAX_CONNS", ""}}, {{"FCGI_MAX_CONNS", "64"}}},
    };
    fcgi::connection c = connect();
    for (const row& r : rows) {
        c.records.clear();
        ASSERT_TRUE(fcgi::send(c, fcgi::record(fcgi::get_values, 0, fcgi::encode_pairs(r.asked))));
        ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return !records.empty(); }));
        ASSERT_EQ(c.records.size(), 1u);
        EXPECT_EQ(c.records[0].type, fcgi::get_values_result);
        EXPECT_EQ(c.records[0].id, 0);
        EXPECT_EQ(c.records[0].content, fcgi::encode_pairs(r.answered)) << ::testing::PrintToString(r.asked);
    }
    // Also in the middle of a request, which goes on.
    c.records.clear();
    ASSERT_TRUE(fcgi::send(c, request_head(sound_body, 30) +
                                  fcgi::record(fcgi::get_values, 0, fcgi::pair("FCGI_MAX_REQS", "")) +
                                  fcgi::stream(fcgi::stdin_stream, 1, sound_body.substr(30))));
    ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }));
    EXPECT_EQ(fcgi::answer_of(c.records, 1).out, sound_page);
    EXPECT_TRUE(std::any_of(c.records.begin(), c.records.end(), [](const fcgi::received& r) {
        return r.type == fcgi::get_values_result && r.content == fcgi::pair("FCGI_MAX_REQS", "64");
    })) << describe_records(c.records);
    fcgi::disconnect(c);
}

TEST_F(FastCgi, AnswersUnknownManagementRecordsAndGoesOn) {
    fcgi::connection c = connect();
    for (const unsigned char type : {0, 1, 2, 3, 4, 5, 8, 10, 11, 12, 255}) {
        c.records.clear();
        ASSERT_TRUE(fcgi::send(c, fcgi::record(type, 0, "abc")));
        ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return !records.empty(); }))
            << "type " << int{type};
        ASSERT_EQ(c.records.size(), 1u);
        EXPECT_EQ(c.records[0].type, fcgi::unknown_type);
        EXPECT_EQ(c.records[0].id, 0);
        EXPECT_EQ(c.records[0].content, std::string(1, static_cast<char>(type)) + std::string(7, '\0'))
            << "type " << int{type};
    }
    c.records.clear();
    EXPECT_EQ(fcgi::exchange(c, post(sound_body)).out, sound_page);
    fcgi::disconnect(c);
}

TEST_F(FastCgi, RefusesRolesOtherThanResponder) {
    fcgi::connection c = connect();
    std::uint16_t id = 10;
    for (const std::uint16_t role : {0, 2, 3, 4, 0x0101, 0xffff}) {
        c.records.clear();
        ++id;
        // The server goes on with the refused request's records: they are ignored.
        fcgi::request refused = post("name=Refused", id);
        ASSERT_TRUE(fcgi::send(c, fcgi::begin(id, fcgi::keep_conn, role) +
                                      fcgi::stream(fcgi::params, id, fcgi::encode_pairs(refused.params)) +
                                      fcgi::stream(fcgi::stdin_stream, id, refused.body)));
        ASSERT_TRUE(fcgi::receive_until(c, [&](const auto& records) { return answered_whole(records, id); }))
            << "role " << role;
        const fcgi::answer a = fcgi::answer_of(c.records, id);
        EXPECT_EQ(a.protocol_status, fcgi::unknown_role) << "role " << role;
        EXPECT_EQ(a.app_status, 0u);
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(fcgi::exchange(c, post(sound_body, 1)).out, sound_page) << "after role " << role;
    }
    fcgi::disconnect(c);
}

TEST_F(FastCgi, RefusesASecondRequestWhileOneIsActiveAndIgnoresOtherIds) {
    fcgi::connection c = connect();
    const std::string params = fcgi::encode_pairs(post_params(sound_body.size()));
    const std::string other_params = fcgi::encode_pairs({{"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", "3"}});
    // Records for ids that are not under way, before, during and after.
    std::string sent =
        fcgi::stream(fcgi::stdin_stream, 9, "name=Nine") + fcgi::stream(fcgi::params, 9, other_params) +
        fcgi::record(fcgi::abort_request, 9, {}) + fcgi::record(fcgi::end_request, 9, std::string(8, 0));
    sent += fcgi::begin(1, fcgi::keep_conn);
    sent += fcgi::record(fcgi::params, 1, params.substr(0, 20));
    sent += fcgi::begin(2, 0);  // while the parameters come
    sent += fcgi::stream(fcgi::params, 2, other_params) + fcgi::record(fcgi::stdin_stream, 2, "x=");
    sent += fcgi::record(fcgi::params, 7, fcgi::pair("REQUEST_METHOD", "GET"));
    sent += fcgi::record(fcgi::params, 1, params.substr(20)) + fcgi::record(fcgi::params, 1, {});
    sent += fcgi::record(fcgi::stdin_stream, 1, sound_body.substr(0, 30));
    sent += fcgi::begin(3, fcgi::keep_conn);  // while the body comes
    sent += fcgi::record(fcgi::stdin_stream, 3, "garbage=1&") + fcgi::record(fcgi::abort_request, 7, {});
    sent +=
        fcgi::record(fcgi::stdin_stream, 1, sound_body.substr(30)) + fcgi::record(fcgi::stdin_stream, 1, {});
    ASSERT_TRUE(fcgi::send(c, sent));
    ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }))
        << describe_records(c.records);
    for (const std::uint16_t refused : {2, 3}) {
        const fcgi::answer a = fcgi::answer_of(c.records, refused);
        EXPECT_TRUE(a.ended) << "id " << refused;
        EXPECT_EQ(a.protocol_status, fcgi::cant_mpx_conn) << "id " << refused;
        EXPECT_EQ(a.out, "") << "id " << refused;
    }
    const fcgi::answer a = fcgi::answer_of(c.records, 1);
    EXPECT_EQ(a.out, sound_page);
    EXPECT_EQ(a.protocol_status, fcgi::request_complete);
    for (const fcgi::received& r : c.records) {
        EXPECT_TRUE(r.id == 1 || r.id == 2 || r.id == 3) << "an answer for id " << r.id;
    }
    fcgi::disconnect(c);
}

TEST_F(FastCgi, KeepsTheConnectionOnlyWhenAsked) {
    for (const listener_kind kind : both_listeners) {
        restart(kind);
        fcgi::connection kept = connect();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(fcgi::exchange(kept, post(sound_body)).out, sound_page) << describe(kind);
        }
        EXPECT_FALSE(fcgi::closes(kept, 300ms)) << describe(kind) << ": a kept connection was closed";

        fcgi::connection once = connect();
        fcgi::request r = post(sound_body);
        r.flags = 0;
        EXPECT_EQ(fcgi::exchange(once, r).out, sound_page) << describe(kind);
        EXPECT_TRUE(fcgi::closes(once, 5s))
            << describe(kind) << ": the connection stayed open without FCGI_KEEP_CONN";
        EXPECT_EQ(once.records.size(), 3u)
            << describe(kind) << ": records after FCGI_END_REQUEST: " << describe_records(once.records);
        fcgi::disconnect(once);
        // The kept connection, idle while another was served, is still kept.
        EXPECT_FALSE(fcgi::closes(kept, 300ms)) << describe(kind) << ": a kept connection gave way";
        kept.records.clear();
        EXPECT_EQ(fcgi::exchange(kept, post(sound_body)).out, sound_page) << describe(kind);
        fcgi::disconnect(kept);
    }
}

TEST_F(FastCgi, ClosesALingeringConnectionWithoutSpinningWhenThePeerCloses) {
    // Over TCP a connection the responder is done with is shut for writing
    // and read from for a while; a peer that closes its end meanwhile ends
    // that there, and the responder does not wake for it over and over.
    restart(listener_kind::tcp);
    fcgi::connection c = connect();
    fcgi::request once = post(sound_body);
    once.flags = 0;
    EXPECT_EQ(fcgi::exchange(c, once).out, sound_page);
    ASSERT_TRUE(fcgi::closes(c)) << "the connection stayed open without FCGI_KEEP_CONN";
    fcgi::disconnect(c);
    EXPECT_LT(processor_share(server_.pid, 1500ms), 0.25) << "share of a processor used once the peer closed";
    expect_serves_a_new_connection("a lingering connection its peer closed");
}

TEST_F(FastCgi, AbortEndsTheRequestWithNoFurtherOutput) {
    // Before the parameters end; while the body is awaited; once the body
    // has all the page needs, but before its end (the page waits for that).
    enum class when { before_the_parameters_end, while_the_body_is_awaited, before_the_body_ends };
    fcgi::connection c = connect();
    for (const when w :
         {when::before_the_parameters_end, when::while_the_body_is_awaited, when::before_the_body_ends}) {
        const auto described = static_cast<int>(w);
        c.records.clear();
        const std::string params = fcgi::encode_pairs(post_params(sound_body.size()));
        std::string sent = fcgi::begin(1, fcgi::keep_conn) + fcgi::record(fcgi::params, 1, params);
        if (w != when::before_the_parameters_end) {
            sent += fcgi::record(fcgi::params, 1, {});
            sent +=
                fcgi::record(fcgi::stdin_stream, 1,
                             w == when::before_the_body_ends ? sound_body + "\n" : sound_body.substr(0, 20));
        }
        ASSERT_TRUE(fcgi::send(c, sent));
        // Until it is told otherwise, the request waits for more.
        EXPECT_FALSE(fcgi::receive_until(
            c, [](const auto& records) { return !records.empty(); }, 100ms))
            << described;
        ASSERT_TRUE(fcgi::send(c, fcgi::record(fcgi::abort_request, 1, {})));
        ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }))
            << described;
        ASSERT_EQ(c.records.size(), 1u) << described << ": " << describe_records(c.records);
        const fcgi::answer a = fcgi::answer_of(c.records, 1);
        EXPECT_EQ(a.protocol_status, fcgi::request_complete);
        EXPECT_EQ(a.app_status, 0u);
        // The rest of the aborted request, should the server still send it, is ignored.
        c.records.clear();
        ASSERT_TRUE(fcgi::send(
            c, fcgi::record(fcgi::stdin_stream, 1, "x") + fcgi::record(fcgi::stdin_stream, 1, {})));
        EXPECT_EQ(fcgi::exchange(c, post(sound_body, 2)).out, sound_page) << described;
        EXPECT_EQ(describe_records(c.records).find("id 1 "), std::string::npos)
            << described << ": " << describe_records(c.records);
    }
    fcgi::disconnect(c);
}

TEST_F(FastCgi, AbortEndsARequestWhosePageHasBegunBeforeTheBodyEnds) {
    // The page runs once the start of a large body has come: an abort while
    // it waits for more of the body, or while its page, larger than the
    // queue, waits for the body's end, ends the request with nothing of the
    // page, as one that came before the page ran.
    const std::string form = "n=&e=&h=&t=&m=";
    struct row {
        std::string described;
        std::string body;
        std::size_t sent;
    };
    const row rows[] = {
        {"while the page reads the body", form + std::string(1 << 20, 'm'), 100000},
        {"while a large page waits for the body's end",
         form + repeated("%3C", large_count) + "\n" + std::string(100000, 'x'),
         form.size() + 3 * large_count + 50000},
    };
    fcgi::connection c = connect();
    std::uint16_t id = 0;
    for (const row& r : rows) {
        ++id;
        c.records.clear();
        ASSERT_TRUE(
            fcgi::send(c, fcgi::begin(id, fcgi::keep_conn) +
                              fcgi::stream(fcgi::params, id, fcgi::encode_pairs(post_params(r.body.size()))) +
                              fcgi::stream(fcgi::stdin_stream, id, r.body.substr(0, r.sent), {}, false)));
        EXPECT_FALSE(fcgi::receive_until(
            c, [](const auto& records) { return !records.empty(); }, 300ms))
            << r.described << ": answered before the body's end";
        ASSERT_TRUE(fcgi::send(c, fcgi::record(fcgi::abort_request, id, {})));
        ASSERT_TRUE(fcgi::receive_until(c, [id](const auto& records) { return answered_whole(records, id); }))
            << r.described;
        ASSERT_EQ(c.records.size(), 1u) << r.described << ": " << describe_records(c.records);
        const fcgi::answer a = fcgi::answer_of(c.records, id);
        EXPECT_EQ(a.protocol_status, fcgi::request_complete) << r.described;
        EXPECT_EQ(a.app_status, 0u) << r.described;
        // The rest of the body, should the server still send it, is ignored.
        c.records.clear();
        ASSERT_TRUE(fcgi::send(c, fcgi::stream(fcgi::stdin_stream, id, r.body.substr(r.sent))));
        EXPECT_EQ(fcgi::exchange(c, post(sound_body, static_cast<std::uint16_t>(id + 10))).out, sound_page)
            << r.described;
        EXPECT_EQ(describe_records(c.records).find("id " + std::to_string(id) + " "), std::string::npos)
            << r.described << ": " << describe_records(c.records);
    }
    fcgi::disconnect(c);
}

TEST_F(FastCgi, ClosesAConnectionThatBreaksTheProtocolAndServesTheNext) {
    struct row {
        std::string described;
        std::string sent;
        bool then_shut = false;  // the server ends its side after sending
    };
    const std::string begin = fcgi::begin(1, fcgi::keep_conn);
    const std::string params = fcgi::encode_pairs(post_params(sound_body.size()));
    const std::string params_done = fcgi::record(fcgi::params, 1, params) + fcgi::record(fcgi::params, 1, {});
    std::string version_0 = begin;
    version_0[0] = 0;
    std::string version_2_params = fcgi::record(fcgi::params, 1, params);
    version_2_params[0] = 2;
    std::string over_limit;
    for (std::size_t total = 0; total <= (std::size_t{1} << 20);) {
        const std::string p = fcgi::pair("X_FILLER", std::string(60000, 'f'));
        over_limit += fcgi::record(fcgi::params, 1, p);
        total += p.size();
    }
    // The parameters are one stream: a pair may run on into the next record,
    // and is malformed when the stream ends before it does.
    const std::string params_end = fcgi::record(fcgi::params, 1, {});
    const row rows[] = {
        {"version 0", version_0},
        {"version 2 in the parameters", begin + version_2_params},
        {"version 2 in the body", begin + params_done + fcgi::record(fcgi::stdin_stream, 1, "n=", 0, 2)},
        {"a name longer than its stream", begin +
                                              fcgi::record(fcgi::params, 1,
                                                           std::string("\x0a\x01"
                                                                       "abc",
                                                                       5)) +
                                              params_end},
        {"a value longer than its stream",
         begin + fcgi::record(fcgi::params, 1, fcgi::pair("REQUEST_METHOD", "POST").substr(0, 18)) +
             params_end},
        {"a pair that could never fit in 1 MiB", begin + fcgi::record(fcgi::params, 1,
                                                                      std::string("\x01\x80\x10\x00\x00"
                                                                                  "N",
                                                                                  6))},
        {"a four-byte length cut short",
         begin + fcgi::record(fcgi::params, 1, std::string("\x80\x00", 2)) + params_end},
        {"a four-byte length cut after 3 bytes",
         begin + fcgi::record(fcgi::params, 1, std::string("\x80\x00\x01", 3)) + params_end},
        {"a four-byte length past the stream", begin +
                                                   fcgi::record(fcgi::params, 1,
                                                                std::string("\x80\x00\x01\x00\x01"
                                                                            "ab",
                                                                            7)) +
                                                   params_end},
        {"get-values lengths past the record", fcgi::record(fcgi::get_values, 0,
                                                            std::string("\x20\x00"
                                                                        "FCGI",
                                                                        6))},
        {"a short begin-request body",
         fcgi::record(fcgi::begin_request, 1, std::string("\0\1\1\0\0\0\0", 7))},
        {"a short begin-request body while the body comes",
         begin + params_done + fcgi::record(fcgi::stdin_stream, 1, "n=a") +
             fcgi::record(fcgi::begin_request, 2, std::string("\0\1\1\0\0\0\0", 7))},
        {"the body before the parameters end",
         begin + fcgi::record(fcgi::params, 1, params) + fcgi::record(fcgi::stdin_stream, 1, sound_body)},
        {"parameters over 1 MiB", begin + over_limit + fcgi::record(fcgi::params, 1, {})},
        {"a header cut short", begin + params_done + fcgi::record(fcgi::stdin_stream, 1, "n=ab").substr(0, 5),
         true},
        {"a record cut short",
         begin + params_done + fcgi::record(fcgi::stdin_stream, 1, "n=ab").substr(0, 10), true},
        {"padding cut short",
         begin + params_done + fcgi::record(fcgi::stdin_stream, 1, sound_body + "\n", 200).substr(0, 150),
         true},
    };
    for (const row& r : rows) {
        fcgi::connection c = connect();
        ASSERT_TRUE(fcgi::send(c, r.sent)) << r.described;
        if (r.then_shut) {
            ::shutdown(c.fd, SHUT_WR);
        }
        EXPECT_TRUE(fcgi::closes(c, 5s)) << r.described << ": the connection stayed open";
        // Nothing is answered, a malformed FCGI_GET_VALUES included.
        EXPECT_TRUE(c.records.empty()) << r.described << ": " << describe_records(c.records);
        fcgi::disconnect(c);
        expect_serves_a_new_connection(r.described);
    }
}

TEST_F(FastCgi, APeerThatGoesAwayEndsOnlyItsConnection) {
    const std::string posted = repeated("%3C", large_count);
    const std::string large = fcgi::request_bytes(post("n=&e=&h=&t=&m=" + posted));
    const std::string sound = fcgi::request_bytes(post(sound_body));
    struct row {
        std::string described;
        std::string sent;
    };
    const row rows[] = {
        {"in the middle of the parameters", sound.substr(0, 30)},
        {"in the middle of the body", sound.substr(0, sound.size() - 30)},
        {"before the response is read", large},
        {"before the body's end", large.substr(0, large.size() - 8)},
    };
    for (const listener_kind kind : both_listeners) {
        restart(kind);
        for (const row& r : rows) {
            fcgi::connection c = connect();
            ASSERT_TRUE(fcgi::send(c, r.sent)) << r.described;
            fcgi::disconnect(c);
            expect_serves_a_new_connection(r.described + " over " + describe(kind));
        }
    }
}

TEST_F(FastCgi, ClosesAConnectionSilentForAMinute) {
    // The one slow test: the limit is 60 seconds. A connection that stops
    // within a request, one that never sends anything and one that stops
    // within a record are each closed after the limit, not before; a kept
    // connection idle between requests stays. Connections that come behind
    // them are served at once all the same.
    fcgi::connection mid_request = connect();
    ASSERT_TRUE(fcgi::send(mid_request, request_head(sound_body, 40)));
    fcgi::connection silent = connect();
    fcgi::connection mid_record = connect();
    ASSERT_TRUE(fcgi::send(mid_record, fcgi::begin(1, fcgi::keep_conn).substr(0, 1)));
    fcgi::connection kept = connect();
    EXPECT_EQ(fcgi::exchange(kept, post(sound_body)).out, sound_page);
    const auto start = std::chrono::steady_clock::now();
    fcgi::connection behind = connect();
    EXPECT_EQ(fcgi::exchange(behind, post(sound_body)).out, sound_page);
    EXPECT_FALSE(fcgi::closes(mid_request, 50s)) << "closed well before the limit";
    EXPECT_FALSE(fcgi::closes(silent, 1ms)) << "closed well before the limit";
    EXPECT_FALSE(fcgi::closes(mid_record, 1ms)) << "closed well before the limit";
    EXPECT_TRUE(fcgi::closes(mid_request, 15s)) << "a connection silent mid-request stayed open";
    EXPECT_TRUE(fcgi::closes(silent, 5s)) << "a silent new connection stayed open";
    EXPECT_TRUE(fcgi::closes(mid_record, 5s)) << "a connection silent mid-record stayed open";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 59s);
    EXPECT_FALSE(fcgi::has_end_request(mid_request.records, 1));
    EXPECT_FALSE(fcgi::closes(kept, 1ms)) << "a kept connection idle for a minute was closed";
    kept.records.clear();
    EXPECT_EQ(fcgi::exchange(kept, post(sound_body)).out, sound_page);
    for (fcgi::connection* c : {&mid_request, &silent, &mid_record, &kept, &behind}) {
        fcgi::disconnect(*c);
    }
}

TEST_F(FastCgi, GivesUpAPageWhosePeerIsSilentForAMinute) {
    // A page larger than the queue waits for its peer; one that takes
    // nothing for the silence limit is given up and closed, and the
    // responder goes on to serve the next connection.
    fcgi::connection stalled = connect();
    ASSERT_TRUE(
        fcgi::send(stalled, fcgi::request_bytes(post("n=&e=&h=&t=&m=" + repeated("%3C", 10 * large_count)))));
    ASSERT_TRUE(settles(server_.pid));
    const auto start = std::chrono::steady_clock::now();
    // Read nothing until the responder has closed its end.
    const int descriptors = open_descriptors(server_.pid);
    while (open_descriptors(server_.pid) >= descriptors && std::chrono::steady_clock::now() - start < 120s) {
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50s) << "given up well before the limit";
    EXPECT_TRUE(fcgi::closes(stalled)) << "the page's connection stayed open";
    EXPECT_FALSE(fcgi::has_end_request(stalled.records, 1));
    fcgi::disconnect(stalled);
    expect_serves_a_new_connection("a page given up");
}

TEST_F(FastCgi, TakesParametersUpTo1MiB) {
    // Pairs of every length encoding, the request's own two among them, up
    // to exactly 1 MiB in all.
    constexpr std::size_t limit = std::size_t{1} << 20;
    std::string params = fcgi::pair("HTTP_SHORT", "s") +
                         fcgi::pair(std::string(300, 'N'), std::string(300, 'v')) +
                         fcgi::encode_pairs(post_params(sound_body.size()));
    fcgi::connection c = connect();
    std::string sent = fcgi::begin(1, fcgi::keep_conn);
    sent += fcgi::record(fcgi::params, 1, params);
    std::size_t total = params.size();
    while (total < limit) {
        const std::size_t room = std::min<std::size_t>(limit - total, 60000);
        // A pair of 1 + 4 + 1 + value bytes; the last one fills the MiB exactly.
        const std::size_t value = room < 140 ? room - 3 : room - 6;
        const std::string p = fcgi::pair("F", std::string(value, 'f'));
        ASSERT_LE(p.size(), room);
        sent += fcgi::record(fcgi::params, 1, p);
        total += p.size();
    }
    ASSERT_EQ(total, limit);
    sent += fcgi::record(fcgi::params, 1, {}) + fcgi::stream(fcgi::stdin_stream, 1, sound_body);
    ASSERT_TRUE(fcgi::send(c, sent));
    ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }));
    EXPECT_EQ(fcgi::answer_of(c.records, 1).out, sound_page);
    fcgi::disconnect(c);
}

TEST_F(FastCgi, FinishesTheRequestInProgressOnATerminationSignal) {
    for (const listener_kind kind : both_listeners) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            const std::string described = std::string(strsignal(signal)) + " over " + describe(kind);
            if (server_.pid > 0) {
                (void)stop_responder(server_, SIGKILL);
            }
            server_ = start_responder(QUILLNOTE_PROGRAM, dir_, {}, false, kind);
            fcgi::connection c = connect();
            // Once the management record is answered, the request is under way.
            ASSERT_TRUE(fcgi::send(c, request_head(sound_body, 40) + fcgi::record(fcgi::get_values, 0, {})));
            ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return !records.empty(); }));
            // A kept connection idle at the time is closed.
            fcgi::connection idle = connect();
            EXPECT_EQ(fcgi::exchange(idle, post(sound_body)).out, sound_page);
            ASSERT_EQ(::kill(server_.pid, signal), 0);
            EXPECT_TRUE(fcgi::closes(idle, 5s)) << described << ": an idle connection stayed open";
            EXPECT_TRUE(responder_alive(server_)) << described << ": the request in progress was cut short";
            // The next request, already sent behind it, is not served.
            ASSERT_TRUE(fcgi::send(c, fcgi::stream(fcgi::stdin_stream, 1, sound_body.substr(40)) +
                                          fcgi::request_bytes(post(sound_body, 2))));
            EXPECT_TRUE(
                fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }));
            EXPECT_EQ(fcgi::answer_of(c.records, 1).out, sound_page) << described;
            EXPECT_TRUE(fcgi::closes(c, 5s)) << described;
            EXPECT_FALSE(fcgi::has_end_request(c.records, 2)) << described << ": a later request was served";
            const responder_end end = stop_responder(server_, 0, 5s);
            EXPECT_TRUE(end.finished) << described << ": the responder went on";
            EXPECT_EQ(end.exit_status, 0) << described;
            EXPECT_EQ(end.out + end.err, "");
            fcgi::disconnect(c);
            fcgi::disconnect(idle);
        }
    }
    // Idle between requests, it ends at once.
    server_ = start_responder(QUILLNOTE_PROGRAM, dir_);
    fcgi::connection c = connect();
    EXPECT_EQ(fcgi::exchange(c, post(sound_body)).out, sound_page);
    const responder_end end = stop_responder(server_, SIGTERM, 5s);
    EXPECT_TRUE(end.finished);
    EXPECT_EQ(end.exit_status, 0);
    fcgi::disconnect(c);
}

// A pool's processes hand the listener over to their successors by
// stopping: a connection one of them has accepted reaches no successor, so
// its first request is served though it comes after the stop.
TEST_F(FastCgi, ServesTheFirstRequestOfAConnectionAcceptedBeforeAStop) {
    for (const listener_kind kind : both_listeners) {
        restart(kind);
        fcgi::connection c = connect();
        // A management record answered: accepted, with no request yet.
        ASSERT_TRUE(fcgi::send(c, fcgi::record(fcgi::get_values, 0, {})));
        ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return !records.empty(); }));
        ASSERT_EQ(::kill(server_.pid, SIGTERM), 0);
        // Past the stop, which the responder takes as soon as it waits.
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(fcgi::send(c, fcgi::request_bytes(post(sound_body))));
        EXPECT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }))
            << describe(kind) << ": the connection's first request was not served";
        EXPECT_EQ(fcgi::answer_of(c.records, 1).out, sound_page) << describe(kind);
        EXPECT_TRUE(fcgi::closes(c, 5s)) << describe(kind);
        const responder_end end = stop_responder(server_, 0, 5s);
        EXPECT_TRUE(end.finished) << describe(kind) << ": the responder went on";
        EXPECT_EQ(end.exit_status, 0) << describe(kind);
        fcgi::disconnect(c);
    }
}

TEST_F(FastCgi, SendsTheWholeResponseAfterAStop) {
    // A request, the stop, then a request behind it that is not served: the
    // page must arrive whole, not cut off by a reset when the connection
    // closes with that request unread. A page larger than the sockets'
    // buffers, and one that fits in them, so that the responder is done with
    // it before the peer reads anything.
    for (const int count : {large_count, 6000}) {
        const std::string body = "n=&e=&h=&t=&m=" + repeated("%3C", count);
        const std::string page =
            model_confirmation_page(site_template, {"", "", "http://", "", repeated("&lt;", count)});
        for (const listener_kind kind : both_listeners) {
            const std::string described = std::to_string(page.size()) + " bytes over " + describe(kind);
            restart(kind);
            fcgi::connection c = connect();
            ASSERT_TRUE(fcgi::send(c, request_head(body, 40) + fcgi::record(fcgi::get_values, 0, {})));
            ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return !records.empty(); }));
            ASSERT_EQ(::kill(server_.pid, SIGTERM), 0);
            ASSERT_TRUE(fcgi::send(c, fcgi::stream(fcgi::stdin_stream, 1, body.substr(40))));
            // The next request comes once the responder may be done with the
            // connection, and the peer reads late.
            std::this_thread::sleep_for(100ms);
            (void)fcgi::send(c, fcgi::request_bytes(post(sound_body, 2)));
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(
                fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }))
                << described << ": " << fcgi::answer_of(c.records, 1).out.size() << " bytes came";
            EXPECT_TRUE(fcgi::answer_of(c.records, 1).out == page) << described;
            EXPECT_TRUE(fcgi::closes(c, 5s)) << described;
            EXPECT_FALSE(fcgi::has_end_request(c.records, 2)) << described << ": a later request was served";
            const responder_end end = stop_responder(server_, 0, 5s);
            EXPECT_EQ(end.exit_status, 0) << described;
            fcgi::disconnect(c);
        }
    }
}

TEST_F(FastCgi, IgnoresTheUserSignals) {
    for (const int signal : {SIGUSR1, SIGUSR2}) {
        fcgi::connection c = connect();
        ASSERT_TRUE(fcgi::send(c, request_head(sound_body, 40) + fcgi::record(fcgi::get_values, 0, {})));
        ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return !records.empty(); }));
        ASSERT_EQ(::kill(server_.pid, signal), 0);
        ASSERT_TRUE(fcgi::send(c, fcgi::stream(fcgi::stdin_stream, 1, sound_body.substr(40))));
        EXPECT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }))
            << strsignal(signal);
        EXPECT_EQ(fcgi::answer_of(c.records, 1).out, sound_page) << strsignal(signal);
        c.records.clear();
        EXPECT_EQ(fcgi::exchange(c, post(sound_body, 2)).out, sound_page) << strsignal(signal);
        fcgi::disconnect(c);
    }
}

TEST_F(FastCgi, FiftyRequestsOnOneConnectionShareNothing) {
    fs::create_directory(dir_ / "other");
    write_file(dir_ / "other" / "confirm.html", "other template\n");
    fcgi::connection c = connect();
    std::string template_text(site_template);  // as the program reads it
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(i);
        if (i == 17 || i == 33) {
            // The operator edits the template between two requests.
            write_file(dir_ / "confirm.html", "edit " + n + "\n<p>\r\n");
            template_text = "edit " + n + "\n<p>\n";
        }
        if (i == 40) {
            write_file(dir_ / "guestbook.cfg", "other/\n");
            template_text = "other template\n";
        }
        // Long values now and then, so that whatever a request leaves behind
        // would show in the shorter ones after it.
        const std::string message = i % 9 == 0 ? std::string(70000 + i, 'm') : "msg" + n;
        const std::string body = "n=N" + n + "&e=e" + n + "%40x&h=h" + n + "&t=T" + n + "&m=" + message;
        fcgi::request r = post(body, static_cast<std::uint16_t>(i % 3 == 0 ? 65535 - i : i + 1));
        if (i % 5 == 1) {
            // A body longer than its length, and one with more after its line end.
            r.body = body + "&LEAK=" + n + "\nname=LEAK";
            r.params = post_params(body.size());
        } else if (i % 5 == 2) {
            r.body = body + "\nname=LEAK" + n;
            r.params = post_params(r.body.size());
        }
        r.cuts = fcgi::cuts_every(static_cast<std::size_t>(i % 7) * 3 + 1, r.body.size());
        std::string page = model_confirmation_page(
            template_text, model_shown({"N" + n, "e" + n + "@x", "h" + n, "T" + n, message}));
        if (i % 10 == 4) {
            r.params = {{"REQUEST_METHOD", "GET"}};
            page = model_error_page(failure::method_not_post);
        } else if (i % 10 == 8) {
            r.params = {{"REQUEST_METHOD", "POST"}};
            page = model_error_page(failure::length_missing);
        } else if (i == 45) {
            fs::remove(dir_ / "other" / "confirm.html");
            page = model_error_page(failure::template_unopened);
        }
        c.records.clear();
        const fcgi::answer a = fcgi::exchange(c, r);
        EXPECT_TRUE(a.ended) << "request " << i;
        EXPECT_EQ(a.out.size(), page.size()) << "request " << i;
        EXPECT_TRUE(a.out == page) << "request " << i;
        EXPECT_EQ(a.out.find("LEAK"), std::string::npos) << "request " << i;
        EXPECT_EQ(a.app_status, page.find("\r\nStatus:") == std::string::npos ? 0u : 255u) << "request " << i;
        if (i == 45) {
            write_file(dir_ / "other" / "confirm.html", template_text);
        }
    }
    EXPECT_FALSE(fcgi::closes(c, 0ms));
    fcgi::disconnect(c);
}

TEST_F(FastCgi, KeepsDescriptorsAndMemoryFlatOverALongRun) {
    // 100,000 requests on 32 connections at once, each connection opened anew
    // after 100 requests: sound ones and failures, now and then a body of
    // 1 MiB, a template gone or a directory. Descriptors and resident memory
    // are taken once the process has settled and again at the end.
    constexpr int width = 32;
    constexpr int rounds = 100000 / width;
    constexpr int settled = 2000 / width;
    const std::string large = "n=big&e=&h=&t=&m=" + std::string((1 << 20) - 17, 'b');
    const std::string large_page =
        model_confirmation_page(site_template, {"big", "", "http://", "", std::string((1 << 20) - 17, 'b')});
    int descriptors_settled = 0;
    long resident_settled = 0;
    std::vector<fcgi::connection> connections(width);
    for (int round = 0; round < rounds; ++round) {
        const bool template_away = round % 50 == 20;
        const bool template_a_directory = round % 50 == 35;
        if (template_away) {
            fs::rename(dir_ / "confirm.html", dir_ / "away.html");
        } else if (template_a_directory) {
            fs::rename(dir_ / "confirm.html", dir_ / "away.html");
            fs::create_directory(dir_ / "confirm.html");
        }
        std::vector<std::string> expected(width);
        for (int k = 0; k < width; ++k) {
            const int i = round * width + k;
            fcgi::connection& c = connections[static_cast<std::size_t>(k)];
            if (round % 100 == 0) {
                fcgi::disconnect(c);
                c = connect();
            }
            fcgi::request r = post(sound_body);
            expected[static_cast<std::size_t>(k)] = sound_page;
            if (template_away || template_a_directory) {
                expected[static_cast<std::size_t>(k)] = model_error_page(failure::template_unopened);
            } else if (k == 0 && round % 16 == 7) {
                // First in its round: the answers are read in the order
                // sent, and a page larger than the sockets hold waits for
                // its reader, as a CGI run would.
                r = post(large);
                expected[static_cast<std::size_t>(k)] = large_page;
            } else if (i % 7 == 3) {
                r.params = {{"REQUEST_METHOD", "PUT"}, {"CONTENT_LENGTH", "5"}};
                expected[static_cast<std::size_t>(k)] = model_error_page(failure::method_not_post);
            }
            c.records.clear();
            ASSERT_TRUE(fcgi::send(c, fcgi::request_bytes(r))) << "request " << i;
        }
        for (int k = 0; k < width; ++k) {
            fcgi::connection& c = connections[static_cast<std::size_t>(k)];
            const bool ended =
                fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); });
            const fcgi::answer a = fcgi::answer_of(c.records, 1);
            if (!ended || a.out != expected[static_cast<std::size_t>(k)]) {
                FAIL() << "request " << round * width + k << " answered wrongly: " << a.out.size()
                       << " bytes";
            }
        }
        if (template_a_directory) {
            fs::remove(dir_ / "confirm.html");
        }
        if (template_away || template_a_directory) {
            fs::rename(dir_ / "away.html", dir_ / "confirm.html");
        }
        if (round == settled) {
            // All answered, so the connections open now are those open at the end.
            descriptors_settled = open_descriptors(server_.pid);
            resident_settled = resident_kib(server_.pid);
        }
    }
    EXPECT_EQ(open_descriptors(server_.pid), descriptors_settled);
#if defined(__SANITIZE_ADDRESS__)
    (void)resident_settled;  // the sanitizer's quarantine keeps freed memory for a while
#else
    EXPECT_LE(resident_kib(server_.pid), resident_settled + 256) << "resident memory grew, in KiB";
#endif
    for (fcgi::connection& c : connections) {
        fcgi::disconnect(c);
    }
}

TEST_F(FastCgi, TakesTheParametersAsOneStream) {
    // A pair may run on across records anywhere, inside its lengths too; a
    // value over 65,535 bytes can only come so.
    fcgi::pairs params = {{"HTTP_X_LONG", std::string(100000, 'v')},
                          {std::string(300, 'N'), std::string(200, 'w')},
                          {"REQUEST_METHOD", "POST"},
                          {"CONTENT_LENGTH", std::to_string(sound_body.size())}};
    const std::string encoded = fcgi::encode_pairs(params);
    struct row {
        std::string described;
        std::vector<std::size_t> cuts;
        unsigned char padding = 0;
    };
    const row rows[] = {
        {"records as full as they go", {}},
        {"one-byte records", fcgi::cuts_every(1, encoded.size())},
        {"records of 7 bytes", fcgi::cuts_every(7, encoded.size())},
        {"cuts after 1, 2 and 3 bytes of a four-byte length", {2, 3, 4, 5}},
        {"records of the largest size, with the most padding", {}, 255},
    };
    fcgi::connection c = connect();
    for (const row& r : rows) {
        c.records.clear();
        ASSERT_TRUE(fcgi::send(c, fcgi::begin(1, fcgi::keep_conn) +
                                      fcgi::stream(fcgi::params, 1, encoded, r.cuts, true, r.padding) +
                                      fcgi::stream(fcgi::stdin_stream, 1, sound_body)))
            << r.described;
        ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }))
            << r.described;
        EXPECT_EQ(fcgi::answer_of(c.records, 1).out, sound_page) << r.described;
    }
    fcgi::disconnect(c);
}

TEST_F(FastCgi, TakesRecordsOfTheLargestSize) {
    // 65,535 bytes of content and 255 of padding, in the parameters and in
    // the body alike.
    const std::string name(200000, 'x');
    const std::string body = "n=" + name;
    fcgi::pairs params = post_params(body.size());
    params.emplace_back("HTTP_X_FILL", std::string(70000, 'f'));
    fcgi::connection c = connect();
    ASSERT_TRUE(fcgi::send(c, fcgi::begin(1, fcgi::keep_conn) +
                                  fcgi::stream(fcgi::params, 1, fcgi::encode_pairs(params), {}, true, 255) +
                                  fcgi::stream(fcgi::stdin_stream, 1, body, {}, true, 255)));
    ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }));
    EXPECT_TRUE(fcgi::answer_of(c.records, 1).out ==
                model_confirmation_page(site_template, {name, "", "http://", "", ""}));
    c.records.clear();
    EXPECT_EQ(fcgi::exchange(c, post(sound_body, 2)).out, sound_page);
    fcgi::disconnect(c);
}

TEST_F(FastCgi, WaitsForAWholeRecordAfterACarriageReturnAtTheLength) {
    // The CR is the last character the length allows; its LF comes in a
    // record whose header arrives in two parts. The first part is no record.
    const std::string body = "n=a\r\nxx";
    const std::string next = fcgi::record(fcgi::stdin_stream, 1, body.substr(4));
    fcgi::connection c = connect();
    ASSERT_TRUE(fcgi::send(c, fcgi::begin(1, fcgi::keep_conn) +
                                  fcgi::stream(fcgi::params, 1, fcgi::encode_pairs(post_params(4))) +
                                  fcgi::record(fcgi::stdin_stream, 1, body.substr(0, 4)) +
                                  next.substr(0, 5)));
    EXPECT_FALSE(fcgi::receive_until(
        c, [](const auto& records) { return !records.empty(); }, 100ms))
        << "answered before the body's end";
    ASSERT_TRUE(fcgi::send(c, next.substr(5) + fcgi::record(fcgi::stdin_stream, 1, {})));
    ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }));
    EXPECT_EQ(fcgi::answer_of(c.records, 1).out,
              model_confirmation_page(site_template, {"a", "", "http://", "", ""}));
    fcgi::disconnect(c);
}

TEST_F(FastCgi, TakesInTheNextRequestWhileAPeerHasNotReadTheAnswer) {
    // A single-threaded peer sends a request whose page is larger than the
    // socket's buffers, then a second one with a body of 1 MiB, and reads
    // only once all is sent: the responder must go on taking input.
    const std::string posted = repeated("%3C", 30000);
    const std::string page =
        model_confirmation_page(site_template, {"", "", "http://", "", repeated("&lt;", 30000)});
    for (const listener_kind kind : both_listeners) {
        restart(kind);
        fcgi::connection c = connect();
        ASSERT_TRUE(fcgi::send(c, fcgi::request_bytes(post("n=&e=&h=&t=&m=" + posted)) +
                                      fcgi::request_bytes(post("n=" + std::string(1 << 20, 'y'), 2))))
            << describe(kind) << ": the responder stopped taking input";
        ASSERT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 2); }))
            << describe(kind);
        EXPECT_TRUE(fcgi::answer_of(c.records, 1).out == page) << describe(kind);
        EXPECT_TRUE(
            fcgi::answer_of(c.records, 2).out ==
            model_confirmation_page(site_template, {std::string(1 << 20, 'y'), "", "http://", "", ""}))
            << describe(kind);
        fcgi::disconnect(c);
    }
}

TEST_F(FastCgi, ServesAVisitorAtOnceBesideIdleAndStalledConnections) {
    // 16 connections that send nothing, 16 that sent one byte, 16 stalled in
    // the middle of a body: a visitor is served while they all stay open.
    std::vector<fcgi::connection> held;
    for (int i = 0; i < 48; ++i) {
        held.push_back(connect());
        if (i >= 32) {
            ASSERT_TRUE(fcgi::send(held.back(), request_head(sound_body, 40)));
        } else if (i >= 16) {
            ASSERT_TRUE(fcgi::send(held.back(), fcgi::begin(1, fcgi::keep_conn).substr(0, 1)));
        }
    }
    fcgi::connection visitor = connect();
    const fcgi::answer a = fcgi::exchange(visitor, post(sound_body));
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.out, sound_page);
    for (fcgi::connection& c : held) {
        EXPECT_FALSE(fcgi::closes(c, 0ms)) << "a held connection was closed";
        fcgi::disconnect(c);
    }
    fcgi::disconnect(visitor);
}

TEST_F(FastCgi, HoldsUpTo64ConnectionsAndTakesTheNextWhenOneCloses) {
    std::vector<fcgi::connection> kept;
    for (int i = 0; i < 64; ++i) {
        kept.push_back(connect());
        ASSERT_EQ(fcgi::exchange(kept.back(), post(sound_body)).out, sound_page) << "connection " << i;
    }
    fcgi::connection next = connect();
    ASSERT_TRUE(fcgi::send(next, fcgi::request_bytes(post(sound_body))));
    EXPECT_FALSE(fcgi::receive_until(
        next, [](const auto& records) { return answered_whole(records, 1); }, 300ms))
        << "a 65th connection was served";
    // With no room for it, the connection that waits must not wake the
    // responder over and over.
    EXPECT_LT(processor_share(server_.pid, 2s), 0.25) << "share of a processor used while full";
    for (fcgi::connection& c : kept) {
        EXPECT_FALSE(fcgi::closes(c, 0ms)) << "a kept connection was closed to make room";
    }
    fcgi::disconnect(kept.front());
    EXPECT_TRUE(fcgi::receive_until(next, [](const auto& records) { return answered_whole(records, 1); }));
    EXPECT_EQ(fcgi::answer_of(next.records, 1).out, sound_page);
    for (fcgi::connection& c : kept) {
        fcgi::disconnect(c);
    }
    fcgi::disconnect(next);
}

// Whether the process is waiting for something: state S in /proc.
bool is_asleep(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t name_end = text.rfind(") ");
    return name_end != std::string::npos && text.compare(name_end + 2, 1, "S") == 0;
}

// Processes that share a listener as a pool: each connection wakes the one
// process that takes it, not every idle one, or a lone visitor would cost
// the whole pool a wake-up.
TEST_F(FastCgi, APoolSharingTheListenerWakesOneProcessForEachConnection) {
    constexpr int processes = 4;
    constexpr int connections = 40;
    std::vector<responder> pool = start_responder_pool(QUILLNOTE_PROGRAM, dir_, processes);
    const auto waits_of_pool = [&pool] {
        long total = 0;
        for (const responder& r : pool) {
            total += times_waited(r.pid);
        }
        return total;
    };
    // Started, each process has nothing to do but wait for a connection.
    while (!std::all_of(pool.begin(), pool.end(), [](const responder& r) { return is_asleep(r.pid); })) {
        std::this_thread::sleep_for(10ms);
    }
    const long before = waits_of_pool();
    // The whole request in one write, so that the process that takes the
    // connection wakes for it and for its records: two for each.
    bool answered = true;
    for (int i = 0; i < connections && answered; ++i) {
        fcgi::connection c = fcgi::connect_to(pool.front().address);
        answered = fcgi::send(c, fcgi::request_bytes(post(sound_body))) &&
                   fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); });
        EXPECT_TRUE(answered) << "connection " << i;
        EXPECT_EQ(fcgi::answer_of(c.records, 1).out, sound_page) << "connection " << i;
        fcgi::disconnect(c);
    }
    const long waits = waits_of_pool() - before;
    // With room for a few more; a pool that all wakes adds one for every
    // other process.
    EXPECT_LT(waits, 3 * connections) << waits << " wake-ups for " << connections << " connections";
    for (responder& r : pool) {
        const responder_end end = stop_responder(r, SIGTERM);
        EXPECT_EQ(end.exit_status, 0) << "a pool process's exit status";
        EXPECT_EQ(end.out + end.err, "");
    }
}

// The system call a process is blocked in, from /proc; -1 when it runs.
long blocking_call(pid_t pid) {
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return call >> number ? number : -1;
}

// A request that waits (here for a template that is a FIFO whose writer
// sends nothing yet) holds its process; a connection that came at the same moment must be
// left for a sibling that is free, not queued behind it.
TEST_F(FastCgi, APoolLeavesTheNextConnectionToAFreeProcess) {
    std::vector<responder> pool = start_responder_pool(QUILLNOTE_PROGRAM, dir_, 2);
    while (!std::all_of(pool.begin(), pool.end(), [](const responder& r) { return is_asleep(r.pid); })) {
        std::this_thread::sleep_for(10ms);
    }
    fs::create_directory(dir_ / "slow");
    const fs::path fifo = dir_ / "slow" / "confirm.html";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Held open for writing (and reading, so that the open does not wait):
    // the request's read of the template waits for bytes.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    write_file(dir_ / "guestbook.cfg", "slow/\n");
    // Both connections wait in the listener's queue before either process
    // runs, as a burst finds them.
    for (const responder& r : pool) {
        ::kill(r.pid, SIGSTOP);
    }
    fcgi::connection slow = fcgi::connect_to(pool.front().address);
    fcgi::connection next = fcgi::connect_to(pool.front().address);
    ASSERT_TRUE(fcgi::send(slow, fcgi::request_bytes(post(sound_body))));
    ASSERT_TRUE(fcgi::send(next, fcgi::record(fcgi::get_values, 0, fcgi::pair("FCGI_MAX_CONNS", ""))));
    ::kill(pool[0].pid, SIGCONT);
    // Only a fault here, or a /proc that hides the call, takes a minute.
    const auto given_up = std::chrono::steady_clock::now() + 60s;
    while (blocking_call(pool[0].pid) != SYS_read && std::chrono::steady_clock::now() < given_up) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(blocking_call(pool[0].pid), SYS_read) << "the first request never waited for its template";
    ::kill(pool[1].pid, SIGCONT);
    EXPECT_TRUE(fcgi::receive_until(next, [](const auto& records) {
        return !records.empty() && records.back().type == fcgi::get_values_result;
    })) << "the second connection waited behind the first one's request";

    write_file(dir_ / "guestbook.cfg", "./\n");
    EXPECT_EQ(::write(writer, site_template.data(), site_template.size()),
              static_cast<ssize_t>(site_template.size()));
    ::close(writer);
    EXPECT_TRUE(fcgi::receive_until(slow, [](const auto& records) { return answered_whole(records, 1); }));
    EXPECT_EQ(fcgi::answer_of(slow.records, 1).out, sound_page);
    fcgi::disconnect(slow);
    fcgi::disconnect(next);
    for (responder& r : pool) {
        const responder_end end = stop_responder(r, SIGTERM);
        EXPECT_EQ(end.exit_status, 0) << "a pool process's exit status";
    }
}

// A stop that comes while a request runs (here one that waits for a template
// that is a FIFO) waits until the loop waits again, and is taken then though
// a connection is ready at that moment: the request is finished, the
// connection that came behind it is not served, and the responder ends.
TEST_F(FastCgi, TakesAStopThatCameDuringARequestBeforeTheNextConnection) {
    fs::create_directory(dir_ / "slow");
    const fs::path fifo = dir_ / "slow" / "confirm.html";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    write_file(dir_ / "guestbook.cfg", "slow/\n");
    fcgi::connection c = connect();
    ASSERT_TRUE(fcgi::send(c, fcgi::request_bytes(post(sound_body))));
    // Only a responder gone wrong, or a /proc that hides the call, takes a minute.
    const auto given_up = std::chrono::steady_clock::now() + 60s;
    while (blocking_call(server_.pid) != SYS_read && std::chrono::steady_clock::now() < given_up) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(blocking_call(server_.pid), SYS_read) << "the request never waited for its template";
    ASSERT_EQ(::kill(server_.pid, SIGTERM), 0);
    fcgi::connection next = connect();
    ASSERT_TRUE(fcgi::send(next, fcgi::request_bytes(post(sound_body))));
    write_file(dir_ / "guestbook.cfg", "./\n");  // were it served, it would not wait
    EXPECT_EQ(::write(writer, site_template.data(), site_template.size()),
              static_cast<ssize_t>(site_template.size()));
    ::close(writer);
    EXPECT_TRUE(fcgi::receive_until(c, [](const auto& records) { return answered_whole(records, 1); }));
    EXPECT_EQ(fcgi::answer_of(c.records, 1).out, sound_page);
    EXPECT_TRUE(fcgi::closes(c)) << "the connection stayed open after the stop";
    EXPECT_FALSE(fcgi::receive_until(next, [](const auto& records) { return answered_whole(records, 1); }))
        << "a connection that came after the stop was served";
    const responder_end end = stop_responder(server_, 0);
    EXPECT_TRUE(end.finished) << "the responder went on after the stop";
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(end.out + end.err, "");
    fcgi::disconnect(c);
    fcgi::disconnect(next);
}

TEST_F(FastCgi, AnswersCgiFcgiAsTheCgiRunDoes) {
    const std::string client = find_program("cgi-fcgi");
    const std::string env = find_program("env");
    if (client.empty() || env.empty()) {
        GTEST_SKIP() << "cgi-fcgi (Debian package libfcgi-bin) is not installed";
    }
    const request requests[] = {
        {.body = sound_body},
        {.environment = {"REQUEST_METHOD=GET", "CONTENT_LENGTH=auto"}, .body = sound_body},
        // 18 KB of headers: the client cuts its parameters into records of
        // 8 KB, whatever a pair's bounds.
        {.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=auto",
                         "HTTP_COOKIE=" + std::string(9000, 'c'),
                         "HTTP_X_FORWARDED=" + std::string(6000, 'f'),
                         "HTTP_USER_AGENT=" + std::string(3000, 'u')},
         .body = sound_body},
    };
    for (const request& r : requests) {
        const response cgi = run_program(QUILLNOTE_PROGRAM, dir_, r);
        // The client passes its whole environment on as parameters: it sees
        // the request's two variables only.
        request through = r;
        through.environment = {};
        through.arguments = {"-i"};
        for (const auto& [name, value] : parameters_of(r)) {
            through.arguments.push_back(name + "=" + value);
        }
        through.arguments.insert(through.arguments.end(),
                                 {client, "-bind", "-connect", fcgi::describe(server_.address)});
        const response answer = run_program(env, dir_, through);
        EXPECT_TRUE(answer.finished);
        EXPECT_EQ(answer.err, "");
        EXPECT_EQ(answer.out, cgi.out);
        EXPECT_EQ(answer.exit_status, cgi.exit_status);
    }
}

}  // namespace
