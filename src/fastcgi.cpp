#include "fastcgi.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "text_stream.h"

namespace {

constexpr unsigned char protocol_version = 1;

enum record_type : unsigned char {
    begin_request = 1,
    abort_request = 2,
    end_request = 3,
    params = 4,
    stdin_stream = 5,
    stdout_stream = 6,
    get_values = 9,
    get_values_result = 10,
    unknown_type = 11,
};

enum protocol_status : unsigned char { request_complete = 0, cant_mpx_conn = 1, unknown_role = 3 };

constexpr unsigned responder_role = 1;
constexpr unsigned char keep_conn_flag = 1;

constexpr std::size_t header_size = 8;
constexpr std::size_t max_content = 65535;
constexpr std::size_t max_record = header_size + max_content + 255;
constexpr std::size_t params_limit = std::size_t{1} << 20;
// How long a peer may stay silent while one of its requests is under way.
constexpr int silence_limit_ms = 60'000;
// Records up to this size are gathered and sent together with those that
// follow; larger ones go out at once.
constexpr std::size_t gathered_record_limit = 8192;

struct record {
    unsigned char type = 0;
    std::uint16_t id = 0;
    std::string_view content;
    std::size_t size = 0;  // header, content and padding
};

// The one connection being served, and its one request.
struct connection {
    int fd = -1;
    bool broken = false;     // malformed, silent too long, gone or failing: drop it
    bool peer_done = false;  // the peer has sent all it will
    bool keep = false;       // the peer asked to keep the connection after the request
    bool close_after = false;
    bool served = false;       // a request has been answered on it
    std::uint16_t active = 0;  // the request under way, 0 for none
    bool output_started = false;
    bool stdin_ended = false;
    bool aborted = false;
    std::size_t stdin_left = 0;     // content of the current FCGI_STDIN record not yet delivered
    std::size_t stdin_padding = 0;  // and the padding behind it
    char* params = nullptr;
    std::size_t params_size = 0;
    std::size_t params_capacity = 0;
    std::size_t pos = 0;
    std::size_t end = 0;
    char in[2 * max_record];
    std::size_t out_size = 0;
    char out[4 * (header_size + gathered_record_limit)];
};

connection peer;
volatile std::sig_atomic_t stop_requested = 0;
// Set while the process waits with no request under way and nothing left to
// send: a stop then ends it at once.
volatile std::sig_atomic_t waiting_idle = 0;

void note_stop_request(int) {
    if (waiting_idle != 0) {
        ::_exit(0);
    }
    stop_requested = 1;
}

void put_u16(unsigned char* out, std::size_t value) {
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}

void send_gathered(connection& c);

// ---- receiving ------------------------------------------------------------

// Takes in, without waiting, what the peer has sent and the buffer has room
// for, first moving the unread bytes to its front when a whole record might
// not fit behind them. Whether anything came. The end of the peer's sending is
// only noted: what it sent before may still make whole requests. A failing
// read breaks the connection.
bool take_in_arrived(connection& c) {
    if (c.pos > 0 && sizeof c.in - c.end < max_record) {
        std::memmove(c.in, c.in + c.pos, c.end - c.pos);
        c.end -= c.pos;
        c.pos = 0;
    }
    if (c.end == sizeof c.in || c.peer_done) {
        return false;  // full: what is buffered must be taken first
    }
    const ssize_t n = ::recv(c.fd, c.in + c.end, sizeof c.in - c.end, MSG_DONTWAIT);
    if (n > 0) {
        c.end += static_cast<std::size_t>(n);
        return true;
    }
    if (n == 0) {
        c.peer_done = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        c.broken = true;
    }
    return false;
}

// Reads what the peer has sent, waiting up to `timeout_ms` (-1: no limit) for
// something to arrive. False, with the connection broken, when nothing came.
bool receive(connection& c, int timeout_ms) {
    while (!take_in_arrived(c)) {
        if (c.peer_done) {
            c.broken = true;
        }
        if (c.broken) {
            return false;
        }
        send_gathered(c);
        pollfd waiting{c.fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, timeout_ms);
        if (ready == 0) {
            c.broken = true;
            return false;
        }
    }
    return true;
}

// Whether the buffer holds a whole record at its front, which `r` then
// describes. A version other than 1 breaks the connection.
bool whole_record_buffered(connection& c, record& r) {
    const std::size_t buffered = c.end - c.pos;
    if (buffered < header_size) {
        return false;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(c.in + c.pos);
    if (h[0] != protocol_version) {
        c.broken = true;
        return false;
    }
    const std::size_t content = std::size_t{h[4]} << 8 | h[5];
    r.size = header_size + content + h[6];
    if (buffered < r.size) {
        return false;
    }
    r.type = h[1];
    r.id = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
    r.content = {c.in + c.pos + header_size, content};
    return true;
}

// Waits for the next whole record. While a request is under way the peer may
// stay silent for silence_limit_ms at most.
bool next_record(connection& c, record& r) {
    while (!whole_record_buffered(c, r)) {
        if (c.broken) {
            return false;
        }
        if (!receive(c, c.active != 0 ? silence_limit_ms : -1)) {
            return false;
        }
    }
    return true;
}

// ---- sending ----------------------------------------------------------------

// Writes all of `parts` to the peer. While the peer takes nothing it may stay
// silent for silence_limit_ms at most.
bool send_fully(connection& c, iovec* parts, int count) {
    bool absorbing = c.output_started;
    while (count > 0 && !c.broken) {
        const ssize_t n = ::writev(c.fd, parts, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // What the peer sends meanwhile is taken in, to wait in the buffer
            // for its turn, so that a peer that writes before it reads is not
            // held up. Input is watched only while taking it in gets
            // somewhere: with the buffer full it would wake the poll at once,
            // again and again.
            pollfd waiting{c.fd, static_cast<short>(POLLOUT | (absorbing ? POLLIN : 0)), 0};
            const int ready = ::poll(&waiting, 1, silence_limit_ms);
            if (ready == 0) {
                c.broken = true;
            } else if (ready > 0 && (waiting.revents & POLLIN) != 0) {
                absorbing = take_in_arrived(c);
            }
            continue;
        }
        if (n <= 0) {
            c.broken = true;
            break;
        }
        auto written = static_cast<std::size_t>(n);
        while (count > 0 && written >= parts->iov_len) {
            written -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + written;
            parts->iov_len -= written;
        }
    }
    return !c.broken;
}

void send_gathered(connection& c) {
    iovec part{c.out, c.out_size};
    if (c.out_size > 0) {
        (void)send_fully(c, &part, 1);
    }
    c.out_size = 0;
}

// Sends one record. Small ones are gathered, so that a short page, the end of
// its stream and the end of its request leave in one write.
void send_record(connection& c, unsigned char type, std::uint16_t id, std::string_view content) {
    unsigned char header[header_size] = {protocol_version, type, 0, 0, 0, 0, 0, 0};
    put_u16(header + 2, id);
    put_u16(header + 4, content.size());
    if (content.size() > gathered_record_limit) {
        send_gathered(c);
        iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(content.data()), content.size()}};
        (void)send_fully(c, parts, 2);
        return;
    }
    if (c.out_size + sizeof header + content.size() > sizeof c.out) {
        send_gathered(c);
    }
    std::memcpy(c.out + c.out_size, header, sizeof header);
    content.copy(c.out + c.out_size + sizeof header, content.size());
    c.out_size += sizeof header + content.size();
}

void send_end_request(connection& c, std::uint16_t id, int app_status, protocol_status status) {
    const auto app = static_cast<std::uint32_t>(app_status) & 0xff;
    const char body[8] = {0, 0, 0, static_cast<char>(app), static_cast<char>(status), 0, 0, 0};
    send_record(c, end_request, id, {body, sizeof body});
}

// ---- name-value pairs ------------------------------------------------------

bool take_length(std::string_view& data, std::size_t& length) {
    if (data.empty()) {
        return false;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    if (b[0] < 0x80) {
        length = b[0];
        data.remove_prefix(1);
        return true;
    }
    if (data.size() < 4) {
        return false;
    }
    length = (std::size_t{b[0]} & 0x7f) << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
    data.remove_prefix(4);
    return true;
}

// Takes the next name-value pair off `data`; false when its lengths run past
// the end of `data`.
bool take_pair(std::string_view& data, std::string_view& name, std::string_view& value) {
    std::size_t name_size = 0;
    std::size_t value_size = 0;
    if (!take_length(data, name_size) || !take_length(data, value_size) || name_size > data.size() ||
        value_size > data.size() - name_size) {
        return false;
    }
    name = {data.data(), name_size};
    value = {data.data() + name_size, value_size};
    data.remove_prefix(name_size + value_size);
    return true;
}

bool well_formed_pairs(std::string_view data) {
    std::string_view name;
    std::string_view value;
    while (!data.empty()) {
        if (!take_pair(data, name, value)) {
            return false;
        }
    }
    return true;
}

bool append_params(connection& c, std::string_view content) {
    if (!well_formed_pairs(content) || content.size() > params_limit - c.params_size) {
        return false;
    }
    if (c.params_size + content.size() > c.params_capacity) {
        const std::size_t capacity = std::max(2 * c.params_capacity, c.params_size + content.size());
        auto* grown = static_cast<char*>(std::realloc(c.params, capacity));
        if (grown == nullptr) {
            return false;
        }
        c.params = grown;
        c.params_capacity = capacity;
    }
    content.copy(c.params + c.params_size, content.size());
    c.params_size += content.size();
    return true;
}

void answer_get_values(connection& c, std::string_view asked) {
    constexpr std::string_view known[][2] = {
        {"FCGI_MAX_CONNS", "1"}, {"FCGI_MAX_REQS", "1"}, {"FCGI_MPXS_CONNS", "0"}};
    if (!well_formed_pairs(asked)) {
        c.broken = true;
        return;
    }
    char answer[128];
    std::size_t size = 0;
    bool answered[3] = {};
    std::string_view name;
    std::string_view value;
    while (take_pair(asked, name, value)) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (name == known[i][0] && !answered[i]) {
                answered[i] = true;
                answer[size++] = static_cast<char>(known[i][0].size());
                answer[size++] = static_cast<char>(known[i][1].size());
                size += known[i][0].copy(answer + size, known[i][0].size());
                size += known[i][1].copy(answer + size, known[i][1].size());
            }
        }
    }
    send_record(c, get_values_result, 0, {answer, size});
}

// ---- the request -------------------------------------------------------------

void end_request_state(connection& c) {
    c.active = 0;
    c.output_started = false;
    c.stdin_ended = false;
    c.aborted = false;
    c.stdin_left = 0;
    c.stdin_padding = 0;
    std::free(c.params);
    c.params = nullptr;
    c.params_size = 0;
    c.params_capacity = 0;
    if (!c.keep) {
        c.close_after = true;
    }
}

void answer_management_record(connection& c, const record& r) {
    if (r.type == get_values) {
        answer_get_values(c, r.content);
    } else {
        const char body[8] = {static_cast<char>(r.type), 0, 0, 0, 0, 0, 0, 0};
        send_record(c, unknown_type, 0, {body, sizeof body});
    }
}

// Answers a record that comes while a request runs and is not its body.
void answer_record_while_running(connection& c, const record& r) {
    if (r.id == 0) {
        answer_management_record(c, r);
    } else if (r.type == begin_request) {
        if (r.content.size() < 8) {
            c.broken = true;  // malformed, as before the request runs
        } else {
            send_end_request(c, r.id, 0, cant_mpx_conn);
        }
    } else if (r.type == abort_request && r.id == c.active) {
        c.aborted = true;
    }
}

// Standard input of the running request: the content of its FCGI_STDIN
// records, other records being handled as they come.
long read_request_stdin(void* context, char* out, std::size_t size) {
    connection& c = *static_cast<connection*>(context);
    while (c.stdin_left == 0) {
        record r;
        if (c.stdin_ended || c.aborted || !next_record(c, r)) {
            return 0;
        }
        if (r.type == stdin_stream && r.id == c.active) {
            // The empty record that ends the body goes whole, padding too.
            c.stdin_ended = r.content.empty();
            c.pos += c.stdin_ended ? r.size : header_size;
            c.stdin_left = r.content.size();
            c.stdin_padding = c.stdin_ended ? 0 : r.size - header_size - r.content.size();
        } else {
            c.pos += r.size;
            answer_record_while_running(c, r);
        }
    }
    const std::size_t n = std::min(size, c.stdin_left);
    std::memcpy(out, c.in + c.pos, n);
    c.pos += n;
    c.stdin_left -= n;
    if (c.stdin_left == 0) {
        c.pos += c.stdin_padding;
    }
    return static_cast<long>(n);
}

// Whether the next byte of the running request's standard input has already
// arrived: it stands in the current record, or the next record that has come
// in is this request's FCGI_STDIN.
bool request_stdin_has_arrived(void* context) {
    connection& c = *static_cast<connection*>(context);
    if (c.stdin_left > 0 || c.stdin_ended || c.aborted || c.broken) {
        return true;
    }
    (void)take_in_arrived(c);
    const auto* h = reinterpret_cast<const unsigned char*>(c.in + c.pos);
    const std::size_t buffered = c.end - c.pos;
    return buffered >= header_size + 1 && h[0] == protocol_version && h[1] == stdin_stream &&
           (h[2] << 8 | h[3]) == c.active;
}

// Reads the rest of the running request's body to its end, unlooked at.
void discard_request_stdin(connection& c) {
    char scratch[4096];
    while (read_request_stdin(&c, scratch, sizeof scratch) > 0) {
    }
}

// Standard output of the running request, in FCGI_STDOUT records. Some
// servers stop sending the body once the response has begun, so the rest of
// it is taken in before the first record goes out.
void write_request_stdout(void* context, std::string_view bytes) {
    connection& c = *static_cast<connection*>(context);
    if (!c.output_started) {
        discard_request_stdin(c);
        c.output_started = true;
    }
    while (!bytes.empty() && !c.broken && !c.aborted) {
        const std::size_t n = std::min(bytes.size(), max_content);
        send_record(c, stdout_stream, c.active, {bytes.data(), n});
        bytes.remove_prefix(n);
    }
}

// The parameters as "NAME=VALUE" texts, null-terminated. A name that holds
// "=" cannot be told apart in that form and is left out.
std::vector<const char*> environment_of(const connection& c, std::string& texts) {
    std::vector<std::size_t> starts;
    std::string_view data{c.params, c.params_size};
    std::string_view name;
    std::string_view value;
    while (take_pair(data, name, value)) {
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

void run_fastcgi_request(connection& c, request_handler handle) {
    std::string texts;
    const std::vector<const char*> environment = environment_of(c, texts);
    static text_input body;
    static text_output response;
    attach_text_source(body, {read_request_stdin, request_stdin_has_arrived, &c});
    limit_input(body, body_length(environment.data()));
    attach_text_sink(response, {write_request_stdout, &c});
    const int status = handle({environment.data(), body, response});
    flush_output(response);
    discard_request_stdin(c);
    if (!c.broken) {
        if (!c.aborted) {
            send_record(c, stdout_stream, c.active, {});
        }
        send_end_request(c, c.active, status, request_complete);
        send_gathered(c);
    }
    c.served = true;
    end_request_state(c);
}

// Answers a record that comes before the request runs. True when it
// completes the request's parameters: the request is ready to run.
bool handle_record(connection& c, const record& r) {
    if (r.id == 0) {
        answer_management_record(c, r);
    } else if (r.type == begin_request) {
        if (r.content.size() < 8) {
            c.broken = true;
        } else if (c.active != 0) {
            send_end_request(c, r.id, 0, cant_mpx_conn);
        } else {
            const auto* b = reinterpret_cast<const unsigned char*>(r.content.data());
            c.keep = (b[2] & keep_conn_flag) != 0;
            if ((unsigned{b[0]} << 8 | b[1]) == responder_role) {
                c.active = r.id;
            } else {
                send_end_request(c, r.id, 0, unknown_role);
                end_request_state(c);
            }
        }
    } else if (r.id != c.active) {
        // another request's record: ignored
    } else if (r.type == abort_request) {
        send_end_request(c, c.active, 0, request_complete);
        end_request_state(c);
    } else if (r.type == params) {
        if (r.content.empty()) {
            return true;
        }
        if (!append_params(c, r.content)) {
            c.broken = true;
        }
    } else if (r.type == stdin_stream) {
        c.broken = true;  // the body before the end of the parameters
    }
    return false;
}

// ---- connections ---------------------------------------------------------

// Before a request: waits until the peer sends something. False when the
// peer has gone, a stop was asked for, a new connection stays silent for
// silence_limit_ms, or another connection is waiting while this kept one is
// idle: it gives way, since a process serves one connection at a time.
bool wait_for_next_request(connection& c, int listener) {
    send_gathered(c);
    if (c.end == c.pos) {
        c.pos = c.end = 0;
        (void)take_in_arrived(c);
    }
    while (c.end == c.pos && !c.broken && !c.peer_done) {
        pollfd waiting[2] = {{c.fd, POLLIN, 0}, {listener, POLLIN, 0}};
        waiting_idle = 1;
        const int ready =
            stop_requested != 0 ? 0 : ::poll(waiting, c.served ? 2 : 1, c.served ? -1 : silence_limit_ms);
        waiting_idle = 0;
        if (ready == 0) {
            return false;
        }
        if (ready > 0 && waiting[0].revents != 0) {
            return receive(c, 0);
        }
        if (ready > 0 && waiting[1].revents != 0) {
            return false;
        }
    }
    return c.end > c.pos && !c.broken;
}

void serve_connection(connection& c, int fd, int listener, request_handler handle) {
    c.fd = fd;
    c.broken = false;
    c.peer_done = false;
    c.keep = false;
    c.close_after = false;
    c.served = false;
    c.pos = 0;
    c.end = 0;
    c.out_size = 0;
    record r;
    while (!c.broken && !c.close_after && stop_requested == 0) {
        if (c.active == 0 && !wait_for_next_request(c, listener)) {
            break;
        }
        if (!next_record(c, r)) {
            break;
        }
        c.pos += r.size;
        if (handle_record(c, r)) {
            run_fastcgi_request(c, handle);
        }
    }
    if (c.active != 0) {
        end_request_state(c);
    }
    if (!c.broken) {
        send_gathered(c);
    }
    ::close(fd);
    c.fd = -1;
}

}  // namespace

bool is_listening_socket(int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

int serve_fastcgi(int listener, request_handler handle) {
    // A stop that comes during a request is noted, and the request finished;
    // one that comes while the process is idle ends it at once.
    struct sigaction action {};
    action.sa_handler = note_stop_request;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    // Processes that share the listener wait in accept(), which wakes only
    // one of them for each connection.
    for (;;) {
        waiting_idle = 1;
        if (stop_requested != 0) {
            return 0;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            waiting_idle = 0;
            serve_connection(peer, fd, listener, handle);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd waiting{listener, POLLIN, 0};
            (void)::poll(&waiting, 1, -1);
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            ::usleep(10'000);
        }
    }
}
