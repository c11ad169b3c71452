#pragma once

// A whole CGI response as the guestbook's programs build it, before the
// transport sends it (turning each LF into CR LF).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct web_response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
    std::string body;
    bool send_body = true;  // false for HEAD and 304: the headers alone
    std::string log_line;   // for the operator's error log, without the program's name; empty for none
};

// "See Other" for 303, and so on for each status the programs send.
std::string_view reason_phrase(int status);

// The header lines ("Status:" first), a blank line, and the body unless it
// is left out; every line ends in LF.
std::string response_text(const web_response& response);

// Where `content` goes for the given CGI status; the caller fills in the body.
web_response html_response(int status, std::string body);

// `page` as the answer for a store that cannot serve just now: a client may
// try again after `retry_after_seconds`, and the operator's log gets the cause.
web_response retry_later(web_response page, int retry_after_seconds, std::string log_line);
