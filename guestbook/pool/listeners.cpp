/*
 * Opens a pool's listening socket, on a Unix path or a TCP address, and reads how full its accept
 * queue is. open_listener picks the kind by the first character of the address and returns a
 * descriptor the caller owns, or -1 with the reason in `error`. Both kinds allow for a killed
 * supervisor: a Unix socket left behind is replaced once its maker is gone, and a TCP port still
 * held is tried again for a while. listen_queue works from the descriptor alone, asking netlink
 * for a Unix socket and TCP_INFO for a TCP one.
 */
#include "listeners.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// 600 tries with 100,000 microseconds between them wait about a minute for the port.
constexpr int bind_tries = 600;
constexpr useconds_t bind_retry_us = 100'000;

bool is_unix_path(const std::string& listen) {
    return !listen.empty() && listen.front() == '/';
}

// Reads errno, so call it before any close or unlink that could change it.
std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Whether a live process listens on the Unix socket at `path`. The socket
// of a supervisor that was killed still takes connections while one of its
// processes finishes a request, but the process that made it is gone.
bool served(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    bool live = false;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        ucred maker{};
        socklen_t size = sizeof maker;
        // For a connected Unix socket, SO_PEERCRED gives the process that called listen. Signal 0
        // only tests whether that process exists: ESRCH alone means it is gone, while EPERM means
        // it lives under another user. When the maker cannot be learned, the socket counts as
        // served, so that it is not taken from a running process.
        live = ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &maker, &size) != 0 || maker.pid <= 0 ||
               ::kill(maker.pid, 0) == 0 || errno != ESRCH;
    }
    ::close(probe);
    return live;
}

int open_unix_listener(const pool_config& pool, uid_t owner, gid_t group, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null needs a place too, so with Linux's 108 bytes a path may have at most
    // 107.
    if (pool.listen.size() >= sizeof address.sun_path) {
        error = pool.listen + ": the path is too long for a socket";
        return -1;
    }
    std::memcpy(address.sun_path, pool.listen.c_str(), pool.listen.size() + 1);
    struct stat existing {};
    // lstat does not follow a symbolic link, so a link at the path is refused as not a socket. An
    // ordinary file put there by a wrong setting is likewise left alone.
    if (::lstat(pool.listen.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = pool.listen + ": is there and is not a socket";
            return -1;
        }
        // This has to come before the unlink: removing the path of a live socket would cut its
        // server off from new clients. The unlink is needed because bind fails on a path that
        // exists.
        if (served(address)) {
            error = pool.listen + ": another process serves this socket";
            return -1;
        }
        ::unlink(pool.listen.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = system_error("socket");
        return -1;
    }
    // Nobody may connect before the socket has its owner and mode.
    const mode_t old_mask = ::umask(0177);
    // bind creates the file with the mask applied, so it starts with at most mode 0600. The mask
    // belongs to the whole process and is put back at once, whether or not bind succeeded.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(old_mask);
    if (!bound) {
        error = system_error(pool.listen);
        ::close(fd);
        return -1;
    }
    // listen comes last: until then connections are refused, so none is taken under the wrong
    // owner or mode. The error text is made before the cleanup, which may change errno.
    if (::chown(pool.listen.c_str(), owner, group) != 0 ||
        ::chmod(pool.listen.c_str(), pool.socket_mode) != 0 || ::listen(fd, pool.backlog) != 0) {
        error = system_error(pool.listen);
        ::unlink(pool.listen.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

int open_tcp_listener(const pool_config& pool, std::string& error) {
    // The last colon splits host from port because an IPv6 address has colons of its own:
    // "[::1]:9000" gives "[::1]" and "9000", and the brackets are then removed for getaddrinfo.
    const auto colon = pool.listen.rfind(':');
    std::string host = pool.listen.substr(0, colon);
    const std::string port = pool.listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The numeric flags rule out name lookups, so opening a listener does not depend on DNS or a
    // services file.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int failed = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failed != 0) {
        error = pool.listen + ": not a numeric address and port: " + ::gai_strerror(failed);
        return -1;
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_REUSEADDR lets the bind succeed while old connections linger in TIME_WAIT, but not while
    // another socket still listens on the port; that case is left to the retries below.
    bool bound = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                 ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    // The processes of a supervisor that was killed hold the port until they
    // have finished their requests and taken the stop it left them.
    for (int tries = 0; fd >= 0 && !bound && errno == EADDRINUSE && tries < bind_tries; ++tries) {
        ::usleep(bind_retry_us);
        bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    }
    // A bind that failed for a reason other than EADDRINUSE gets here without waiting.
    const bool ready = bound && ::listen(fd, pool.backlog) == 0;
    ::freeaddrinfo(found);
    if (!ready) {
        error = system_error(pool.listen);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// A Unix listener's queue, from the kernel's socket diagnostics: the reply
// for the socket whose inode is the listener's gives the connections
// waiting and the backlog.
bool unix_listen_queue(int listener, unsigned& waiting, unsigned& length) {
    // fstat on the descriptor gives the socket's own inode, the number the diagnostics report; the
    // file at the socket's path has a different one.
    struct stat self {};
    if (::fstat(listener, &self) != 0) {
        return false;
    }
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) {
        return false;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } asked{};
    asked.header.nlmsg_len = sizeof asked;
    asked.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // A dump returns every Unix socket in the wanted state, so the replies are searched for the
    // listener's inode.
    asked.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    asked.request.sdiag_family = AF_UNIX;
    asked.request.udiag_states = 1U << 10;  // TCP_LISTEN, the state a listening Unix socket reports
    asked.request.udiag_show = UDIAG_SHOW_RQLEN;
    bool found = false;
    if (::send(diag, &asked, sizeof asked, 0) == static_cast<ssize_t>(sizeof asked)) {
        // The buffer is read through nlmsghdr pointers and needs that type's alignment.
        alignas(nlmsghdr) char buffer[16384];
        bool done = false;
        // The dump may arrive as several datagrams, each with several messages. Reading stops at
        // the listener's entry, the end or error message, or a failed recv; only the first of
        // these sets the results.
        while (!done && !found) {
            const ssize_t n = ::recv(diag, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            auto size = static_cast<unsigned>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, size); h = NLMSG_NEXT(h, size)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
                if (message->udiag_ino != self.st_ino) {
                    continue;
                }
                // What remains of the message after its fixed part is the attribute list; RTA_NEXT
                // lowers `rest` as it goes, and RTA_OK stops at its end.
                auto rest = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
                for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message) + 1);
                     RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
                    if (a->rta_type == UNIX_DIAG_RQLEN) {
                        const auto* queue = static_cast<const unix_diag_rqlen*>(RTA_DATA(a));
                        // For a listening socket these two fields hold the connections not yet
                        // accepted and the backlog limit, not byte counts.
                        waiting = queue->udiag_rqueue;
                        length = queue->udiag_wqueue;
                        found = true;
                    }
                }
            }
        }
    }
    ::close(diag);
    return found;
}

}  // namespace

int open_listener(const pool_config& pool, uid_t owner, gid_t group, std::string& error) {
    // `owner` and `group` matter only for a Unix path, since a TCP socket has no file to own.
    return is_unix_path(pool.listen) ? open_unix_listener(pool, owner, group, error)
                                     : open_tcp_listener(pool, error);
}

std::string described_address(const std::string& listen) {
    return (is_unix_path(listen) ? "unix:" : "tcp:") + listen;
}

bool listen_queue(int listener, unsigned& waiting, unsigned& length) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // The family is taken from the socket itself, so the caller need not keep the address it was
    // opened with.
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return false;
    }
    if (address.ss_family == AF_UNIX) {
        return unix_listen_queue(listener, waiting, length);
    }
    // For a listening TCP socket the kernel reports its accept queue here.
    tcp_info info{};
    socklen_t info_size = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &info_size) != 0) {
        return false;
    }
    // On a listening socket these fields carry the current queue and its limit; on a connected one
    // they would count segments, so pass only a listener.
    waiting = info.tcpi_unacked;
    length = info.tcpi_sacked;
    return true;
}
