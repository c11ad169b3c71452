#include "fastcgi.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fastcgi_records.h"
#include "pool_record.h"
#include "text_stream.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t connection_limit = 64;
constexpr std::size_t params_limit = std::size_t{1} << 20;
// Past this much unsent output nothing more is read from the connection.
constexpr std::size_t output_bound = std::size_t{256} << 10;
// Unsent output past this is handed to the socket while a page is written.
constexpr std::size_t early_send_size = std::size_t{64} << 10;
// Past this much unsent output a page's writes wait for the peer to take
// some, so that a page of any size costs this much, not its size.
constexpr std::size_t write_wait_bound = output_bound;
// A drained output queue larger than this is given back.
constexpr std::size_t kept_output_capacity = std::size_t{64} << 10;
constexpr std::size_t receive_buffer_size = 2 * fcgi::max_record_size;
// A request runs once this much of its body has come (or all it may read,
// or its end); while it runs, its reads take in the rest a piece of about
// this size at a time, so that a body of any size costs this much.
constexpr std::size_t body_buffer_size = std::size_t{64} << 10;
constexpr auto silence_limit = 60s;  // a new connection, or one within a record or a request
constexpr auto idle_limit = 5min;    // a kept connection between requests
constexpr auto linger_limit = 2s;
constexpr auto stranded_connection_check = 1s;

// Byte buffers that an assignment of an empty one gives back, as a string
// keeps its storage.
using bytes = std::vector<char>;

std::string_view view(const bytes& buffer) {
    return {buffer.data(), buffer.size()};
}

void append(bytes& buffer, std::string_view more) {
    buffer.insert(buffer.end(), more.begin(), more.end());
}

// One request on a connection, from its FCGI_BEGIN_REQUEST to its end.
struct request_state {
    std::uint16_t id = 0;  // 0: none under way
    bool keep = false;
    bool params_ended = false;
    bytes params;
    std::size_t params_checked = 0;  // the whole pairs end here
    // The body as far as the handler may read it: CONTENT_LENGTH raw bytes
    // and the one after them; the rest is dropped as it comes.
    std::size_t body_kept_limit = 0;
    std::size_t body_kept = 0;  // how much of that has come
    bytes body;                 // what has come and the handler has yet to read, from body_read on
    std::size_t body_read = 0;
    bool body_ended = false;    // its empty FCGI_STDIN record came, or the body was cut off
    bool running = false;       // the handler runs
    bool handled = false;       // the handler has returned: the rest of the body is awaited
    bool rest_dropped = false;  // what comes of the body from now on is dropped unread
    bool aborted = false;       // FCGI_ABORT_REQUEST came while the handler ran
    // The peer broke the protocol, or ended its side, before the body's end:
    // the request is not answered.
    bool unanswered = false;
    bool errors_sent = false;  // its FCGI_STDERR stream has begun
};

enum class phase {
    serving,
    closing_when_sent,  // takes nothing more in; closes once its output is out
    lingering,          // writing shut; reads and drops what still comes, then closes
};

struct connection_state {
    int fd = -1;
    phase stage = phase::serving;
    bool served = false;  // a request has been answered: idle, it is a kept connection
    bool peer_done = false;
    // Over a socket whose close may reset what the peer has not read yet
    // (TCP), a close first lets the peer finish.
    bool lingers = true;
    steady::time_point last_activity;
    steady::time_point linger_end;
    bytes pending;  // the beginning of a record not yet whole
    bytes out;
    std::size_t out_sent = 0;
    std::size_t open_record = std::string::npos;  // where the FCGI_STDOUT record being filled begins
    // Where the running request's records begin while they wait for the end
    // of its body (npos: none wait). A web server may stop sending a body
    // once it has passed a response on, and the answer's end would then
    // never come: the answer goes out once the whole request has been read.
    std::size_t held_from = std::string::npos;
    // The running request's peer stayed silent or failed while its page was
    // written: the rest of the page goes nowhere, and the connection closes
    // once the request has run.
    bool given_up = false;
    request_state request;
    // The events the wait set holds for fd; a closed descriptor leaves it by itself.
    bool watched = false;
    std::uint32_t watched_events = 0;
};

struct server_state {
    int listener = -1;
    request_handler handle = nullptr;
    bool stopping = false;
    std::unique_ptr<char[]> received;
    steady::time_point accept_paused_until;
    bool lingering_close = true;
    std::vector<connection_state> connections;
    pool_process_record* record = nullptr;  // kept by a supervisor, if one started the process
};

// What the running request's body and streams work on.
struct running_request {
    server_state& s;
    connection_state& c;
};

volatile std::sig_atomic_t stop_requested = 0;

void note_stop_request(int) {
    stop_requested = 1;
}

// ---- output ----------------------------------------------------------------

void close_open_record(connection_state& c) {
    if (c.open_record == std::string::npos) {
        return;
    }
    const std::size_t content = c.out.size() - c.open_record - fcgi::header_size;
    std::string header;
    fcgi::append_header(header, {fcgi::protocol_version, fcgi::stdout_stream, c.request.id,
                                 static_cast<std::uint16_t>(content), 0});
    std::copy(header.begin(), header.end(), c.out.begin() + static_cast<std::ptrdiff_t>(c.open_record));
    c.open_record = std::string::npos;
}

std::size_t sendable_end(const connection_state& c) {
    return std::min({c.out.size(), c.open_record, c.held_from});
}

// One of the running request's own records: it goes after all the rest.
void queue_record(connection_state& c, unsigned char type, std::uint16_t id, std::string_view content) {
    std::string record;
    fcgi::append_record(record, type, id, content);
    append(c.out, record);
}

// An answer of the connection's own (to a management record, or a refusal):
// it goes before what the running request has queued, which may be held or
// not yet a whole record.
void queue_answer(connection_state& c, unsigned char type, std::uint16_t id, std::string_view content) {
    std::string record;
    fcgi::append_record(record, type, id, content);
    const std::size_t at = sendable_end(c);
    c.out.insert(c.out.begin() + static_cast<std::ptrdiff_t>(at), record.begin(), record.end());
    for (std::size_t* after : {&c.open_record, &c.held_from}) {
        if (*after != std::string::npos) {
            *after += record.size();
        }
    }
}

std::string end_request_content(int app_status, unsigned char status) {
    std::string body;
    fcgi::append_end_body(body, {static_cast<std::uint32_t>(app_status) & 0xff, status});
    return body;
}

void queue_end_request(connection_state& c, std::uint16_t id, int app_status, unsigned char status) {
    queue_record(c, fcgi::end_request, id, end_request_content(app_status, status));
}

// What the request has queued is dropped: it is not answered, or only ended.
void drop_held_output(connection_state& c) {
    if (c.held_from == std::string::npos) {
        return;
    }
    c.out.resize(c.held_from);
    c.open_record = std::string::npos;
    c.held_from = std::string::npos;
}

// The request is given nothing more: what it writes goes nowhere.
bool output_dropped(const connection_state& c) {
    return c.given_up || c.request.aborted || c.request.unanswered;
}

bool has_unsent_output(const connection_state& c) {
    return sendable_end(c) > c.out_sent;
}

// Everything of the connection is given back before its peer can see it close.
void close_now(connection_state& c) {
    const int fd = c.fd;
    c = connection_state{};
    ::close(fd);
}

// Hands the peer what it takes now of the whole records queued, without
// waiting; what it took counts as activity. Returns what send returned.
ssize_t send_whole_records(connection_state& c) {
    const ssize_t n =
        ::send(c.fd, c.out.data() + c.out_sent, sendable_end(c) - c.out_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
        c.out_sent += static_cast<std::size_t>(n);
        c.last_activity = steady::now();
    }
    return n;
}

// Drops what was sent from the front of the queue, when that is at least as
// much as is left, so that each byte is moved at most once on average.
void drop_sent_output(connection_state& c) {
    if (c.out_sent == 0 || c.out_sent < c.out.size() - c.out_sent) {
        return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_sent));
    for (std::size_t* after : {&c.open_record, &c.held_from}) {
        if (*after != std::string::npos) {
            *after -= c.out_sent;
        }
    }
    c.out_sent = 0;
}

// Hands the peer what it takes of the whole records queued, without
// waiting. False when the connection failed and was closed.
bool send_queued(connection_state& c) {
    while (has_unsent_output(c)) {
        const ssize_t n = send_whole_records(c);
        if (n > 0) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n == 0 || errno != EINTR) {
            close_now(c);
            return false;
        }
    }
    if (c.out_sent == c.out.size()) {
        c.out_sent = 0;
        if (c.out.capacity() > kept_output_capacity) {
            c.out = bytes();
        } else {
            c.out.clear();
        }
    } else {
        drop_sent_output(c);
    }
    return true;
}

// The running request's peer failed or stayed silent: nothing more goes to
// it, its body ends there, and the connection closes once the request has run.
void give_up_output(connection_state& c) {
    c.given_up = true;
    c.out = bytes();
    c.out_sent = 0;
    c.open_record = std::string::npos;
    c.held_from = std::string::npos;
    c.request.body_ended = true;
}

// While the request runs: takes its connection's records, those that have
// come first, until `done` holds or the body has ended.
void await_records(server_state& s, connection_state& c, bool (*done)(const request_state&));

bool body_has_ended(const request_state& r) {
    return r.body_ended;
}

// While a page is written: hands the peer whole records until no more than
// write_wait_bound is left unsent, waiting on this connection's socket
// alone. A peer that takes nothing for the silence limit, or fails, is
// given up. The stop signals stay held back meanwhile.
void wait_for_room(server_state& s, connection_state& c) {
    if (c.held_from != std::string::npos && c.out.size() - c.out_sent > write_wait_bound) {
        // The page waits for the body's end: the rest of the body is read
        // and dropped first, so that a web server that sends the whole body
        // before it reads anything is not left waiting for this page while
        // this page waits for it.
        c.request.rest_dropped = true;
        await_records(s, c, body_has_ended);
        if (output_dropped(c)) {
            return;
        }
    }
    while (sendable_end(c) - c.out_sent > write_wait_bound) {
        const ssize_t n = send_whole_records(c);
        if (n > 0) {
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            give_up_output(c);
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        const auto left = c.last_activity + silence_limit - steady::now();
        if (left <= steady::duration::zero()) {
            give_up_output(c);
            return;
        }
        pollfd waiting{c.fd, POLLOUT, 0};
        const int timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        (void)::poll(&waiting, 1, timeout_ms);
    }
    drop_sent_output(c);
}

// The running request's output, in FCGI_STDOUT records as full as the
// protocol allows.
void write_request_output(void* context, std::string_view text) {
    const running_request& running = *static_cast<running_request*>(context);
    connection_state& c = running.c;
    if (output_dropped(c)) {
        return;
    }
    while (!text.empty()) {
        if (c.open_record == std::string::npos) {
            c.open_record = c.out.size();
            c.out.resize(c.out.size() + fcgi::header_size);
        }
        const std::size_t filled = c.out.size() - c.open_record - fcgi::header_size;
        const std::size_t n = std::min(text.size(), fcgi::max_content - filled);
        append(c.out, text.substr(0, n));
        text.remove_prefix(n);
        if (filled + n == fcgi::max_content) {
            close_open_record(c);
            wait_for_room(running.s, c);
            if (output_dropped(c)) {
                return;
            }
        }
    }
    if (sendable_end(c) - c.out_sent > early_send_size) {
        // Only whole records go; what was sent is dropped between records
        // (wait_for_room) or once the queue is empty.
        static_cast<void>(send_whole_records(c));
    }
}

// Passes a copy of a request's error stream to the process's own standard
// error, the log a process manager may keep; a failure changes nothing.
void copy_to_standard_error(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

// The running request's error stream: FCGI_STDERR records for the web
// server's error log. The FCGI_STDOUT record being filled is closed first,
// so that neither record cuts into the other.
void write_request_errors(void* context, std::string_view text) {
    connection_state& c = static_cast<running_request*>(context)->c;
    copy_to_standard_error(text);
    if (output_dropped(c)) {
        return;
    }
    close_open_record(c);
    for (std::size_t at = 0; at < text.size(); at += fcgi::max_content) {
        queue_record(c, fcgi::stderr_stream, c.request.id, text.substr(at, fcgi::max_content));
        c.request.errors_sent = true;
    }
}

// ---- closing -----------------------------------------------------------------

// Shuts writing, then reads and drops what the peer still sends for a while,
// so that closing with input unread does not reset what the peer has yet to
// read. A peer that has ended its sending is closed at once.
void begin_close(connection_state& c) {
    if (c.peer_done || !c.lingers) {
        close_now(c);
        return;
    }
    const int fd = c.fd;
    const std::uint32_t events = c.watched_events;
    const bool watched = c.watched;
    c = connection_state{};
    c.fd = fd;
    c.watched = watched;
    c.watched_events = events;
    c.stage = phase::lingering;
    c.linger_end = steady::now() + linger_limit;
    ::shutdown(c.fd, SHUT_WR);
}

void linger(connection_state& c) {
    char scratch[16384];
    for (;;) {
        const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close_now(c);
        }
        return;
    }
}

// Takes nothing more in; what is queued still goes out, but for the
// request under way, which is not answered.
void stop_taking_input(connection_state& c) {
    c.stage = phase::closing_when_sent;
    drop_held_output(c);
    if (c.request.running) {
        // The handler runs on to its end: its reads come to the end of the
        // body, and what it writes goes nowhere.
        c.request.unanswered = true;
        c.request.body_ended = true;
    } else {
        c.request = request_state{};
    }
}

// ---- the request -------------------------------------------------------------

// Whether the handler's next body byte, or the end of what it may read, is
// known.
bool body_known(const request_state& r) {
    return r.body_read < r.body.size() || r.body_ended || r.rest_dropped || r.body_kept == r.body_kept_limit;
}

// The body's bytes as the handler reads them: those that have come, then
// what its connection brings, waiting for that peer alone.
long read_request_body(void* context, char* out, std::size_t size) {
    const running_request& running = *static_cast<running_request*>(context);
    request_state& r = running.c.request;
    if (r.body_read == r.body.size()) {
        r.body.clear();
        r.body_read = 0;
        await_records(running.s, running.c, body_known);
    }
    const std::size_t n = std::min(size, r.body.size() - r.body_read);
    if (n > 0) {  // an empty body has no storage at all
        std::memcpy(out, r.body.data() + r.body_read, n);
        r.body_read += n;
    }
    return static_cast<long>(n);
}

// The end of a body is marked, so the byte after the length (or the end)
// always comes: it is awaited, and the body reads as it would had all of it
// come before the request ran.
bool request_body_has_arrived(void* context) {
    const running_request& running = *static_cast<running_request*>(context);
    await_records(running.s, running.c, body_known);
    return true;
}

// The parameters as "NAME=VALUE" texts, null-terminated. A name that holds
// "=" cannot be told apart in that form and is left out.
std::vector<const char*> environment_of(std::string_view params, std::string& texts) {
    std::vector<std::size_t> starts;
    std::string_view name;
    std::string_view value;
    texts.reserve(params.size());
    while (fcgi::take_pair(params, name, value)) {
        if (name.find('=') == std::string_view::npos) {
            starts.push_back(texts.size());
            texts.append(name).append(1, '=').append(value).append(1, '\0');
        }
    }
    std::vector<const char*> environment(starts.size() + 1, nullptr);
    std::transform(starts.begin(), starts.end(), environment.begin(),
                   [&texts](std::size_t start) { return texts.data() + start; });
    return environment;
}

void end_request(const server_state& s, connection_state& c) {
    const bool keep = c.request.keep;
    c.request = request_state{};
    if (!keep || s.stopping) {
        stop_taking_input(c);
    }
}

// Whether the request is to run now: its parameters have ended, and its body
// has come as far as the buffer goes, or all the handler may read of it has,
// or it has ended.
bool ready_to_run(const request_state& r) {
    return r.params_ended && !r.running && !r.handled &&
           (r.body_ended || r.body_kept == r.body_kept_limit || r.body.size() >= body_buffer_size);
}

void run_request(server_state& s, connection_state& c) {
    request_state& r = c.request;
    r.running = true;
    if (!r.body_ended) {
        c.held_from = c.out.size();
    }
    int status = 0;
    {
        std::string texts;
        const std::vector<const char*> environment = environment_of(view(r.params), texts);
        auto body = std::make_unique<text_input>();
        auto response = std::make_unique<text_output>();
        auto errors = std::make_unique<text_output>();
        running_request running{s, c};
        attach_text_source(*body, {read_request_body, request_body_has_arrived, &running});
        limit_input(*body, body_length(environment.data()));
        attach_text_sink(*response, {write_request_output, &running});
        attach_text_sink(*errors, {write_request_errors, &running});
        note_request_begun(s.record);
        status = s.handle({environment.data(), *body, *response, *errors});
        flush_output(*response);
        flush_output(*errors);
        note_request_answered(s.record);
    }
    r.running = false;
    r.handled = true;
    r.rest_dropped = true;
    r.body = bytes();
    r.body_read = 0;
    if (c.given_up || r.unanswered) {
        // Nothing more is owed to a peer that took nothing of the page, or
        // that broke off the request: the connection closes as a silent one
        // does.
        stop_taking_input(c);
        return;
    }
    if (r.aborted) {
        queue_end_request(c, r.id, 0, fcgi::request_complete);
        end_request(s, c);
        return;
    }
    close_open_record(c);
    if (r.errors_sent) {
        // The stream is ended only where it was begun: a request with
        // nothing for the log sends no FCGI_STDERR at all.
        queue_record(c, fcgi::stderr_stream, r.id, {});
    }
    queue_record(c, fcgi::stdout_stream, r.id, {});
    queue_end_request(c, r.id, status, fcgi::request_complete);
    c.served = true;
    if (r.body_ended) {
        end_request(s, c);
    }  // else the rest of the body is dropped as it comes, and the request ends with it
}

// Takes a piece of the parameter stream. A pair may run across records; the
// limit holds for the stream as a whole. False when the stream is malformed
// or too long.
bool take_params(request_state& r, std::string_view content) {
    if (content.size() > params_limit - r.params.size()) {
        return false;
    }
    append(r.params, content);
    fcgi::pair_sizes sizes;
    while (fcgi::read_pair_sizes(view(r.params).substr(r.params_checked), sizes)) {
        const std::size_t room = params_limit - r.params_checked - sizes.lengths;
        if (sizes.name > room || sizes.value > room - sizes.name) {
            return false;  // it could never fit
        }
        const std::size_t size = sizes.lengths + sizes.name + sizes.value;
        if (size > r.params.size() - r.params_checked) {
            break;
        }
        r.params_checked += size;
    }
    return true;
}

// At the end of the parameters: false when a pair is unfinished. Sets how
// much of the body the handler may read.
bool end_params(request_state& r) {
    if (r.params_checked != r.params.size()) {
        return false;
    }
    r.params_ended = true;
    std::string texts;
    const std::vector<const char*> environment = environment_of(view(r.params), texts);
    const std::uint64_t length = body_length(environment.data());
    r.body_kept_limit = length == 0 ? 0 : static_cast<std::size_t>(length + 1);
    return true;
}

void take_body(request_state& r, std::string_view content) {
    if (r.rest_dropped) {
        return;
    }
    const std::size_t kept = std::min(content.size(), r.body_kept_limit - r.body_kept);
    append(r.body, content.substr(0, kept));
    r.body_kept += kept;
}

// At the body's end: a request that has run is answered now.
void end_body(const server_state& s, connection_state& c) {
    request_state& r = c.request;
    r.body_ended = true;
    c.held_from = std::string::npos;
    if (r.handled) {
        end_request(s, c);
    }
}

// ---- records -----------------------------------------------------------------

// False, with nothing answered, when the question is malformed.
bool answer_get_values(connection_state& c, std::string_view asked) {
    if (!fcgi::well_formed_pairs(asked)) {
        return false;
    }
    const std::string limit = std::to_string(connection_limit);
    const std::string_view known[][2] = {
        {"FCGI_MAX_CONNS", limit}, {"FCGI_MAX_REQS", limit}, {"FCGI_MPXS_CONNS", "0"}};
    bool answered[3] = {};
    std::string answer;
    std::string_view name;
    std::string_view value;
    while (fcgi::take_pair(asked, name, value)) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (name == known[i][0] && !answered[i]) {
                answered[i] = true;
                fcgi::append_pair(answer, known[i][0], known[i][1]);
            }
        }
    }
    queue_answer(c, fcgi::get_values_result, 0, answer);
    return true;
}

// Handles one record; false when it breaks the protocol.
bool handle_record(server_state& s, connection_state& c, const fcgi::record_header& h,
                   std::string_view content) {
    request_state& r = c.request;
    if (h.id == 0) {
        if (h.type == fcgi::get_values) {
            return answer_get_values(c, content);
        }
        std::string body(1, static_cast<char>(h.type));
        body.append(7, '\0');
        queue_answer(c, fcgi::unknown_type, 0, body);
        return true;
    }
    if (h.type == fcgi::begin_request) {
        fcgi::begin_body begin;
        if (!fcgi::read_begin_body(content, begin)) {
            return false;
        }
        if (r.id != 0) {
            queue_answer(c, fcgi::end_request, h.id, end_request_content(0, fcgi::cant_mpx_conn));
        } else if (begin.role != fcgi::responder) {
            queue_answer(c, fcgi::end_request, h.id, end_request_content(0, fcgi::unknown_role));
            if ((begin.flags & fcgi::keep_conn) == 0) {
                stop_taking_input(c);
            }
        } else {
            r.id = h.id;
            r.keep = (begin.flags & fcgi::keep_conn) != 0;
        }
        return true;
    }
    if (r.id == 0 || h.id != r.id) {
        return true;  // another request's record: ignored
    }
    if (h.type == fcgi::abort_request) {
        // Ended with nothing of its page: while the handler runs, once it
        // has returned.
        drop_held_output(c);
        if (r.running) {
            r.aborted = true;
            r.body_ended = true;
        } else {
            queue_end_request(c, r.id, 0, fcgi::request_complete);
            end_request(s, c);
        }
    } else if (!r.params_ended) {
        if (h.type == fcgi::params) {
            return content.empty() ? end_params(r) : take_params(r, content);
        }
        return h.type != fcgi::stdin_stream;  // the body before the end of the parameters
    } else if (h.type == fcgi::stdin_stream) {
        if (content.empty()) {
            end_body(s, c);
        } else {
            take_body(r, content);
        }
    }
    return true;
}

// Whether the records that follow wait: the request is to run first; or,
// while it runs, they come after its body, or its reads have enough to go on.
bool records_wait(const connection_state& c) {
    const request_state& r = c.request;
    if (r.running) {
        return r.body_ended || (!r.rest_dropped && r.body.size() - r.body_read >= body_buffer_size);
    }
    return ready_to_run(r);
}

// Handles the whole records at the front of `data`, as long as the
// connection takes input and nothing waits, and returns how many bytes they
// took.
std::size_t handle_whole_records(server_state& s, connection_state& c, std::string_view data) {
    std::size_t used = 0;
    while (c.stage == phase::serving && !records_wait(c) && data.size() - used >= fcgi::header_size) {
        const std::string_view rest = data.substr(used);
        const fcgi::record_header h = fcgi::read_header(rest);
        if (h.version != fcgi::protocol_version) {
            stop_taking_input(c);
            break;
        }
        if (rest.size() < fcgi::record_size(h)) {
            break;
        }
        used += fcgi::record_size(h);
        if (!handle_record(s, c, h, rest.substr(fcgi::header_size, h.content_size))) {
            stop_taking_input(c);
        }
    }
    return used;
}

// Handles the whole records kept in c.pending and gives back what they took.
void handle_pending_records(server_state& s, connection_state& c) {
    const std::size_t used = handle_whole_records(s, c, view(c.pending));
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(used));
}

void await_records(server_state& s, connection_state& c, bool (*done)(const request_state&)) {
    request_state& r = c.request;
    for (;;) {
        handle_pending_records(s, c);
        if (done(r) || r.body_ended) {
            return;
        }
        if (c.peer_done) {
            stop_taking_input(c);  // nothing more can come
            return;
        }
        const auto left = c.last_activity + silence_limit - steady::now();
        if (left <= steady::duration::zero()) {
            give_up_output(c);
            return;
        }
        // Past the bound of unsent output nothing more is read, as in the
        // loop; what may go out meanwhile goes.
        const bool room = sendable_end(c) - c.out_sent <= output_bound;
        const bool unsent = has_unsent_output(c);
        pollfd waiting{c.fd, static_cast<short>((room ? POLLIN : 0) | (unsent ? POLLOUT : 0)), 0};
        const int timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        if (::poll(&waiting, 1, timeout_ms) <= 0) {
            continue;
        }
        if (unsent && (waiting.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = send_whole_records(c);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                give_up_output(c);
                return;
            }
            drop_sent_output(c);
        }
        if (room && (waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(c.fd, s.received.get(), receive_buffer_size, MSG_DONTWAIT);
            if (n > 0) {
                c.last_activity = steady::now();
                append(c.pending, {s.received.get(), static_cast<std::size_t>(n)});
            } else if (n == 0) {
                c.peer_done = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                give_up_output(c);
                return;
            }
        }
    }
}

bool wants_input(const connection_state& c) {
    return c.stage == phase::lingering ||
           (c.stage == phase::serving && !c.peer_done && sendable_end(c) - c.out_sent <= output_bound);
}

// Takes in what has arrived, then handles the records it completes. What
// arrives goes into the server's one receive buffer; a connection keeps only
// the beginning of a record that is not yet whole.
void receive(server_state& s, connection_state& c) {
    const ssize_t n = ::recv(c.fd, s.received.get(), receive_buffer_size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (n < 0) {
        close_now(c);
        return;
    }
    if (n == 0) {
        // What it sent before may still make whole requests; nothing more can.
        c.peer_done = true;
    } else {
        c.last_activity = steady::now();
    }
    const std::string_view arrived(s.received.get(), static_cast<std::size_t>(n));
    if (c.pending.empty()) {
        const std::size_t used = handle_whole_records(s, c, arrived);
        append(c.pending, arrived.substr(used));
    } else {
        append(c.pending, arrived);
        handle_pending_records(s, c);
    }
    // The request runs with what is left kept in c.pending, which its reads
    // take first; the records it left are handled once it has run.
    while (c.stage == phase::serving && ready_to_run(c.request)) {
        run_request(s, c);
        handle_pending_records(s, c);
    }
    if (c.stage != phase::serving || c.peer_done) {
        stop_taking_input(c);
        c.pending = bytes();
    } else if (c.pending.empty() && c.pending.capacity() > kept_output_capacity) {
        c.pending = bytes();
    }
}

// When the connection is given up for silence.
steady::time_point deadline(const connection_state& c) {
    if (c.stage == phase::lingering) {
        return c.linger_end;
    }
    const bool idle = c.served && c.request.id == 0 && c.pending.empty() && !has_unsent_output(c);
    return c.last_activity + (idle ? std::chrono::duration_cast<steady::duration>(idle_limit)
                                   : std::chrono::duration_cast<steady::duration>(silence_limit));
}

// ---- the loop ----------------------------------------------------------------

// One connection a turn: the processes of a pool that share the listener
// each take one in turn, so that none holds several connections waiting
// behind a request that waits for the database while a sibling is idle.
void accept_connection(server_state& s) {
    const auto free_slot = std::find_if(s.connections.begin(), s.connections.end(),
                                        [](const connection_state& c) { return c.fd < 0; });
    if (free_slot == s.connections.end()) {
        return;
    }
    const int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            s.accept_paused_until = steady::now() + 10ms;
        }
        return;
    }
    // Over TCP a response's last segment must not wait for the one before
    // it to be acknowledged; elsewhere this fails and changes nothing.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection_state& c = *free_slot;
    c = connection_state{};
    c.fd = fd;
    c.lingers = s.lingering_close;
    c.last_activity = steady::now();
}

// Finishes what is under way: requests begun are answered, queued output goes
// out, and kept connections between requests close. A connection accepted
// whose first request has not come yet is served too: its peer has sent it,
// or is about to, and a sibling that takes over the listener never sees it.
void begin_stop(server_state& s) {
    s.stopping = true;
    for (connection_state& c : s.connections) {
        if (c.fd >= 0 && c.stage == phase::serving && c.served && c.request.id == 0 && c.pending.empty()) {
            stop_taking_input(c);
        }
    }
}

// Sends what it can, and closes a connection that is done.
void settle(connection_state& c) {
    if (c.fd < 0 || c.stage == phase::lingering) {
        return;
    }
    if (!send_queued(c)) {
        return;
    }
    if (c.stage == phase::closing_when_sent && !has_unsent_output(c)) {
        begin_close(c);
    }
}

void serve_ready(server_state& s, connection_state& c, std::uint32_t revents) {
    if (c.stage == phase::lingering) {
        linger(c);
        return;
    }
    if ((revents & EPOLLOUT) != 0 && !send_queued(c)) {
        return;
    }
    if ((revents & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && wants_input(c)) {
        receive(s, c);
    } else if ((revents & (EPOLLHUP | EPOLLERR)) != 0 && !has_unsent_output(c)) {
        close_now(c);
        return;
    }
    settle(c);
}

void expire_silent(connection_state& c, steady::time_point now) {
    if (c.fd < 0 || now < deadline(c)) {
        return;
    }
    // What is still queued is given up either way: begin_close keeps only
    // the descriptor and its place in the wait set.
    if (c.stage == phase::lingering) {
        close_now(c);
    } else {
        begin_close(c);
    }
}

// Keeps the wait set's events for the connection in `slot` as the
// connection now wants them. A connection that cannot be waited for is
// closed rather than left unserved.
void watch(int waits, connection_state& c, std::size_t slot) {
    const std::uint32_t events = (wants_input(c) ? EPOLLIN : 0u) | (has_unsent_output(c) ? EPOLLOUT : 0u);
    if (c.watched && c.watched_events == events) {
        return;
    }
    epoll_event event{};
    event.events = events;
    event.data.u32 = static_cast<std::uint32_t>(slot);
    if (::epoll_ctl(waits, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event) != 0) {
        close_now(c);
        return;
    }
    c.watched = true;
    c.watched_events = events;
}

// Processes that share the listener must not all wake for each connection
// when only one of them gets it: the wait set holds it as an exclusive
// wait, which wakes one process that is waiting. An exclusive wait cannot
// be changed, only removed while the process takes no connections.
void watch_listener(int waits, int listener, bool wanted, bool& listening) {
    if (wanted == listening) {
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u32 = static_cast<std::uint32_t>(connection_limit);
    if (::epoll_ctl(waits, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener, &event) == 0) {
        listening = wanted;
    }
}

// On a Unix socket what was written is already in the peer's queue, and a
// close loses none of it.
bool is_unix_socket(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
           address.ss_family == AF_UNIX;
}

bool stop_pending() {
    sigset_t pending;
    return ::sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ||
            sigismember(&pending, SIGHUP) == 1);
}

}  // namespace

bool is_listening_socket(int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

int serve_fastcgi(int listener, request_handler handle) {
    // The stop signals are held back except while the loop waits, so that
    // one never cuts a request short and none is missed between a check and
    // the wait.
    struct sigaction action {};
    action.sa_handler = note_stop_request;
    sigemptyset(&action.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
        sigaddset(&stops, signal);
    }
    (void)std::signal(SIGUSR1, SIG_IGN);
    (void)std::signal(SIGUSR2, SIG_IGN);
    sigset_t waiting_mask;
    ::pthread_sigmask(SIG_BLOCK, &stops, &waiting_mask);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGHUP);

    // More than one process may still wake for a connection that only one
    // of them gets: none must wait in accept().
    (void)::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    const int waits = ::epoll_create1(EPOLL_CLOEXEC);
    if (waits < 0) {
        return 1;
    }
    server_state s;
    s.listener = listener;
    s.handle = handle;
    s.lingering_close = !is_unix_socket(listener);
    s.received.reset(new char[receive_buffer_size]);
    s.connections.resize(connection_limit);
    bool listening = false;
    std::array<epoll_event, connection_limit + 1> ready_events{};
    s.record = attach_pool_record();
    note_waiting(s.record);
    for (;;) {
        for (connection_state& c : s.connections) {
            if (s.stopping) {
                settle(c);
            }
        }
        const steady::time_point now = steady::now();
        std::size_t open = 0;
        steady::time_point next_deadline = steady::time_point::max();
        for (std::size_t i = 0; i < s.connections.size(); ++i) {
            connection_state& c = s.connections[i];
            expire_silent(c, now);
            if (c.fd < 0) {
                continue;
            }
            ++open;
            next_deadline = std::min(next_deadline, deadline(c));
            watch(waits, c, i);
        }
        if (s.stopping && open == 0) {
            ::close(waits);
            return 0;
        }
        const bool accepting = !s.stopping && open < connection_limit;
        const bool paused = now < s.accept_paused_until;
        if (accepting && paused) {
            next_deadline = std::min(next_deadline, s.accept_paused_until);
        }
        // A sibling woken for a connection just as it began to stop takes
        // the wake-up with it, and the connection waits in the queue for
        // the next one to come: a process that waits for connections looks
        // for such a one every second.
        const bool looks_for_stranded = accepting && !paused;
        if (looks_for_stranded) {
            next_deadline = std::min(next_deadline, now + stranded_connection_check);
        }
        watch_listener(waits, listener, accepting && !paused, listening);
        if (s.stopping && !listening && s.listener >= 0) {
            // Connections that come now wait for a sibling or a successor;
            // once no process holds the socket, they are refused, and a new
            // supervisor can tell a socket nobody serves from one in use.
            ::close(s.listener);
            s.listener = -1;
        }
        // In whole milliseconds, rounded up, so that a deadline has passed
        // when the wait ends; epoll_pwait is in every kernel the package
        // may meet, where its finer sibling is not.
        int timeout_ms = -1;
        if (next_deadline != steady::time_point::max()) {
            const auto wait = std::max(next_deadline - now, steady::duration::zero());
            timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        }
        const int ready = ::epoll_pwait(waits, ready_events.data(), static_cast<int>(ready_events.size()),
                                        timeout_ms, &waiting_mask);
        // A stop that came while input was ready stays pending: it is taken
        // before the input that came after it is looked at.
        if (!s.stopping && (stop_requested != 0 || stop_pending())) {
            begin_stop(s);
        }
        // The connections first: while one of their requests runs, a
        // sibling that is waiting takes the next connection, and it is not
        // left queued here behind that request.
        bool connection_waiting = false;
        for (int k = 0; k < ready; ++k) {
            const std::uint32_t slot = ready_events[k].data.u32;
            if (slot == connection_limit) {
                connection_waiting = true;
            } else {
                serve_ready(s, s.connections[slot], ready_events[k].events);
            }
        }
        if ((connection_waiting || (ready == 0 && looks_for_stranded)) && !s.stopping) {
            accept_connection(s);
        }
    }
}
