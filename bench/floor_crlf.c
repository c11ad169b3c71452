/* Floor for a large template: copies confirm.html from the current directory
 * to standard output with each LF written as CR LF, and does nothing else.
 * Output goes out in full 64 KiB blocks, as a buffered writer sends it.
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static char in[1 << 16];
static char out[1 << 16];
static size_t used;

static int flush(void) {
    for (size_t done = 0; done < used;) {
        const ssize_t n = write(1, out + done, used - done);
        if (n <= 0) {
            return -1;
        }
        done += (size_t)n;
    }
    used = 0;
    return 0;
}

static int put(const char* data, size_t size) {
    while (size > 0) {
        if (used == sizeof out && flush() != 0) {
            return -1;
        }
        const size_t room = sizeof out - used;
        const size_t n = size < room ? size : room;
        memcpy(out + used, data, n);
        used += n;
        data += n;
        size -= n;
    }
    return 0;
}

int main(void) {
    const int fd = open("confirm.html", O_RDONLY);
    if (fd < 0) {
        return 2;
    }
    ssize_t n;
    while ((n = read(fd, in, sizeof in)) > 0) {
        const char *p = in, *end = in + n;
        while (p < end) {
            const char* lf = memchr(p, '\n', (size_t)(end - p));
            if (put(p, (size_t)((lf ? lf : end) - p)) != 0 || (lf && put("\r\n", 2) != 0)) {
                return 1;
            }
            p = lf ? lf + 1 : end;
        }
    }
    return n == 0 && flush() == 0 ? 0 : 1;
}
