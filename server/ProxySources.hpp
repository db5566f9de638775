#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace aus::server {

// The balancers trusted to name the terminal behind a connection: addresses
// and networks. An IPv4 peer matches the same whether or not the socket maps
// it into IPv6.
class ProxySources
{
public:
    // Reads "ADDR[/BITS],ADDR[/BITS],..."; throws std::invalid_argument naming
    // the entry that is not an address or network.
    static ProxySources Parse(const std::string& list);

    void Add(const ProxySources& more);
    bool Empty() const { return networks.empty(); }
    bool Contains(const boost::asio::ip::address& address) const;
    // The list as given, normalised ("127.0.0.1/32,10.0.0.0/8").
    std::string Describe() const;

private:
    struct Network
    {
        bool v6 = false;
        std::array<std::uint8_t, 16> bytes{};
        unsigned bits = 0;
    };
    std::vector<Network> networks;
};

} // namespace aus::server
