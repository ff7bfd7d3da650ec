// The two access lists of the controlled side: the IP allow list (option
// "whitelist", checked when a connection opens) and the peer-ID list (option
// "id-whitelist", checked for every login request), with the wildcard rule of
// the ID entries. Pure functions, any thread.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace marivolte::server::connection {

// Cut at every comma, each piece trimmed of Unicode white space, empty ones dropped.
std::vector<std::string> parse_whitelist(std::string_view text);

// Both trimmed and lower-cased; "*" any run (also none), "?" one code point.
bool wildcard_match(std::string_view pattern, std::string_view text);
// An empty list admits every ID; an entry may match the ID or its part before "@".
bool id_matches_whitelist(const std::vector<std::string>& entries, std::string_view id);

// The peer address as the access rules see it: an IPv4-mapped IPv6 address
// is its IPv4 address, so a dual-stack socket does not change the verdict.
boost::asio::ip::address normalized_peer_ip(const boost::asio::ip::address& ip);

// The IP allow list: admitted when the list is empty, holds "0.0.0.0", or has
// a network of the peer's family containing it. Entries are CIDR networks, a
// bare address, or an IPv4 address with a dotted netmask; others match nothing.
bool ip_whitelisted(const std::vector<std::string>& entries, const boost::asio::ip::address& peer);

}  // namespace marivolte::server::connection
