#pragma once

// Plumbing shared by the fuzz targets: failing a run, standard output
// capture, a scratch site directory, descriptor and heap watching. Standard
// input comes from the tests' own fixture (standard_input.h).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Ends the run as a finding: libFuzzer keeps the input that got here.
[[noreturn]] void fuzz_failure(const char* condition, const char* file, int line);

#define FUZZ_CHECK(condition)                             \
    do {                                                  \
        if (!(condition)) {                               \
            fuzz_failure(#condition, __FILE__, __LINE__); \
        }                                                 \
    } while (false)

// The part of `data` before the first `separator` (all of it when there is
// none); `data` keeps what follows the separator.
std::string_view take_part(std::string_view& data, std::string_view separator);

// libFuzzer may be started with a standard descriptor closed (CI without
// stdin); the targets replace and restore 0 and 1, so give them /dev/null.
void open_standard_descriptors();

// Which of the descriptors just above the lowest free one are open. Anything a
// run opens lands in that window, so an unchanged snapshot after the run shows
// that the run left no descriptor open.
struct descriptor_snapshot {
    int lowest_free = 0;
    unsigned open_above = 0;
    bool operator==(const descriptor_snapshot&) const = default;
};
descriptor_snapshot take_descriptor_snapshot();

// Standard output goes to `capture` (a memory file, emptied first) until
// restore_standard_output is given the returned descriptor, which gives back
// what was written.
int capture_standard_output(int capture);
std::string restore_standard_output(int saved, int capture);

std::string read_whole_file(const char* path);
void write_whole_file(const char* path, std::string_view bytes);
// Removes whatever `path` names (a file, FIFO or directory tree), if anything.
void remove_path(const char* path);

// A fresh directory under $TMPDIR (or /tmp), removed again when the process
// exits normally; entered for a run, and left for the directory the process
// started in.
void enter_scratch_directory();
void leave_scratch_directory();

// Records the blocks that this thread takes from the heap while watching is
// on and that are still held. The program keeps its body buffer and entries
// for the life of the process; a fuzz target runs it many times in one
// process, so it hands them back itself.
void install_heap_watch();
void start_heap_watch();
// The blocks still held since start_heap_watch, oldest first.
std::vector<void*> stop_heap_watch();
// Hands back blocks that the program kept (it takes them all with malloc).
void release_blocks(const std::vector<void*>& held);
