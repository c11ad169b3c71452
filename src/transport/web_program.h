#pragma once

// The main loop every web program shares: it serves requests to a handler,
// as one CGI run or through the FastCGI responder (fastcgi.h), which knows
// nothing of this loop.

#include "web_request.h"

// main() of each web program: ignores SIGPIPE; a FastCGI responder when
// descriptor 0 is a listening socket, else one CGI request on descriptors 0
// and 1 with the process's environment. After a CGI request the rest of a
// body that is not a regular file is read and thrown away, up to its length:
// a web server that cannot finish writing the body may throw the response
// away.
int run_web_program(request_handler handle);
