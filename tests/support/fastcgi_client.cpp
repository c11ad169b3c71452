/*
 * Builds FastCGI requests as byte strings and turns a responder's byte stream back into records,
 * then into one answer per request. exchange() walks the whole path: request_bytes() joins the
 * begin, params and stdin records, send() writes them, receive_until() collects what comes back
 * through take_records(), and answer_of() folds the records of one id together. The connection
 * carries the state between calls: `pending` keeps an incomplete record, and `records` grows until
 * a caller clears it. A failed setup aborts the process, whereas a responder that has gone shows
 * as a false result, `closed` or `timed_out`.
 */
#include "fastcgi_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fcgi {

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::perror(what);
        std::abort();
    }
}

}  // namespace

std::string record(unsigned char type, std::uint16_t id, std::string_view content, unsigned char padding,
                   unsigned char version) {
    // The header's length field has 16 bits, so without this check the cast below would announce
    // 65536 bytes as 0 and the content would be read as the next header.
    require(content.size() <= max_content, "record content too long");
    std::string out;
    append_header(out, {version, type, id, static_cast<std::uint16_t>(content.size()), padding});
    out += content;
    out.append(padding, '\0');
    return out;
}

std::string begin(std::uint16_t id, unsigned char flags, std::uint16_t role) {
    std::string body;
    append_begin_body(body, {role, flags});
    return record(begin_request, id, body);
}

std::string pair(std::string_view name, std::string_view value) {
    std::string out;
    append_pair(out, name, value);
    return out;
}

// The pairs follow one another with no separator, as each carries its own lengths; order and
// duplicates are kept. An empty list gives an empty string.
std::string encode_pairs(const pairs& list) {
    std::string out;
    for (const auto& [name, value] : list) {
        out += pair(name, value);
    }
    return out;
}

std::string stream(unsigned char type, std::uint16_t id, std::string_view content,
                   const std::vector<std::size_t>& cuts, bool end, unsigned char padding) {
    std::string out;
    std::size_t at = 0;
    // `at` carries over from call to call, so a cut that is 0, repeated or behind it adds no
    // record; an empty one would end the stream early. For 10 bytes and the cuts 4, 4 and 20, the
    // records hold 4 and 6 bytes, then comes the empty one.
    const auto piece = [&](std::size_t until) {
        while (at < until) {
            const std::size_t n = std::min(until - at, max_content);
            out += record(type, id, content.substr(at, n), padding);
            at += n;
        }
    };
    for (const std::size_t cut : cuts) {
        piece(std::min(cut, content.size()));
    }
    piece(content.size());
    if (end) {
        out += record(type, id, {}, padding);
    }
    return out;
}

// `size` must be above 0, or `at` would never move. A size of 4 and a total of 10 give the cuts 4
// and 8, so records of 4, 4 and 2 bytes; a cut at `total` itself is not made.
std::vector<std::size_t> cuts_every(std::size_t size, std::size_t total) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = size; at < total; at += size) {
        cuts.push_back(at);
    }
    return cuts;
}

std::vector<received> take_records(std::string& bytes) {
    std::vector<received> records;
    std::size_t at = 0;
    // `at` moves only past records that are wholly there, so the subtraction cannot wrap below
    // zero.
    while (bytes.size() - at >= header_size) {
        const record_header h = read_header(std::string_view(bytes).substr(at));
        if (bytes.size() - at < record_size(h)) {
            break;
        }
        records.push_back(
            {h.version, h.type, h.id, bytes.substr(at + header_size, h.content_size), h.padding});
        at += record_size(h);
    }
    bytes.erase(0, at);
    return records;
}

std::string describe(const endpoint& where) {
    return where.port != 0 ? "127.0.0.1:" + std::to_string(where.port) : where.socket.string();
}

connection connect_to(const endpoint& where) {
    connection c;
    sockaddr_un unix_address{};
    sockaddr_in tcp_address{};
    const sockaddr* address = nullptr;
    socklen_t size = 0;
    if (where.port != 0) {
        tcp_address.sin_family = AF_INET;
        tcp_address.sin_port = htons(static_cast<std::uint16_t>(where.port));
        tcp_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address = reinterpret_cast<const sockaddr*>(&tcp_address);
        size = sizeof tcp_address;
    } else {
        unix_address.sun_family = AF_UNIX;
        const std::string path = where.socket.string();
        // Strictly less, because the copy below takes the terminating zero as well.
        require(path.size() < sizeof unix_address.sun_path, "socket path too long");
        std::memcpy(unix_address.sun_path, path.c_str(), path.size() + 1);
        address = reinterpret_cast<const sockaddr*>(&unix_address);
        size = sizeof unix_address;
    }
    c.fd = ::socket(where.port != 0 ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(c.fd >= 0, "socket");
    // A responder that stops reading fails the sender instead of hanging it.
    const timeval send_limit{20, 0};
    require(::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) == 0, "setsockopt");
    // disconnect() leaves the descriptor at -1, so a later send() fails and receive_until()
    // returns without waiting.
    if (::connect(c.fd, address, size) != 0) {
        disconnect(c);
        c.closed = true;  // nobody listens any more
    }
    return c;
}

// Resetting the descriptor makes a second call harmless; otherwise it could close a number that
// has since been given to another file.
void disconnect(connection& c) {
    if (c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
    }
}

// One call may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL makes
// a closed connection an error here instead of a SIGPIPE that would kill the tests. After false,
// some of the bytes may already have gone out.
bool send(connection& c, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool receive_until(connection& c, const std::function<bool(const std::vector<received>&)>& done,
                   std::chrono::milliseconds quiet) {
    // `done` is asked before the first read, so records already received can satisfy it. `quiet`
    // starts anew with each poll: it limits the silence, not the whole wait.
    while (!done(c.records)) {
        if (c.closed || c.fd < 0) {
            return false;
        }
        pollfd waiting{c.fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(quiet.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            c.timed_out = true;
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        // A reset counts as closing, just as an orderly end does.
        if (n <= 0) {
            c.closed = true;
            continue;
        }
        c.pending.append(chunk, static_cast<std::size_t>(n));
        for (received& r : take_records(c.pending)) {
            c.records.push_back(std::move(r));
        }
    }
    return true;
}

// The condition never holds, so reading stops only at the end of the connection or after the
// silence. Records that arrive meanwhile are kept in the connection.
bool closes(connection& c, std::chrono::milliseconds quiet) {
    (void)receive_until(
        c, [](const std::vector<received>&) { return false; }, quiet);
    return c.closed;
}

bool has_end_request(const std::vector<received>& records, std::uint16_t id) {
    return std::any_of(records.begin(), records.end(),
                       [id](const received& r) { return r.type == end_request && r.id == id; });
}

answer answer_of(const std::vector<received>& records, std::uint16_t id) {
    answer a;
    for (const received& r : records) {
        if (r.id != id) {
            continue;
        }
        if (r.version != 1) {
            a.well_formed = false;
        }
        // Tested before this record's own type is looked at, so the first end record is not
        // counted as late but a second one is.
        if (a.ended) {
            a.out_after_end = true;
        }
        if (r.type == stdout_stream) {
            if (r.content.empty()) {
                a.stdout_ended = true;
            } else {
                if (a.stdout_ended) {
                    a.out_after_end = true;
                }
                ++a.stdout_records;
                a.out += r.content;
            }
        } else if (r.type == stderr_stream) {
            if (r.content.empty()) {
                a.stderr_ended = true;
            } else if (a.stderr_ended) {
                a.out_after_end = true;
            }
            a.err += r.content;
        } else if (r.type == end_request) {
            // Set before the body is read: a malformed end still ends the request, with both
            // statuses left at 0 and `well_formed` false.
            a.ended = true;
            end_body body;
            if (!read_end_body(r.content, body)) {
                a.well_formed = false;
                continue;
            }
            a.app_status = body.app_status;
            a.protocol_status = body.protocol_status;
        }
    }
    return a;
}

// The cuts and the padding apply to the body alone. An empty body still sends the empty stdin
// record that ends the stream.
std::string request_bytes(const request& r) {
    return begin(r.id, r.flags) + stream(params, r.id, encode_pairs(r.params)) +
           stream(stdin_stream, r.id, r.body, r.cuts, true, r.padding);
}

answer exchange(connection& c, const request& r) {
    // Earlier requests on this connection may have used the same id, and their end records would
    // satisfy the wait at once; only records from this index on count.
    const std::size_t first = c.records.size();
    if (!send(c, request_bytes(r))) {
        return {};
    }
    (void)receive_until(c, [&](const std::vector<received>& records) {
        return std::any_of(records.begin() + static_cast<std::ptrdiff_t>(first), records.end(),
                           [&](const received& x) { return x.type == end_request && x.id == r.id; });
    });
    return answer_of({c.records.begin() + static_cast<std::ptrdiff_t>(first), c.records.end()}, r.id);
}

}  // namespace fcgi
