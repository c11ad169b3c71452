#pragma once

// The FastCGI responder (protocol version 1): one process serves up to 64
// connections at once from one event loop, one request at a time on each,
// each answered exactly as a CGI run of the program would answer it. A
// request runs once 64 KiB of its body have come (or all it may read, or
// the whole body); its reads take the rest as they need it, and what they
// leave is dropped as it comes, so a body of any size costs about that much.
// Its answer goes out once the whole body has been read. A page goes to its
// peer as it is written: past 256 KiB not yet taken, the handler waits for
// that peer alone, as a CGI run waits for its web server, while the other
// connections wait their turn; so too a read for more of the body. A peer
// that takes nothing, or sends nothing, for a minute is given up.

#include "web_request.h"

// Whether `fd` is a listening socket: the program was started as a FastCGI
// application.
bool is_listening_socket(int fd);

// Accepts connections on `listener` and serves their requests to `handle`
// until SIGTERM, SIGINT or SIGHUP, after which it finishes the requests under
// way, and the first request of each connection it has accepted, sends what
// it owes, then returns the exit status, 0 (1 when it cannot wait for
// connections at all). SIGUSR1 and SIGUSR2 are ignored. Started by a pool's
// supervisor, it keeps the record the supervisor reads (pool_record.h).
int serve_fastcgi(int listener, request_handler handle);
