#include "ConnectionManager.hpp"

#include <gtest/gtest.h>

namespace servertest {
namespace {

// One host holds a whole IPv6 /64, so the per-peer limit counts by it; an
// IPv4 peer counts the same whether or not the socket maps it into IPv6.
TEST(PeerKeyTest, CountsIPv4ByAddressAndIPv6ByItsSlash64)
{
    struct Case
    {
        const char* address;
        const char* key;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(aus::server::PeerKey(boost::asio::ip::make_address(c.address)), c.key) << c.address;
    }
}

} // namespace
} // namespace servertest
