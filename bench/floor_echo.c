/* Floor for a large body: reads the body (CONTENT_LENGTH bytes) into memory
 * and writes it twice, as the confirmation page shows the message twice.
 */
#include <stdlib.h>
#include <unistd.h>

static int write_all(const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(1, data + done, size - done);
        if (n <= 0) {
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

int main(void) {
    const char* length_text = getenv("CONTENT_LENGTH");
    const long long length = length_text ? atoll(length_text) : 0;
    if (length <= 0) {
        return 2;
    }
    char* body = malloc((size_t)length);
    if (body == NULL) {
        return 1;
    }
    size_t stored = 0;
    while (stored < (size_t)length) {
        const ssize_t n = read(0, body + stored, (size_t)length - stored);
        if (n <= 0) {
            break;
        }
        stored += (size_t)n;
    }
    return write_all(body, stored) == 0 && write_all(body, stored) == 0 ? 0 : 1;
}
