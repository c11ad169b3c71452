#pragma once

// Plumbing shared by the fuzz targets: failing a run, standard input and
// output redirection, a scratch site directory, descriptor and heap watching.
// Each target is a single translation unit, so everything here is inline.

#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Ends the run as a finding: libFuzzer keeps the input that got here.
[[noreturn]] inline void fuzz_failure(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "\n%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition)                             \
    do {                                                  \
        if (!(condition)) {                               \
            fuzz_failure(#condition, __FILE__, __LINE__); \
        }                                                 \
    } while (false)

// ---- splitting the fuzz input ----------------------------------------------

// The part of `data` before the first `separator` (all of it when there is
// none); `data` keeps what follows the separator.
inline std::string_view take_part(std::string_view& data, std::string_view separator) {
    const std::size_t at = data.find(separator);
    const std::string_view part = data.substr(0, at);
    data = at == std::string_view::npos ? std::string_view{} : data.substr(at + separator.size());
    return part;
}

// ---- descriptors -------------------------------------------------------------

inline bool descriptor_is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// libFuzzer may be started with a standard descriptor closed (CI without
// stdin); the targets replace and restore 0 and 1, so give them /dev/null.
inline void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (!descriptor_is_open(fd)) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened != fd) {
                std::fprintf(stderr, "cannot open /dev/null as descriptor %d\n", fd);
                std::abort();
            }
        }
    }
}

// Which of the descriptors just above the lowest free one are open. Anything a
// run opens lands in that window, so an unchanged snapshot after the run shows
// that the run left no descriptor open.
struct descriptor_snapshot {
    int lowest_free = 0;
    unsigned open_above = 0;
};

inline descriptor_snapshot take_descriptor_snapshot() {
    descriptor_snapshot snapshot;
    while (descriptor_is_open(snapshot.lowest_free)) {
        ++snapshot.lowest_free;
    }
    for (int i = 0; i < 32; ++i) {
        if (descriptor_is_open(snapshot.lowest_free + i)) {
            snapshot.open_above |= 1u << i;
        }
    }
    return snapshot;
}

inline bool same_descriptors(const descriptor_snapshot& a, const descriptor_snapshot& b) {
    return a.lowest_free == b.lowest_free && a.open_above == b.open_above;
}

// ---- standard input ----------------------------------------------------------

inline void write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

inline int memory_file(const char* name, std::string_view bytes) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    write_all(fd, bytes);
    FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

struct replaced_input {
    int saved = -1;
    int writer = -1;            // a pipe's write end, while it is held open
    std::size_t delivered = 0;  // how many of the bytes standard input holds
};

// Makes standard input a regular file (a memory file) holding `bytes`, or a
// pipe holding them. A pipe takes only what it can buffer, so the writer never
// waits; `delivered` says how much that was. Its write end is closed, unless
// `hold_open` asks to keep it (then close_pipe_writer closes it).
inline replaced_input replace_standard_input(std::string_view bytes, bool regular_file,
                                             bool hold_open = false) {
    replaced_input replaced;
    replaced.saved = ::dup(STDIN_FILENO);
    FUZZ_CHECK(replaced.saved >= 0);
    int fd;
    if (regular_file) {
        fd = memory_file("stdin", bytes);
        replaced.delivered = bytes.size();
    } else {
        int ends[2];
        FUZZ_CHECK(::pipe2(ends, O_CLOEXEC) == 0);
        if (bytes.size() > 65536) {
            (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(bytes.size()));
        }
        FUZZ_CHECK(::fcntl(ends[1], F_SETFL, O_NONBLOCK) == 0);
        while (replaced.delivered < bytes.size()) {
            const ssize_t n =
                ::write(ends[1], bytes.data() + replaced.delivered, bytes.size() - replaced.delivered);
            if (n <= 0) {
                break;  // full
            }
            replaced.delivered += static_cast<std::size_t>(n);
        }
        if (hold_open) {
            replaced.writer = ends[1];
        } else {
            ::close(ends[1]);
        }
        fd = ends[0];
    }
    FUZZ_CHECK(::dup2(fd, STDIN_FILENO) == STDIN_FILENO);
    ::close(fd);
    return replaced;
}

// How much of a replaced standard input the code under test left unread: for
// a pipe the bytes still in it (read here), for a file its offset.
inline std::string rest_of_piped_input() {
    std::string rest;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, chunk, sizeof chunk)) > 0) {
        rest.append(chunk, static_cast<std::size_t>(n));
    }
    return rest;
}

inline off_t standard_input_offset() {
    return ::lseek(STDIN_FILENO, 0, SEEK_CUR);
}

inline void close_pipe_writer(replaced_input& replaced) {
    if (replaced.writer >= 0) {
        ::close(replaced.writer);
        replaced.writer = -1;
    }
}

inline void restore_standard_input(replaced_input& replaced) {
    close_pipe_writer(replaced);
    FUZZ_CHECK(::dup2(replaced.saved, STDIN_FILENO) == STDIN_FILENO);
    ::close(replaced.saved);
}

// ---- standard output ---------------------------------------------------------

// Standard output goes to `capture` (a memory file, emptied first) until
// restore_standard_output is given the returned descriptor.
inline int capture_standard_output(int capture) {
    FUZZ_CHECK(::ftruncate(capture, 0) == 0);
    FUZZ_CHECK(::lseek(capture, 0, SEEK_SET) == 0);
    const int saved = ::dup(STDOUT_FILENO);
    FUZZ_CHECK(saved >= 0);
    FUZZ_CHECK(::dup2(capture, STDOUT_FILENO) == STDOUT_FILENO);
    return saved;
}

inline std::string restore_standard_output(int saved, int capture) {
    FUZZ_CHECK(::dup2(saved, STDOUT_FILENO) == STDOUT_FILENO);
    ::close(saved);
    std::string written;
    char chunk[65536];
    ssize_t n;
    off_t offset = 0;
    while ((n = ::pread(capture, chunk, sizeof chunk, offset)) > 0) {
        written.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    return written;
}

// ---- files -------------------------------------------------------------------

inline std::string read_whole_file(const char* path) {
    std::string bytes;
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

inline void write_whole_file(const char* path, std::string_view bytes) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    write_all(fd, bytes);
    ::close(fd);
}

// Removes whatever `path` names (a file, FIFO or directory tree), if anything.
inline void remove_path(const char* path) {
    (void)::nftw(
        path, [](const char* name, const struct stat*, int, FTW*) { return ::remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A fresh directory under $TMPDIR (or /tmp), removed again when the process
// exits normally.
inline const std::string& scratch_directory() {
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
    static const bool cleanup_registered = std::atexit([] { remove_path(scratch_directory().c_str()); }) == 0;
    (void)cleanup_registered;
    return path;
}

// The directory the process started in, to come back to after each run.
inline int starting_directory() {
    static const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

inline void enter_scratch_directory() {
    (void)starting_directory();
    FUZZ_CHECK(::chdir(scratch_directory().c_str()) == 0);
}

inline void leave_scratch_directory() {
    FUZZ_CHECK(::fchdir(starting_directory()) == 0);
}

// ---- heap --------------------------------------------------------------------

// Records the blocks that this thread takes from the heap while watching is
// on and that are still held, in the order they were taken. The program keeps
// its body buffer and entries for the life of the process; a fuzz target runs
// it many times in one process, so it hands them back itself.
struct heap_watch_state {
    static constexpr std::size_t capacity = std::size_t{1} << 18;
    const volatile void* held[capacity];
    std::size_t count = 0;
    bool overflowed = false;
    bool watching = false;
    pthread_t owner{};
};

inline heap_watch_state heap_watch;

inline void heap_watch_malloc(const volatile void* block, std::size_t) {
    if (!heap_watch.watching || !pthread_equal(pthread_self(), heap_watch.owner)) {
        return;
    }
    if (heap_watch.count == heap_watch_state::capacity) {
        heap_watch.overflowed = true;
        return;
    }
    heap_watch.held[heap_watch.count++] = block;
}

inline void heap_watch_free(const volatile void* block) {
    if (!heap_watch.watching || !pthread_equal(pthread_self(), heap_watch.owner)) {
        return;
    }
    for (std::size_t i = heap_watch.count; i-- > 0;) {
        if (heap_watch.held[i] == block) {
            std::memmove(&heap_watch.held[i], &heap_watch.held[i + 1],
                         (heap_watch.count - i - 1) * sizeof heap_watch.held[0]);
            --heap_watch.count;
            return;
        }
    }
}

inline void install_heap_watch() {
    heap_watch.owner = pthread_self();
    if (__sanitizer_install_malloc_and_free_hooks(heap_watch_malloc, heap_watch_free) == 0) {
        std::fprintf(stderr, "cannot install the heap hooks\n");
        std::abort();
    }
}

inline void start_heap_watch() {
    heap_watch.count = 0;
    heap_watch.overflowed = false;
    heap_watch.watching = true;
}

// The blocks still held since start_heap_watch, oldest first.
inline std::vector<void*> stop_heap_watch() {
    heap_watch.watching = false;
    FUZZ_CHECK(!heap_watch.overflowed);
    std::vector<void*> held;
    held.reserve(heap_watch.count);
    for (std::size_t i = 0; i < heap_watch.count; ++i) {
        held.push_back(const_cast<void*>(heap_watch.held[i]));
    }
    return held;
}

// Hands back blocks that the program kept. It takes them with malloc or new,
// which this allocator serves from one heap, so free() returns either kind;
// the check for a mismatched release is off (see below).
inline void release_blocks(const std::vector<void*>& held) {
    for (void* block : held) {
        std::free(block);
    }
}

// Every target is a single translation unit that includes this header once.
// The program never releases a block itself, so the mismatch check would only
// ever see release_blocks.
extern "C" const char* __asan_default_options() {
    return "alloc_dealloc_mismatch=0";
}
