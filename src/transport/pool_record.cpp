#include "pool_record.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

pool_process_record* attach_pool_record() {
    const char* named = std::getenv(pool_record_variable);
    if (named == nullptr) {
        return nullptr;
    }
    const std::string_view text(named);
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc{} || end != text.data() + text.size() || fd < 0) {
        return nullptr;
    }
    struct stat status {};
    void* mapped = MAP_FAILED;
    if (::fstat(fd, &status) == 0 && status.st_size >= static_cast<off_t>(sizeof(pool_process_record))) {
        mapped = ::mmap(nullptr, sizeof(pool_process_record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    // The record belongs to this process alone: what it starts has none.
    (void)::unsetenv(pool_record_variable);
    // The supervisor made the memory zeroed, which is a record's starting state.
    return mapped == MAP_FAILED ? nullptr : static_cast<pool_process_record*>(mapped);
}

std::int64_t pool_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
