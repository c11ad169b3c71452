#pragma once

// The supervisor's report of its pools, as `quillnote-pool status` prints it.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

struct process_status {
    pid_t pid = 0;
    long long up_seconds = 0;
    unsigned long long requests = 0;
    double busy_seconds = -1;  // below 0: no request under way
    bool waiting = false;      // it has come to wait for connections
    bool stopping = false;     // it finishes what it has begun, then ends
};

struct pool_status {
    std::string name;
    std::string address;
    std::string program;
    int wanted = 0;
    int serving = 0;
    unsigned long long requests = 0;
    unsigned long long restarts = 0;
    unsigned long long recycled = 0;
    bool queue_known = false;
    unsigned queue_waiting = 0;
    unsigned queue_length = 0;
    std::vector<process_status> processes;
};

std::string status_report(const std::vector<pool_status>& pools);
