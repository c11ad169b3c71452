// Fuzz target: one whole FastCGI connection. The input is every byte a web
// server sends on it (records, parameters, bodies); it is written at once and
// the sending side shut, while the program's responder (serve_fastcgi, in a
// thread of its own on a listening socket for the life of the process)
// serves it in a scratch site directory.
//
// A plain model of the protocol reads the same bytes and says what must come
// back: the management answers, in order, and each request's end, in order.
// A request runs once its body has ended. Answered to its end, it must get
// exactly what the CGI path (run_request, in this thread, with the same two
// parameters and the whole body on a pipe) writes, its exit status as
// appStatus, then the empty FCGI_STDOUT; an aborted, refused or cut-off one
// gets nothing but its end, if that. The parameters are one stream: a pair
// may run across records, and the 1 MiB limit is the stream's. Nothing else
// may come: no FCGI_STDERR, no other version, no record after the point where
// the connection must close. The responder must keep no block of the heap
// taken in its thread and no descriptor.

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fastcgi.h"
#include "fastcgi_client.h"
#include "fuzz_support.h"
#include "reading_rules.h"
#include "request.h"
#include "standard_input.h"
#include "text_stream.h"

namespace {

using fcgi::abort_request;
using fcgi::begin_request;
using fcgi::end_request;
using fcgi::get_values;
using fcgi::get_values_result;
using fcgi::params;
using fcgi::stdin_stream;
using fcgi::stdout_stream;
using fcgi::unknown_type;
enum : unsigned char { request_complete = 0, cant_mpx_conn = 1, unknown_role = 3 };

constexpr std::size_t params_limit = std::size_t{1} << 20;

sockaddr_un listener_address{};
socklen_t listener_address_size = 0;
int output_capture = -1;
std::string received;

// ---- the model ------------------------------------------------------------

std::uint16_t u16(const unsigned char* b) {
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

using pair_list = std::vector<std::pair<std::string_view, std::string_view>>;

// The pairs of one record's content; false when a length runs past it.
bool take_pairs(std::string_view data, pair_list& pairs) {
    std::string_view name;
    std::string_view value;
    while (!data.empty()) {
        if (!fcgi::take_pair(data, name, value)) {
            return false;
        }
        pairs.emplace_back(name, value);
    }
    return true;
}

std::string encode_pair(std::string_view name, std::string_view value) {
    std::string out;
    fcgi::append_pair(out, name, value);
    return out;
}

struct request_model {
    std::uint16_t id = 0;
    bool keep = false;
    std::string params;              // the pairs, as sent
    std::size_t params_checked = 0;  // the whole pairs end here
    bool params_done = false;
    std::string body;
};

enum class ending { complete, refused };

struct expected_end {
    ending how = ending::complete;
    std::uint16_t id = 0;
    unsigned char status = request_complete;
    request_model request;  // for a complete request
};

// Takes a piece of the parameter stream; false when the stream passes 1 MiB
// or a pair's lengths say it never could fit.
bool take_params(request_model& r, std::string_view content) {
    if (content.size() > params_limit - r.params.size()) {
        return false;
    }
    r.params += content;
    fcgi::pair_sizes sizes;
    while (fcgi::read_pair_sizes(std::string_view(r.params).substr(r.params_checked), sizes)) {
        const std::uint64_t size = std::uint64_t{sizes.lengths} + sizes.name + sizes.value;
        if (size > params_limit - r.params_checked) {
            return false;
        }
        if (size > r.params.size() - r.params_checked) {
            break;
        }
        r.params_checked += static_cast<std::size_t>(size);
    }
    return true;
}

bool whole_pairs(const request_model& r) {
    return fcgi::well_formed_pairs(r.params);
}

struct connection_model {
    std::vector<std::string> management;  // type, then content, of each answer
    std::vector<expected_end> ends;
    // Whether the connection ends cleanly: at the end of the input between
    // requests, or closed after a request. Otherwise (a malformed record,
    // the input's end within a record or a request) answers still gathered
    // for sending may be dropped with the connection: then what comes must
    // be a beginning of what the model says.
    bool clean = false;
};

connection_model model_connection(std::string_view in) {
    connection_model m;
    std::optional<request_model> active;
    bool malformed = false;
    for (;;) {
        if (in.size() < 8) {
            break;  // the end of the input, or a record cut short
        }
        const fcgi::record_header h = fcgi::read_header(in);
        const std::size_t size = fcgi::record_size(h);
        if (h.version != 1 || in.size() < size) {
            break;
        }
        const unsigned char type = h.type;
        const std::uint16_t id = h.id;
        const std::string_view content = in.substr(8, h.content_size);
        in.remove_prefix(size);

        bool close_after = false;
        if (id == 0) {
            if (type == get_values) {
                pair_list asked;
                if (!take_pairs(content, asked)) {
                    malformed = true;
                    break;
                }
                std::string answer(1, static_cast<char>(get_values_result));
                bool answered[3] = {};
                const std::string_view known[][2] = {
                    {"FCGI_MAX_CONNS", "64"}, {"FCGI_MAX_REQS", "64"}, {"FCGI_MPXS_CONNS", "0"}};
                for (const auto& [name, value] : asked) {
                    for (int i = 0; i < 3; ++i) {
                        if (name == known[i][0] && !answered[i]) {
                            answered[i] = true;
                            answer += encode_pair(known[i][0], known[i][1]);
                        }
                    }
                }
                m.management.push_back(answer);
            } else {
                m.management.push_back(std::string(1, static_cast<char>(unknown_type)) +
                                       static_cast<char>(type) + std::string(7, '\0'));
            }
            continue;
        }
        if (type == begin_request) {
            if (content.size() < 8) {
                malformed = true;
                break;
            }
            const auto* b = reinterpret_cast<const unsigned char*>(content.data());
            if (active) {
                m.ends.push_back({ending::refused, id, cant_mpx_conn, {}});
            } else if (u16(b) == 1) {
                active = request_model{};
                active->id = id;
                active->keep = (b[2] & 1) != 0;
            } else {
                m.ends.push_back({ending::refused, id, unknown_role, {}});
                close_after = (b[2] & 1) == 0;
            }
        } else if (!active || id != active->id) {
            continue;
        } else if (!active->params_done) {
            if (type == abort_request) {
                m.ends.push_back({ending::refused, id, request_complete, {}});
                close_after = !active->keep;
                active.reset();
            } else if (type == params) {
                if (content.empty() ? !whole_pairs(*active) : !take_params(*active, content)) {
                    malformed = true;
                    break;
                }
                active->params_done = content.empty();
            } else if (type == stdin_stream) {
                malformed = true;
                break;
            }
        } else if (type == abort_request || (type == stdin_stream && content.empty())) {
            m.ends.push_back(
                {type == abort_request ? ending::refused : ending::complete, id, request_complete, *active});
            close_after = !active->keep;
            active.reset();
        } else if (type == stdin_stream) {
            active->body += content;
        }
        if (close_after) {
            m.clean = true;
            return m;
        }
    }
    m.clean = !malformed && in.empty() && !active;
    return m;
}

// ---- the CGI path ---------------------------------------------------------

struct cgi_answer {
    std::string out;
    unsigned app_status = 0;
};

// The first value of `wanted` among the request's pairs, to its first NUL.
std::optional<std::string> parameter(const request_model& r, std::string_view wanted) {
    pair_list pairs;
    FUZZ_CHECK(take_pairs(r.params, pairs));
    for (const auto& [name, value] : pairs) {
        if (name == wanted) {
            return std::string(value.substr(0, value.find('\0')));
        }
    }
    return std::nullopt;
}

cgi_answer run_as_cgi(const request_model& r, std::string_view body) {
    const std::optional<std::string> method = parameter(r, "REQUEST_METHOD");
    const std::optional<std::string> length = parameter(r, "CONTENT_LENGTH");
    replaced_standard_input input(body, input_kind::pipe);
    FUZZ_CHECK(input.delivered() == body.size());
    const int saved = capture_standard_output(output_capture);
    static text_input standard_input;
    static text_output response;
    attach_text_input(standard_input, 0);
    attach_text_output(response, 1);
    const int status = run_request(method ? method->c_str() : nullptr, length ? length->c_str() : nullptr,
                                   standard_input, response);
    flush_output(response);
    return {restore_standard_output(saved, output_capture), static_cast<unsigned>(status) & 0xff};
}

// What the CGI path answers to the request.
std::vector<cgi_answer> cgi_answers(const request_model& r) {
    return {run_as_cgi(r, r.body)};
}

// ---- the connection -------------------------------------------------------

// Sends the input and reads what comes back until the responder closes.
void converse(std::string_view input) {
    received.clear();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&listener_address), listener_address_size) ==
               0);
    bool sending = true;
    if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
    }
    for (;;) {
        pollfd waiting{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        // The responder never waits on this peer: silence is a finding.
        // (libFuzzer's timer signal may cut a wait short.)
        int ready;
        while ((ready = ::poll(&waiting, 1, 5000)) < 0 && errno == EINTR) {
        }
        FUZZ_CHECK(ready == 1);
        if (sending && (waiting.revents & POLLOUT) != 0) {
            const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                input.remove_prefix(static_cast<std::size_t>(n));
            }
            if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::shutdown(fd, SHUT_WR);
                sending = false;
            }
        }
        if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                received.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;  // closed; a reset when it closed with input unread
            }
        }
    }
    ::close(fd);
}

struct seen_end {
    std::uint16_t id = 0;
    unsigned char status = 0;
    unsigned app_status = 0;
    std::string out;
    bool out_ended = false;
};

void check_answers(const connection_model& m) {
    std::vector<std::string> management;
    std::vector<seen_end> ends;
    std::map<std::uint16_t, seen_end> open;
    std::string_view rest = received;
    while (!rest.empty()) {
        FUZZ_CHECK(rest.size() >= 8);
        const fcgi::record_header h = fcgi::read_header(rest);
        FUZZ_CHECK(rest.size() >= fcgi::record_size(h));
        FUZZ_CHECK(h.version == 1);
        const std::uint16_t id = h.id;
        const std::string_view content = rest.substr(8, h.content_size);
        rest.remove_prefix(fcgi::record_size(h));
        if (id == 0) {
            FUZZ_CHECK(h.type == get_values_result || h.type == unknown_type);
            management.push_back(std::string(1, static_cast<char>(h.type)) + std::string(content));
        } else if (h.type == stdout_stream) {
            seen_end& e = open[id];
            FUZZ_CHECK(!e.out_ended);
            e.id = id;
            e.out_ended = content.empty();
            e.out += content;
        } else {
            FUZZ_CHECK(h.type == end_request && content.size() == 8);
            const auto* b = reinterpret_cast<const unsigned char*>(content.data());
            // A refusal may carry the id of the request under way (a server
            // that sends its FCGI_BEGIN_REQUEST again): that request's output
            // is not the refusal's.
            seen_end e;
            if (b[4] == request_complete) {
                e = open[id];
                open.erase(id);
            }
            e.id = id;
            e.app_status =
                std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
            e.status = b[4];
            ends.push_back(e);
        }
    }
    if (m.clean) {
        FUZZ_CHECK(management == m.management);
        FUZZ_CHECK(ends.size() == m.ends.size());
    } else {
        FUZZ_CHECK(management.size() <= m.management.size());
        FUZZ_CHECK(std::equal(management.begin(), management.end(), m.management.begin()));
        FUZZ_CHECK(ends.size() <= m.ends.size());
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const seen_end& seen = ends[i];
        const expected_end& want = m.ends[i];
        FUZZ_CHECK(seen.id == want.id);
        FUZZ_CHECK(seen.status == want.status);
        if (want.how == ending::refused) {
            FUZZ_CHECK(seen.out.empty() && !seen.out_ended && seen.app_status == 0);
            continue;
        }
        const std::vector<cgi_answer> answers = cgi_answers(want.request);
        FUZZ_CHECK(seen.app_status == answers.front().app_status);
        FUZZ_CHECK(seen.out_ended);
        bool matched = false;
        for (const cgi_answer& a : answers) {
            matched = matched || seen.out == a.out;
        }
        FUZZ_CHECK(matched);
    }
    // A request cut off never ran: no output is left without an end.
    FUZZ_CHECK(open.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    open_standard_descriptors();
    (void)::signal(SIGPIPE, SIG_IGN);
    enter_scratch_directory();
    write_whole_file("guestbook.cfg", "./\n");
    write_whole_file("confirm.html", "<html><body>\r\n<h1>Thanks</h1>\n");
    leave_scratch_directory();
    output_capture = ::memfd_create("stdout", MFD_CLOEXEC);
    FUZZ_CHECK(output_capture >= 0);
    received.reserve(std::size_t{16} << 20);

    // An abstract address of this process's own.
    listener_address.sun_family = AF_UNIX;
    const std::string name = "quillnote-fuzz-fastcgi-" + std::to_string(::getpid());
    std::memcpy(listener_address.sun_path + 1, name.data(), name.size());
    listener_address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(listener >= 0);
    FUZZ_CHECK(
        ::bind(listener, reinterpret_cast<const sockaddr*>(&listener_address), listener_address_size) == 0);
    FUZZ_CHECK(::listen(listener, 4) == 0);
    FUZZ_CHECK(is_listening_socket(listener));

    static std::atomic<bool> watching{false};
    std::thread([listener] {
        install_heap_watch();  // the blocks of this thread, the responder's
        watching = true;
        (void)serve_fastcgi(listener, handle_entry_request);
    }).detach();
    while (!watching) {
        std::this_thread::yield();
    }
    // Once it has answered, the responder has taken all it keeps for its life.
    std::string question;
    fcgi::append_record(question, get_values, 0, {});
    converse(question);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const connection_model m = model_connection(input);

    const descriptor_snapshot descriptors = take_descriptor_snapshot();
    // The responder's thread shares the current directory: the site.
    enter_scratch_directory();
    start_heap_watch();
    converse(input);
    // The responder closes the connection only once it is done with it.
    const std::vector<void*> held = stop_heap_watch();
    FUZZ_CHECK(held.empty());

    check_answers(m);
    leave_scratch_directory();
    // A connection closed with input unread lingers for up to 2 seconds
    // before its descriptor is closed.
    for (int i = 0; i < 3000 && !(descriptors == take_descriptor_snapshot()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FUZZ_CHECK(descriptors == take_descriptor_snapshot());
    return 0;
}
