#include "text_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char cr = '\r';
constexpr char lf = '\n';
constexpr char end_of_file_mark = '\x1a';

void forget_special_bytes(text_input& in) {
    in.next_cr = text_input::unknown;
    in.next_mark = text_input::unknown;
}

void reset(text_input& in, int fd, bool regular_file) {
    in.fd = fd;
    in.source = {};
    in.regular_file = regular_file;
    in.at_end = false;
    in.consumed = 0;
    in.limit = no_input_limit;
    in.pos = 0;
    in.end = 0;
    forget_special_bytes(in);
}

// Waits until `fd` is ready for `events`, for a descriptor in non-blocking
// mode that has just answered EAGAIN.
void wait_until_ready(int fd, short events) {
    pollfd waiting{fd, events, 0};
    while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
    }
}

// One read of raw bytes: a read that would block waits, an interrupted one is
// tried again. Counts what arrived in `in.consumed`.
ssize_t read_raw(text_input& in, char* out, std::size_t size) {
    if (in.source.read != nullptr) {
        const ssize_t n = in.source.read(in.source.context, out, size);
        in.consumed += n > 0 ? static_cast<std::uint64_t>(n) : 0;
        return n;
    }
    for (;;) {
        const ssize_t n = ::read(in.fd, out, size);
        if (n >= 0) {
            in.consumed += static_cast<std::uint64_t>(n);
            return n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_until_ready(in.fd, POLLIN);
        } else if (errno != EINTR) {
            return n;
        }
    }
}

// How many raw bytes the limit still lets a read ask for; `past_limit`: the
// one byte after a CR that stands at the limit.
std::size_t allowed_by_limit(const text_input& in, std::size_t wanted, bool past_limit) {
    if (in.regular_file) {
        return wanted;
    }
    if (in.consumed >= in.limit) {
        return past_limit && in.consumed == in.limit ? std::min<std::size_t>(wanted, 1) : 0;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, in.limit - in.consumed));
}

// Fills the buffer after the bytes not yet delivered (at most one: a CR or a
// mark whose meaning depends on the byte after it). False when nothing came.
bool refill(text_input& in, bool past_limit = false) {
    if (in.at_end) {
        return false;
    }
    const std::size_t kept = in.end - in.pos;
    std::memmove(in.raw, in.raw + in.pos, kept);
    in.pos = 0;
    in.end = kept;
    forget_special_bytes(in);
    const std::size_t wanted = allowed_by_limit(in, sizeof in.raw - kept, past_limit);
    const ssize_t n = wanted == 0 ? 0 : read_raw(in, in.raw + kept, wanted);
    if (n <= 0) {
        in.at_end = true;
        return false;
    }
    in.end = kept + static_cast<std::size_t>(n);
    // A regular file gives fewer bytes than asked for only at its end, so
    // asking again would only be told so.
    in.at_end = in.regular_file && static_cast<std::size_t>(n) < wanted;
    return true;
}

bool input_has_arrived(const text_input& in) {
    if (in.source.read != nullptr) {
        return in.source.has_arrived(in.source.context);
    }
    pollfd waiting{in.fd, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
}

std::size_t next_position(const text_input& in, std::size_t& cached, char byte) {
    if (cached == text_input::unknown || cached < in.pos) {
        const void* found = std::memchr(in.raw + in.pos, byte, in.end - in.pos);
        cached = found ? static_cast<std::size_t>(static_cast<const char*>(found) - in.raw) : in.end;
    }
    return cached;
}

// Copies the plain bytes from in.pos up to the next CR or 0x1A, at most
// `room` of them, and returns how many.
std::size_t copy_plain_run(text_input& in, char* out, std::size_t room) {
    const std::size_t stop = std::min({next_position(in, in.next_cr, cr),
                                       next_position(in, in.next_mark, end_of_file_mark), in.pos + room});
    const std::size_t count = stop - in.pos;
    std::memcpy(out, in.raw + in.pos, count);
    in.pos = stop;
    return count;
}

// Whether the CR or 0x1A at in.pos is left for the next call: it is the last
// byte buffered, so its meaning depends on a byte not yet read, and the
// characters before it are handed over first rather than kept waiting.
bool judge_on_next_call(const text_input& in, std::size_t produced) {
    return produced > 0 && in.pos + 1 == in.end;
}

// Whether to read on to judge the CR at in.pos, the last byte buffered: a
// regular file has its next byte (or its end) at hand, and a reader that may
// take more than this one character would wait for more anyway; a reader at
// its limit, or at the input's limit, goes by the next byte only when it has
// already arrived.
bool may_read_past_carriage_return(const text_input& in, std::size_t room) {
    if (in.regular_file) {
        return true;
    }
    if (in.consumed >= in.limit) {
        return in.consumed == in.limit && input_has_arrived(in);
    }
    return room > 1 || input_has_arrived(in);
}

// Takes the CR at in.pos, with the LF after it when there is one, and gives
// the character it stands for.
char take_carriage_return(text_input& in, std::size_t room) {
    if (in.pos + 1 == in.end && may_read_past_carriage_return(in, room)) {
        refill(in, true);
    }
    if (in.pos + 1 < in.end && in.raw[in.pos + 1] == lf) {
        in.pos += 2;
        return lf;
    }
    ++in.pos;
    return cr;
}

// Whether the 0x1A at in.pos ends the input: always, but in a regular file
// only as its last byte (which is then not delivered).
bool mark_ends_input(text_input& in) {
    if (!in.regular_file) {
        in.at_end = true;
        return true;
    }
    return in.pos + 1 == in.end && !refill(in);
}

}  // namespace

void attach_text_input(text_input& in, int fd) {
    struct stat st {};
    reset(in, fd, ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
}

// A source is three words, taken by value as the sink is.
// cppcheck-suppress passedByValue
void attach_text_source(text_input& in, byte_source source) {
    reset(in, -1, false);
    in.source = source;
}

void limit_input(text_input& in, std::uint64_t raw_bytes) {
    in.limit = raw_bytes;
}

bool open_text_input(text_input& in, const char* path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    reset(in, fd, S_ISREG(st.st_mode));
    return true;
}

int close_text_input(text_input& in) {
    const int result = ::close(in.fd);
    in.fd = -1;
    return result == 0 ? 0 : -1;
}

std::size_t read_text(text_input& in, char* out, std::size_t limit) {
    std::size_t produced = 0;
    while (produced < limit) {
        if (in.pos == in.end && (produced > 0 || !refill(in))) {
            break;  // hand over what is here rather than wait for more
        }
        produced += copy_plain_run(in, out + produced, limit - produced);
        if (produced == limit || in.pos == in.end) {
            continue;
        }
        if (judge_on_next_call(in, produced)) {
            break;
        }
        if (in.raw[in.pos] != end_of_file_mark) {
            const char taken = take_carriage_return(in, limit - produced);
            out[produced++] = taken;
        } else if (mark_ends_input(in)) {
            in.pos = in.end;
            break;
        } else {
            out[produced++] = end_of_file_mark;
            ++in.pos;
        }
    }
    return produced;
}

std::size_t read_bytes(text_input& in, char* out, std::size_t limit) {
    if (in.pos < in.end) {
        const std::size_t n = std::min(limit, in.end - in.pos);
        std::memcpy(out, in.raw + in.pos, n);
        in.pos += n;
        return n;
    }
    const std::size_t wanted = in.at_end ? 0 : allowed_by_limit(in, limit, false);
    const ssize_t n = wanted == 0 ? 0 : read_raw(in, out, wanted);
    if (n <= 0) {
        in.at_end = limit > 0;
        return 0;
    }
    return static_cast<std::size_t>(n);
}

void discard_input(text_input& in, std::uint64_t total) {
    if (in.regular_file) {
        return;
    }
    while (in.consumed < total) {
        const std::uint64_t wanted = total - in.consumed;
        if (read_raw(in, in.raw, static_cast<std::size_t>(std::min<std::uint64_t>(wanted, sizeof in.raw))) <=
            0) {
            break;
        }
    }
    in.pos = in.end = 0;
    in.at_end = true;
    forget_special_bytes(in);
}

namespace {

// Writes `bytes` where the stream goes. A write to a descriptor that would
// block waits until it takes more; any other failure drops the rest.
void write_out(text_output& out, std::string_view bytes) {
    if (out.sink.write != nullptr) {
        out.sink.write(out.sink.context, bytes);
        return;
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_until_ready(out.fd, POLLOUT);
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

}  // namespace

void attach_text_output(text_output& out, int fd) {
    out.fd = fd;
    out.sink = {};
    out.size = 0;
}

void attach_text_sink(text_output& out, byte_sink sink) {
    out.fd = -1;
    out.sink = sink;
    out.size = 0;
}

void flush_output(text_output& out) {
    if (out.size > 0) {
        write_out(out, {out.buffer, out.size});
    }
    out.size = 0;
}

void write_bytes(text_output& out, std::string_view bytes) {
    if (bytes.size() <= sizeof out.buffer - out.size) {
        std::memcpy(out.buffer + out.size, bytes.data(), bytes.size());
        out.size += bytes.size();
        return;
    }
    if (bytes.size() >= sizeof out.buffer) {
        flush_output(out);
        write_out(out, bytes);
        return;
    }
    while (!bytes.empty()) {
        if (out.size == sizeof out.buffer) {
            flush_output(out);
        }
        const std::size_t n = std::min(bytes.size(), sizeof out.buffer - out.size);
        std::memcpy(out.buffer + out.size, bytes.data(), n);
        out.size += n;
        bytes.remove_prefix(n);
    }
}

void write_text(text_output& out, std::string_view text) {
    for (;;) {
        const void* found = std::memchr(text.data(), lf, text.size());
        if (found == nullptr) {
            write_bytes(out, text);
            return;
        }
        const auto line_end = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        if (line_end + 2 <= sizeof out.buffer - out.size) {
            std::memcpy(out.buffer + out.size, text.data(), line_end);
            out.size += line_end;
            out.buffer[out.size++] = cr;
            out.buffer[out.size++] = lf;
        } else {
            write_bytes(out, {text.data(), line_end});
            write_bytes(out, "\r\n");
        }
        text.remove_prefix(line_end + 1);
    }
}
