// The client's network, which the abuse rules count by.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_network.h"

namespace {

TEST(ClientNetwork, KeepsOnlyTheNetwork) {
    struct row {
        std::string address;
        std::string network;
    };
    // Addresses are cut to 24 bits for IPv4 and 48 for IPv6. An IPv4 address written in IPv6 form
    // counts as the IPv4 one, and both spellings of 2001:db8:1 give the same text, so one client
    // cannot be counted under two names.
    const std::vector<row> rows = {
        {"192.0.2.77", "192.0.2.0/24"},
        {"::ffff:192.0.2.77", "192.0.2.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"},
        {"2001:0DB8:0001:ffff::1", "2001:db8:1::/48"},
        {"::1", "::/48"},
        {"", "unknown"},
        {"not an address", "unknown"},
        {"192.0.2.300", "unknown"},
        {"unix:", "unknown"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(network_of(r.address), r.network) << r.address;
    }
}

TEST(ClientNetwork, BelievesForwardedForOnlyFromTrustedProxies) {
    const std::vector<std::string> proxies = {"10.0.0.1", "10.1.0.0/16", "::1"};
    EXPECT_EQ(client_network("198.51.100.4", "203.0.113.9", proxies), "198.51.100.0/24");
    EXPECT_EQ(client_network("198.51.100.4", "203.0.113.9", {}), "198.51.100.0/24");
    EXPECT_EQ(client_network("10.0.0.1", "203.0.113.9", proxies), "203.0.113.0/24");
    EXPECT_EQ(client_network("::1", "203.0.113.9", proxies), "203.0.113.0/24");
    EXPECT_EQ(client_network("::ffff:10.0.0.1", "203.0.113.9", proxies), "203.0.113.0/24");
    // The client may write anything to the left; the rightmost untrusted hop counts.
    EXPECT_EQ(client_network("10.0.0.1", "1.2.3.4, 203.0.113.9, 10.1.2.3", proxies), "203.0.113.0/24");
    // With no hop left, whether the header is blank or names only trusted proxies, the connecting
    // address itself is counted.
    EXPECT_EQ(client_network("10.0.0.1", " , ", proxies), "10.0.0.0/24");
    EXPECT_EQ(client_network("10.0.0.1", "10.1.9.9", proxies), "10.0.0.0/24");
    // The search from the right ends at the unreadable hop; it does not go on to 1.2.3.4.
    EXPECT_EQ(client_network("10.0.0.1", "1.2.3.4, garbage", proxies), "unknown");
    EXPECT_EQ(client_network("10.0.0.2", "203.0.113.9", proxies), "10.0.0.0/24");
}

}  // namespace
