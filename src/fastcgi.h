#pragma once

// The FastCGI responder (protocol version 1): one process serves one
// connection at a time, one request at a time, each answered exactly as a
// CGI run of the program would answer it.

#include "web_program.h"

// Whether `fd` is a listening socket: the program was started as a FastCGI
// application.
bool is_listening_socket(int fd);

// Accepts connections on `listener` and serves their requests until SIGTERM or
// SIGINT, which end the process after the request in progress. Returns the
// exit status, 0.
int serve_fastcgi(int listener, request_handler handle);
