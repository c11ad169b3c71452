#pragma once

// The FastCGI record and name-value codec (protocol version 1): what a record
// header and the bodies of FCGI_BEGIN_REQUEST and FCGI_END_REQUEST hold, and
// how name-value pairs are laid out. Builds and takes apart bytes only; no I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fcgi {

inline constexpr unsigned char protocol_version = 1;

enum record_type : unsigned char {
    begin_request = 1,
    abort_request = 2,
    end_request = 3,
    params = 4,
    stdin_stream = 5,
    stdout_stream = 6,
    stderr_stream = 7,
    data_stream = 8,
    get_values = 9,
    get_values_result = 10,
    unknown_type = 11,
};

enum protocol_status : unsigned char {
    request_complete = 0,
    cant_mpx_conn = 1,
    overloaded = 2,
    unknown_role = 3,
};

enum role : std::uint16_t { responder = 1, authorizer = 2, filter = 3 };

inline constexpr unsigned char keep_conn = 1;  // FCGI_BEGIN_REQUEST's flag

inline constexpr std::size_t header_size = 8;
inline constexpr std::size_t max_content = 65535;
inline constexpr std::size_t max_padding = 255;
inline constexpr std::size_t max_record_size = header_size + max_content + max_padding;

struct record_header {
    unsigned char version = protocol_version;
    unsigned char type = 0;
    std::uint16_t id = 0;
    std::uint16_t content_size = 0;
    unsigned char padding = 0;
};

// The header at the front of `bytes`, which holds at least header_size bytes.
record_header read_header(std::string_view bytes);

// Header, content and padding.
std::size_t record_size(const record_header& header);

void append_header(std::string& out, const record_header& header);

// A whole record; `content` holds at most max_content bytes.
void append_record(std::string& out, unsigned char type, std::uint16_t id, std::string_view content,
                   unsigned char padding = 0);

struct begin_body {
    std::uint16_t role = 0;
    unsigned char flags = 0;
};

// False when `content` is too short for the body.
bool read_begin_body(std::string_view content, begin_body& body);
void append_begin_body(std::string& out, const begin_body& body);

struct end_body {
    std::uint32_t app_status = 0;
    unsigned char protocol_status = request_complete;
};

// False unless `content` is exactly the body's size.
bool read_end_body(std::string_view content, end_body& body);
void append_end_body(std::string& out, const end_body& body);

// ---- name-value pairs ------------------------------------------------------

// The sizes of the pair at the front of `data`: of its two lengths together,
// of its name and of its value. False when `data` ends within the lengths.
struct pair_sizes {
    std::size_t lengths = 0;
    std::size_t name = 0;
    std::size_t value = 0;
};
bool read_pair_sizes(std::string_view data, pair_sizes& sizes);

// Takes the pair at the front of `data` off it. False, with `data` as it was,
// when `data` ends before the pair does.
bool take_pair(std::string_view& data, std::string_view& name, std::string_view& value);

// Whether `data` is a run of whole pairs.
bool well_formed_pairs(std::string_view data);

// A length below 128 takes one byte, any other four.
void append_pair(std::string& out, std::string_view name, std::string_view value);

}  // namespace fcgi
