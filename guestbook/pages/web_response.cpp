/*
 * Builds responses and turns them into CGI text. html_response starts one, retry_later adds to a
 * finished page, and response_text writes out the status, the headers in order, a blank line and
 * the body.
 */
#include "web_response.h"

#include <algorithm>

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 405:
            return "Method Not Allowed";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // A status missing from this list is still sent, with "Unknown" as its phrase; add a case
        // when a page starts to use a new one.
        default:
            return "Unknown";
    }
}

std::string response_text(const web_response& response) {
    std::string text = "Status: " + std::to_string(response.status) + ' ';
    text += reason_phrase(response.status);
    text += '\n';
    for (const auto& [name, value] : response.headers) {
        text += name;
        text += ": ";
        text += value;
        text += '\n';
    }
    // This blank line ends the headers and is needed even when no body follows.
    text += '\n';
    if (response.send_body) {
        text += response.body;
    }
    return text;
}

web_response html_response(int status, std::string body) {
    web_response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.body = std::move(body);
    return response;
}

web_response retry_later(web_response page, int retry_after_seconds, std::string log_line) {
    // A setting of 0 or less is sent as 1, so clients are always told to wait.
    page.headers.emplace_back("Retry-After", std::to_string(std::max(retry_after_seconds, 1)));
    page.log_line = std::move(log_line);
    return page;
}
