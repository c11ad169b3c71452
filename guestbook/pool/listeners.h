#pragma once

// The listening sockets of the pools: made once by the supervisor, shared by
// every process of a pool, and kept across reloads.

#include <string>

#include <sys/types.h>

#include "pool_config.h"

// A listening socket for `pool`, close-on-exec, or -1 with the reason in
// `error`. A Unix socket is made with the pool's mode and belongs to
// `owner`/`group`; one left behind by a supervisor that is gone is replaced,
// one that something answers on is not.
int open_listener(const pool_config& pool, uid_t owner, gid_t group, std::string& error);

// "unix:PATH" or "tcp:HOST:PORT".
std::string described_address(const std::string& listen);

// How many connections wait in the socket's queue to be accepted, and the
// queue's length; false when the system does not say.
bool listen_queue(int listener, unsigned& waiting, unsigned& length);
