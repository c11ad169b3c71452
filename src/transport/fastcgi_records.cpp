/*
 * Turns FastCGI headers, bodies and name-value pairs into bytes and back, with every multi-byte
 * number stored most significant byte first. The append functions add to the end of `out` and
 * leave what it holds alone. The pair readers build on one another: well_formed_pairs repeats
 * take_pair, which gets its sizes from read_pair_sizes. Nothing is kept between calls, and the
 * names and values handed out are views into the caller's bytes, valid only as long as those are.
 */
#include "fastcgi_records.h"

namespace fcgi {

namespace {

unsigned char byte_at(std::string_view bytes, std::size_t i) {
    // Where char is signed, a byte of 0x80 or more would otherwise turn negative and spoil the
    // shifts and the test for a long length.
    return static_cast<unsigned char>(bytes[i]);
}

std::uint16_t u16_at(std::string_view bytes, std::size_t i) {
    return static_cast<std::uint16_t>(byte_at(bytes, i) << 8 | byte_at(bytes, i + 1));
}

void append_u16(std::string& out, std::size_t value) {
    out += static_cast<char>(value >> 8 & 0xff);
    out += static_cast<char>(value & 0xff);
}

void append_length(std::string& out, std::size_t length) {
    if (length < 0x80) {
        out += static_cast<char>(length);
        return;
    }
    // The top bit marks the four-byte form, so 300 goes out as 80 00 01 2c. A length must stay
    // below 2^31 to survive the trip.
    out += static_cast<char>(length >> 24 | 0x80);
    out += static_cast<char>(length >> 16 & 0xff);
    out += static_cast<char>(length >> 8 & 0xff);
    out += static_cast<char>(length & 0xff);
}

// Reads the length at `at`, moving `at` past it; false when `data` ends within it.
bool read_length(std::string_view data, std::size_t& at, std::size_t& length) {
    if (at >= data.size()) {
        return false;
    }
    if (byte_at(data, at) < 0x80) {
        length = byte_at(data, at++);
        return true;
    }
    // `at` is below data.size() here, so the subtraction cannot wrap.
    if (data.size() - at < 4) {
        return false;
    }
    length = (std::size_t{byte_at(data, at)} & 0x7f) << 24 | std::size_t{byte_at(data, at + 1)} << 16 |
             std::size_t{byte_at(data, at + 2)} << 8 | byte_at(data, at + 3);
    at += 4;
    return true;
}

}  // namespace

record_header read_header(std::string_view bytes) {
    return {byte_at(bytes, 0), byte_at(bytes, 1), u16_at(bytes, 2), u16_at(bytes, 4), byte_at(bytes, 6)};
}

std::size_t record_size(const record_header& header) {
    return header_size + header.content_size + header.padding;
}

void append_header(std::string& out, const record_header& header) {
    out += static_cast<char>(header.version);
    out += static_cast<char>(header.type);
    append_u16(out, header.id);
    append_u16(out, header.content_size);
    out += static_cast<char>(header.padding);
    out += '\0';
}

void append_record(std::string& out, unsigned char type, std::uint16_t id, std::string_view content,
                   unsigned char padding) {
    // The cast keeps 16 bits: 65536 bytes of content would be announced as 0 yet appended whole,
    // and the reader would take them for further records.
    append_header(out, {protocol_version, type, id, static_cast<std::uint16_t>(content.size()), padding});
    out += content;
    out.append(padding, '\0');
}

bool read_begin_body(std::string_view content, begin_body& body) {
    if (content.size() < 8) {
        return false;
    }
    body = {u16_at(content, 0), byte_at(content, 2)};
    return true;
}

void append_begin_body(std::string& out, const begin_body& body) {
    append_u16(out, body.role);
    out += static_cast<char>(body.flags);
    out.append(5, '\0');
}

bool read_end_body(std::string_view content, end_body& body) {
    if (content.size() != 8) {
        return false;
    }
    // Widened before the shift, since a half of 0x8000 or more would otherwise reach the sign bit
    // of an int.
    body.app_status = std::uint32_t{u16_at(content, 0)} << 16 | u16_at(content, 2);
    body.protocol_status = byte_at(content, 4);
    return true;
}

void append_end_body(std::string& out, const end_body& body) {
    append_u16(out, body.app_status >> 16);
    append_u16(out, body.app_status & 0xffff);
    out += static_cast<char>(body.protocol_status);
    out.append(3, '\0');
}

bool read_pair_sizes(std::string_view data, pair_sizes& sizes) {
    std::size_t at = 0;
    if (!read_length(data, at, sizes.name) || !read_length(data, at, sizes.value)) {
        return false;
    }
    sizes.lengths = at;
    return true;
}

bool take_pair(std::string_view& data, std::string_view& name, std::string_view& value) {
    pair_sizes sizes;
    // Subtracting what is already accounted for, rather than adding the sizes up, avoids overflow:
    // with 10 bytes, 2 of lengths and a name of 3, the value may take up to 5.
    if (!read_pair_sizes(data, sizes) || sizes.name > data.size() - sizes.lengths ||
        sizes.value > data.size() - sizes.lengths - sizes.name) {
        return false;
    }
    name = data.substr(sizes.lengths, sizes.name);
    value = data.substr(sizes.lengths + sizes.name, sizes.value);
    data.remove_prefix(sizes.lengths + sizes.name + sizes.value);
    return true;
}

bool well_formed_pairs(std::string_view data) {
    std::string_view name;
    std::string_view value;
    // Each pair taken removes at least its two length bytes, so the loop ends; empty data counts
    // as well formed.
    while (!data.empty()) {
        if (!take_pair(data, name, value)) {
            return false;
        }
    }
    return true;
}

void append_pair(std::string& out, std::string_view name, std::string_view value) {
    append_length(out, name.size());
    append_length(out, value.size());
    out += name;
    out += value;
}

}  // namespace fcgi
