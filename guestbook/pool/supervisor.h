#pragma once

// The pool supervisor: it binds each pool's listening socket, keeps the
// pool's processes running as the configured user, replaces the ones that
// end, ends the ones stuck in a request, recycles, reloads and stops them
// gracefully, and gathers what they write to standard error into one log.

#include <string>

// Runs the pools that the file at `config_path` configures until SIGTERM or
// SIGINT, then returns 0 once every request begun is answered; 1, with the
// reason on standard error, when it cannot start.
int run_supervisor(const std::string& config_path);
