/*
 * Turns the figures the supervisor has gathered into the text that `quillnote-pool status` prints.
 * status_report() writes a block for each pool, its totals first, and then has process_line() add
 * a line for each of its processes.
 */
#include "status_report.h"

#include <cstdio>

namespace {

// Gives for example "process 812: up 95 s, 40 requests, busy for 1.2 s, stopping". A request under
// way is shown ahead of idle or starting, and ", stopping" can follow any of the three.
std::string process_line(const process_status& p) {
    std::string line = "  process " + std::to_string(p.pid) + ": up " + std::to_string(p.up_seconds) +
                       " s, " + std::to_string(p.requests) + " requests, ";
    if (p.busy_seconds >= 0) {
        char busy[32];
        (void)std::snprintf(busy, sizeof busy, "busy for %.1f s", p.busy_seconds);
        line += busy;
    } else {
        line += p.waiting ? "idle" : "starting";
    }
    if (p.stopping) {
        line += ", stopping";
    }
    return line + "\n";
}

}  // namespace

std::string status_report(const std::vector<pool_status>& pools) {
    std::string report;
    for (const pool_status& p : pools) {
        report += "pool " + p.name + ": " + p.address + ", " + p.program + "\n";
        report += "  processes: " + std::to_string(p.serving) + " of " + std::to_string(p.wanted) + "\n";
        report += "  requests: " + std::to_string(p.requests) + "\n";
        report += "  restarts: " + std::to_string(p.restarts) + "\n";
        report += "  recycled: " + std::to_string(p.recycled) + "\n";
        report += p.queue_known ? "  listen queue: " + std::to_string(p.queue_waiting) + " of " +
                                      std::to_string(p.queue_length) + "\n"
                                : std::string("  listen queue: unknown\n");
        for (const process_status& one : p.processes) {
            report += process_line(one);
        }
    }
    return report;
}
