#pragma once

// The client's network, which the abuse rules count by: never the address
// itself, only its /24 (IPv4) or /48 (IPv6).

#include <string>
#include <string_view>
#include <vector>

// What a client whose address cannot be read counts as: all such clients
// share one network, so none of them escapes the rate limits.
inline constexpr std::string_view unknown_network = "unknown";

// The network of one address as text: "192.0.2.0/24" or "2001:db8:1::/48";
// an IPv4-mapped IPv6 address counts as its IPv4 address. unknown_network
// when `address` is not an address.
std::string network_of(std::string_view address);

// The client's network for a request from `remote_addr` that carries
// `forwarded_for` (X-Forwarded-For, empty when absent). That header is
// believed only when `remote_addr` is one of `trusted_proxies` (addresses,
// or networks written as address/prefix); then the client is its rightmost
// address that is not itself a trusted proxy.
std::string client_network(std::string_view remote_addr, std::string_view forwarded_for,
                           const std::vector<std::string>& trusted_proxies);
