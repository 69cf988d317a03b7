// The rules inside LinkClient::connect and subscribe, for the link's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "common/error.hpp"
#include "tarvek-link/src/client/link_client.hpp"
#include "tarvek-link/src/client/quic_transport.hpp"

namespace tarvek::link {

// The link's transport settings (a new object on every call). `timing` supplies the idle
// timeout and the QUIC keep-alive interval.
std::shared_ptr<const quic::TransportConfig> link_transport_config(const LinkTiming& timing = {});

// The address rules of connect: the router's address text, its first IPv4 address, and the
// local address to bind for it.
Result<void> check_router_address(const std::string& host, std::uint16_t port);
Result<boost::asio::ip::address_v4> first_ipv4(const std::vector<boost::asio::ip::address>& found);
boost::asio::ip::address_v4 local_address_for(const boost::asio::ip::address_v4& router);

// The packet-id counter of subscribe: ids run 1, 2, ..., 60000 and then 1 again (0 is never
// used). Moves `counter` and returns the id to use.
std::uint16_t take_packet_id(std::uint16_t& counter);

// A random version-4 UUID in lowercase hyphenated form.
std::string random_client_id();

}  // namespace tarvek::link
