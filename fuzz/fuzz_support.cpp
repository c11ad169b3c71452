/*
 * Gives fuzz targets descriptor-level file helpers and a record of heap blocks, kept in one static
 * table that the allocator hooks fill and stop_heap_watch copies out. The hooks must be installed
 * before watching starts, and they ignore other threads. Functions that hand back a descriptor or
 * blocks leave the caller to pass them to the matching restore or release call. The scratch and
 * starting directories are each set up on first use and then kept for the process. Failed checks
 * abort, which skips exit handlers, so the scratch directory then stays on disk.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void fuzz_failure(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "\n%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

// With "--" as separator, "a--b" yields "a" and leaves "b". "a" and "a--" both yield "a" and leave
// nothing, so the caller cannot tell them apart. An empty separator matches at 0 and takes
// nothing.
std::string_view take_part(std::string_view& data, std::string_view separator) {
    const std::size_t at = data.find(separator);
    const std::string_view part = data.substr(0, at);
    data = at == std::string_view::npos ? std::string_view{} : data.substr(at + separator.size());
    return part;
}

namespace {

bool descriptor_is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

void write_all(int fd, std::string_view bytes) {
    // A pipe may accept only part of the bytes, so the loop resends the remainder.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        FUZZ_CHECK(n > 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

const std::string& scratch_directory() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillnote-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return pattern;
    }();
    // Registered after `path` is built, so at exit the handler runs before `path` is destroyed and
    // can still read it.
    static const bool cleanup_registered = std::atexit([] { remove_path(scratch_directory().c_str()); }) == 0;
    (void)cleanup_registered;
    return path;
}

// The first call fixes the directory, so it must come before any chdir; enter_scratch_directory
// sees to that.
int starting_directory() {
    static const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// A fixed array, because recording happens inside the malloc hook, where a growing container would
// allocate and re-enter it.
struct heap_watch_state {
    static constexpr std::size_t capacity = std::size_t{1} << 18;
    const volatile void* held[capacity];
    std::size_t count = 0;
    bool overflowed = false;
    bool watching = false;
    pthread_t owner{};
};

heap_watch_state heap_watch;

void heap_watch_malloc(const volatile void* block, std::size_t) {
    if (!heap_watch.watching || !pthread_equal(pthread_self(), heap_watch.owner)) {
        return;
    }
    if (heap_watch.count == heap_watch_state::capacity) {
        heap_watch.overflowed = true;
        return;
    }
    heap_watch.held[heap_watch.count++] = block;
}

void heap_watch_free(const volatile void* block) {
    if (!heap_watch.watching || !pthread_equal(pthread_self(), heap_watch.owner)) {
        return;
    }
    // Searches from the newest block. One taken before watching began is not found and changes
    // nothing.
    for (std::size_t i = heap_watch.count; i-- > 0;) {
        if (heap_watch.held[i] == block) {
            // Closes the gap by shifting, which keeps the blocks oldest first: with 5 held and i =
            // 1, the last 3 move down one place.
            std::memmove(&heap_watch.held[i], &heap_watch.held[i + 1],
                         (heap_watch.count - i - 1) * sizeof heap_watch.held[0]);
            --heap_watch.count;
            return;
        }
    }
}

}  // namespace

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (!descriptor_is_open(fd)) {
            // open returns the lowest free descriptor, and the loop has already filled those
            // below, so the result must be fd.
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened != fd) {
                std::fprintf(stderr, "cannot open /dev/null as descriptor %d\n", fd);
                std::abort();
            }
        }
    }
}

descriptor_snapshot take_descriptor_snapshot() {
    descriptor_snapshot snapshot;
    while (descriptor_is_open(snapshot.lowest_free)) {
        ++snapshot.lowest_free;
    }
    // With 0 to 2 and 5 open, lowest_free is 3 and bit 2 is set, giving open_above = 4.
    for (int i = 0; i < 32; ++i) {
        if (descriptor_is_open(snapshot.lowest_free + i)) {
            snapshot.open_above |= 1u << i;
        }
    }
    return snapshot;
}

int capture_standard_output(int capture) {
    FUZZ_CHECK(::ftruncate(capture, 0) == 0);
    // Truncating does not move the file offset; without this, new output would start after a gap
    // of zero bytes.
    FUZZ_CHECK(::lseek(capture, 0, SEEK_SET) == 0);
    const int saved = ::dup(STDOUT_FILENO);
    FUZZ_CHECK(saved >= 0);
    FUZZ_CHECK(::dup2(capture, STDOUT_FILENO) == STDOUT_FILENO);
    return saved;
}

std::string restore_standard_output(int saved, int capture) {
    FUZZ_CHECK(::dup2(saved, STDOUT_FILENO) == STDOUT_FILENO);
    ::close(saved);
    std::string written;
    char chunk[65536];
    ssize_t n;
    off_t offset = 0;
    // Standard output shared this file's offset, which now stands after the written text, so
    // reading uses its own offset from 0.
    while ((n = ::pread(capture, chunk, sizeof chunk, offset)) > 0) {
        written.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    return written;
}

std::string read_whole_file(const char* path) {
    std::string bytes;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    FUZZ_CHECK(fd >= 0);
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

void write_whole_file(const char* path, std::string_view bytes) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    write_all(fd, bytes);
    ::close(fd);
}

// Visits contents before their directory, as removal needs, and removes symbolic links without
// following them. A path that does not exist is ignored.
void remove_path(const char* path) {
    (void)::nftw(
        path, [](const char* name, const struct stat*, int, FTW*) { return ::remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void enter_scratch_directory() {
    (void)starting_directory();
    FUZZ_CHECK(::chdir(scratch_directory().c_str()) == 0);
}

void leave_scratch_directory() {
    FUZZ_CHECK(::fchdir(starting_directory()) == 0);
}

void install_heap_watch() {
    heap_watch.owner = pthread_self();
    if (__sanitizer_install_malloc_and_free_hooks(heap_watch_malloc, heap_watch_free) == 0) {
        std::fprintf(stderr, "cannot install the heap hooks\n");
        std::abort();
    }
}

void start_heap_watch() {
    heap_watch.count = 0;
    heap_watch.overflowed = false;
    heap_watch.watching = true;
}

std::vector<void*> stop_heap_watch() {
    // Must come first, or the vector's own storage below would be recorded as a held block.
    heap_watch.watching = false;
    FUZZ_CHECK(!heap_watch.overflowed);
    std::vector<void*> held;
    held.reserve(heap_watch.count);
    for (std::size_t i = 0; i < heap_watch.count; ++i) {
        held.push_back(const_cast<void*>(heap_watch.held[i]));
    }
    return held;
}

void release_blocks(const std::vector<void*>& held) {
    for (void* block : held) {
        std::free(block);
    }
}
