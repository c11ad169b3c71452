#pragma once

// What a pool's supervisor reads of each process it keeps, with no word
// between them: one small record in memory the two share, which the process
// updates as it serves and the supervisor reads when it likes. So that a
// supervised process costs nothing more per request than two stores, the
// record holds only counters and times, written by the process alone.

#include <atomic>
#include <cstdint>

struct pool_process_record {
    // Requests answered since the process started.
    std::atomic<std::uint64_t> requests{0};
    // When the request under way began, in CLOCK_MONOTONIC nanoseconds; 0
    // while no handler runs.
    std::atomic<std::int64_t> busy_since_ns{0};
    // 1 once the process waits for connections.
    std::atomic<std::uint32_t> waiting{0};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the record is shared between processes, which only lock-free atomics allow");

// The environment variable through which a supervisor names the descriptor
// of the process's record (memory to map shared, at least a record long).
inline constexpr const char* pool_record_variable = "QUILLNOTE_POOL_RECORD";

// The record of this process, mapped from the descriptor that
// QUILLNOTE_POOL_RECORD names (which is closed then), or nullptr when the
// process runs unsupervised. Called once, by the FastCGI responder.
pool_process_record* attach_pool_record();

// The monotonic clock as the record keeps it.
std::int64_t pool_clock_ns();

inline void note_waiting(pool_process_record* record) {
    if (record != nullptr) {
        record->waiting.store(1, std::memory_order_relaxed);
    }
}

inline void note_request_begun(pool_process_record* record) {
    if (record != nullptr) {
        record->busy_since_ns.store(pool_clock_ns(), std::memory_order_relaxed);
    }
}

inline void note_request_answered(pool_process_record* record) {
    if (record != nullptr) {
        record->busy_since_ns.store(0, std::memory_order_relaxed);
        record->requests.fetch_add(1, std::memory_order_relaxed);
    }
}
