/* Floor for one request through a web server: a FastCGI responder that does
 * the least a responder must do. On the listening socket it was given as
 * file descriptor 0, it takes one connection at a time, reads each request's
 * records until its standard input has ended (the empty FCGI_STDIN record),
 * and answers with a fixed page of SIZE bytes (a Content-type line, the empty
 * line and a body) and the end of the request. Parameters are not looked at.
 *
 *   floor_fastcgi SIZE
 */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The protocol's numbers that the floor needs: header size, record types,
 * the keep-connection flag, the largest record content. */
enum { header_size = 8, begin_request = 1, end_request = 3, standard_input = 5, standard_output = 6 };
enum { keep_connection = 1, max_page = 65535 };

static const char head[] = "Content-type: text/html\r\n\r\n";
static const char line[] = "<p>Thank you for signing the guestbook.</p>\r\n";
/* The whole answer: a standard-output record with the page, the empty one
 * that ends the stream, and the end of the request. */
static unsigned char answer[3 * header_size + max_page + header_size];
static size_t answer_size;
static unsigned char input[1 << 16];

static void put_header(unsigned char* at, int type, unsigned id, size_t length) {
    at[0] = 1;
    at[1] = (unsigned char)type;
    at[2] = (unsigned char)(id >> 8);
    at[3] = (unsigned char)id;
    at[4] = (unsigned char)(length >> 8);
    at[5] = (unsigned char)length;
    at[6] = 0;
    at[7] = 0;
}

/* Sets the request id in the prepared answer. */
static void address_answer(unsigned id) {
    for (size_t at = 0; at < answer_size;) {
        const size_t length = (size_t)answer[at + 4] << 8 | answer[at + 5];
        answer[at + 2] = (unsigned char)(id >> 8);
        answer[at + 3] = (unsigned char)id;
        at += header_size + length;
    }
}

static int send_all(int fd, const unsigned char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0;
        }
        bytes += n;
        size -= (size_t)n;
    }
    return 1;
}

/* Serves one connection until the peer closes it, or after a request that
 * did not ask to keep it. */
static void serve(int fd) {
    size_t used = 0;
    int keep = 0;
    for (;;) {
        const ssize_t n = read(fd, input + used, sizeof input - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        used += (size_t)n;
        size_t at = 0;
        while (used - at >= header_size) {
            const unsigned char* record = input + at;
            const size_t length = (size_t)record[4] << 8 | record[5];
            const size_t whole = header_size + length + record[6];
            if (used - at < whole) {
                break;
            }
            const unsigned id = (unsigned)record[2] << 8 | record[3];
            if (record[1] == begin_request && length >= 3) {
                keep = record[header_size + 2] & keep_connection;
            } else if (record[1] == standard_input && length == 0) {
                address_answer(id);
                if (!send_all(fd, answer, answer_size) || !keep) {
                    return;
                }
            }
            at += whole;
        }
        memmove(input, input + at, used - at);
        used -= at;
        if (used == sizeof input) {
            return;
        }
    }
}

int main(int argc, char** argv) {
    const long size = argc == 2 ? atol(argv[1]) : -1;
    const long body = size - (long)(sizeof head - 1);
    if (body < 0 || size > max_page) {
        return 2;
    }
    unsigned char* page = answer + header_size;
    memcpy(page, head, sizeof head - 1);
    for (long i = 0; i < body; ++i) {
        page[sizeof head - 1 + i] = (unsigned char)line[i % (sizeof line - 1)];
    }
    put_header(answer, standard_output, 0, (size_t)size);
    put_header(answer + header_size + size, standard_output, 0, 0);
    unsigned char* end = answer + 2 * header_size + size;
    put_header(end, end_request, 0, header_size);
    memset(end + header_size, 0, header_size); /* appStatus 0, FCGI_REQUEST_COMPLETE */
    answer_size = (size_t)(3 * header_size + size + header_size);
    signal(SIGPIPE, SIG_IGN);

    for (;;) {
        const int fd = accept(0, NULL, NULL);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return 1;
        }
        serve(fd);
        close(fd);
    }
}
