/*
 * Reduces a client's address to the network it is counted under. Text is parsed into one 16-byte
 * form, cut to its prefix and written back as text, and the same cutting serves to match addresses
 * against the trusted proxies. client_network first decides whether the sender may speak for
 * others, and only then looks into the forwarded list. Text that does not parse ends as
 * unknown_network, not as an error.
 */
#include "client_network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "text_view.h"

namespace {

// An address as 16 bytes; an IPv4 address sits in the last 4 behind the
// IPv4-mapped prefix, so that both spellings compare equal.
struct ip_address {
    std::array<unsigned char, 16> bytes{};
    bool is_v4 = false;
};

constexpr std::array<unsigned char, 12> v4_mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool parse_address(std::string_view text, ip_address& address) {
    text = trimmed(text, spaces_and_tabs);
    // inet_pton needs a terminated string; no address is longer than this.
    char buffer[INET6_ADDRSTRLEN + 1];
    // The limit leaves one byte of the buffer for the terminator, since copy() adds none.
    if (text.empty() || text.size() >= sizeof buffer) {
        return false;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    address = {};
    if (inet_pton(AF_INET, buffer, address.bytes.data() + 12) == 1) {
        std::memcpy(address.bytes.data(), v4_mapped_prefix.data(), v4_mapped_prefix.size());
        address.is_v4 = true;
        return true;
    }
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) {
        return false;
    }
    address.is_v4 = std::memcmp(address.bytes.data(), v4_mapped_prefix.data(), v4_mapped_prefix.size()) == 0;
    return true;
}

// Keeps the first `bits` bits of the address (counted within IPv4 for IPv4).
ip_address truncated(ip_address address, int bits) {
    // The mapped prefix takes 96 bits, so an IPv4 /20 keeps 116: bytes 0 to 13 stay whole, byte 14
    // has kept = 4 and is masked with 0xF0, and byte 15 becomes 0.
    const int total = address.is_v4 ? bits + 96 : bits;
    for (int i = 0; i < 16; ++i) {
        const int kept = total - i * 8;
        if (kept <= 0) {
            address.bytes[i] = 0;
        } else if (kept < 8) {
            address.bytes[i] &= static_cast<unsigned char>(0xFF << (8 - kept));
        }
    }
    return address;
}

// The suffix is fixed text, so the address must already be cut to 24 or 48 bits, as network_of
// does; change the lengths in both places together.
std::string network_text(const ip_address& address) {
    char buffer[INET6_ADDRSTRLEN];
    if (address.is_v4) {
        inet_ntop(AF_INET, address.bytes.data() + 12, buffer, sizeof buffer);
        return std::string(buffer) + "/24";
    }
    inet_ntop(AF_INET6, address.bytes.data(), buffer, sizeof buffer);
    return std::string(buffer) + "/48";
}

// An entry that does not parse, or is of the other address family, matches nothing.
bool in_network(const ip_address& address, std::string_view network) {
    const std::size_t slash = network.find('/');
    ip_address base;
    if (!parse_address(network.substr(0, slash), base) || base.is_v4 != address.is_v4) {
        return false;
    }
    // Without a slash the full length stays, so the entry matches a single address.
    int bits = address.is_v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
        const std::string_view prefix = network.substr(slash + 1);
        const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
        // The whole prefix must be a number in range: "/", "/24x" and an IPv4 "/33" all make the
        // entry match nothing.
        if (error != std::errc{} || end != prefix.data() + prefix.size() || bits < 0 ||
            bits > (address.is_v4 ? 32 : 128)) {
            return false;
        }
    }
    return truncated(base, bits).bytes == truncated(address, bits).bytes;
}

bool is_trusted(const ip_address& address, const std::vector<std::string>& trusted_proxies) {
    return std::any_of(trusted_proxies.begin(), trusted_proxies.end(),
                       [&address](const std::string& proxy) { return in_network(address, proxy); });
}

std::string network_of(const ip_address& address) {
    return network_text(truncated(address, address.is_v4 ? 24 : 48));
}

}  // namespace

std::string network_of(std::string_view address) {
    ip_address parsed;
    if (!parse_address(address, parsed)) {
        return std::string(unknown_network);
    }
    return network_of(parsed);
}

std::string client_network(std::string_view remote_addr, std::string_view forwarded_for,
                           const std::vector<std::string>& trusted_proxies) {
    ip_address remote;
    if (!parse_address(remote_addr, remote)) {
        return std::string(unknown_network);
    }
    // With an empty proxy list this always returns here, and the header is ignored.
    if (!is_trusted(remote, trusted_proxies)) {
        return network_of(remote);
    }
    while (!forwarded_for.empty()) {
        const std::size_t comma = forwarded_for.rfind(',');
        const std::string_view hop =
            comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
        forwarded_for = forwarded_for.substr(0, comma == std::string_view::npos ? 0 : comma);
        if (trimmed(hop, spaces_and_tabs).empty()) {
            continue;
        }
        ip_address client;
        // An unreadable hop ends the walk, because the addresses to its left cannot be vouched
        // for.
        if (!parse_address(hop, client)) {
            return std::string(unknown_network);
        }
        if (!is_trusted(client, trusted_proxies)) {
            return network_of(client);
        }
    }
    // Reached when the header is empty or names only trusted proxies; the sender itself is then
    // counted.
    return network_of(remote);
}
