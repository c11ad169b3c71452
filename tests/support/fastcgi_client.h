#pragma once

// A FastCGI client of the tests' own (protocol version 1): builds the records
// a web server sends, reads the responder's records back and takes them apart,
// with the program's own record codec (fastcgi_records.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fastcgi_records.h"

// The record types, statuses, roles and limits are the program's codec's.
namespace fcgi {

// One record: header, content and `padding` bytes.
std::string record(unsigned char type, std::uint16_t id, std::string_view content, unsigned char padding = 0,
                   unsigned char version = 1);

std::string begin(std::uint16_t id, unsigned char flags, std::uint16_t role = responder);

// A name-value pair; a length below 128 takes one byte, any other four.
std::string pair(std::string_view name, std::string_view value);

using pairs = std::vector<std::pair<std::string, std::string>>;
std::string encode_pairs(const pairs& list);

// A stream's records: `content` cut at the ascending offsets `cuts`, each
// piece one record (longer pieces in records of at most 65535 bytes), each
// with `padding` bytes; then the empty record that ends the stream, unless
// `end` is false.
std::string stream(unsigned char type, std::uint16_t id, std::string_view content,
                   const std::vector<std::size_t>& cuts = {}, bool end = true, unsigned char padding = 0);

// Cuts that make records of `size` bytes.
std::vector<std::size_t> cuts_every(std::size_t size, std::size_t total);

struct received {
    unsigned char version = 0;
    unsigned char type = 0;
    std::uint16_t id = 0;
    std::string content;
    unsigned char padding = 0;
};

// Takes the whole records off the front of `bytes`; an incomplete one stays.
std::vector<received> take_records(std::string& bytes);

// A connection to a responder and what has come back on it.
struct connection {
    int fd = -1;
    std::string pending;  // bytes of a record not yet whole
    std::vector<received> records;
    bool closed = false;     // the responder closed its end
    bool timed_out = false;  // it went quiet for longer than allowed
};

// Where a responder listens: a Unix socket, or a TCP port on 127.0.0.1.
struct endpoint {
    std::filesystem::path socket;
    int port = 0;  // TCP when not 0
};

// The endpoint as cgi-fcgi's -connect takes it: a path, or host:port.
std::string describe(const endpoint& where);

// A new connection; closed at once when nobody listens at `where`.
connection connect_to(const endpoint& where);
void disconnect(connection& c);

// Sends all of `bytes`; false when the responder has gone or has taken
// nothing for 20 seconds.
bool send(connection& c, std::string_view bytes);

// Reads until `done` holds for the records received so far, the connection
// closes, or nothing arrives for `quiet`. Returns whether `done` holds.
bool receive_until(connection& c, const std::function<bool(const std::vector<received>&)>& done,
                   std::chrono::milliseconds quiet = std::chrono::seconds(20));

// Reads until the responder closes the connection; false when it stays open
// and quiet for `quiet`, or when `quiet` is zero and it stays open.
bool closes(connection& c, std::chrono::milliseconds quiet = std::chrono::seconds(20));

bool has_end_request(const std::vector<received>& records, std::uint16_t id);

// One request's answer, taken from the records received.
struct answer {
    std::string out;            // its FCGI_STDOUT content, in order
    std::string err;            // its FCGI_STDERR content
    bool stderr_ended = false;  // the empty FCGI_STDERR came
    int stdout_records = 0;     // non-empty FCGI_STDOUT records
    bool stdout_ended = false;  // the empty FCGI_STDOUT came
    bool ended = false;         // FCGI_END_REQUEST came
    std::uint32_t app_status = 0;
    unsigned char protocol_status = 0;
    bool out_after_end = false;  // a record of the request came after its end
    bool well_formed = true;     // version 1 throughout, an end body of 8 bytes
};
answer answer_of(const std::vector<received>& records, std::uint16_t id);

// What a request sends, as a web server would send it.
struct request {
    std::uint16_t id = 1;
    unsigned char flags = keep_conn;
    pairs params;
    std::string body;
    std::vector<std::size_t> cuts;  // where the body is split into records
    unsigned char padding = 0;
};
std::string request_bytes(const request& r);

// Sends the request and reads its answer to FCGI_END_REQUEST.
answer exchange(connection& c, const request& r);

}  // namespace fcgi
