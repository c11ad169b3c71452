/* Floor for one request: reads the body (CONTENT_LENGTH bytes at most, or up
 * to the end of input) and writes a fixed page of SIZE bytes.
 *
 *   floor_page SIZE
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char line[] = "<p>Thank you for signing the guestbook.</p>\r\n";
static char page[1 << 16];
static char body[1 << 16];

int main(int argc, char** argv) {
    const long size = argc == 2 ? atol(argv[1]) : -1;
    if (size < 0 || size > (long)sizeof page) {
        return 2;
    }
    const char* length_text = getenv("CONTENT_LENGTH");
    long long left = length_text ? atoll(length_text) : 0;
    while (left > 0) {
        const ssize_t n = read(0, body, left < (long long)sizeof body ? (size_t)left : sizeof body);
        if (n <= 0) {
            break;
        }
        left -= n;
    }
    for (long i = 0; i < size; ++i) {
        page[i] = line[i % (sizeof line - 1)];
    }
    for (long done = 0; done < size;) {
        const ssize_t n = write(1, page + done, (size_t)(size - done));
        if (n <= 0) {
            return 1;
        }
        done += n;
    }
    return 0;
}
