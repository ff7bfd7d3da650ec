// The forms of address texts: dotted IPv4 with an optional port, IPv6 bare or
// bracketed with a port, and "domain:port". Hand-written scanners, linear in
// the text: these checks run on peer ids, usernames and server names that
// come from outside, where a backtracking matcher could exhaust the stack.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kmr_common {

// No honest address (a 253-byte DNS name plus a port) is longer; anything
// longer is refused before it is looked at.
inline constexpr size_t kMaxAddressText = 255;

// "192.0.2.7", "192.0.2.7:21116": four decimal octets of 1-3 digits, each at
// most 255, then optionally ':' and digits.
bool is_ipv4_form(std::string_view s);

// "2001:db8::1" (groups of 1-4 hex digits joined by ':' or '::', at least two
// groups) or the same in brackets followed by ':' and digits.
bool is_ipv6_form(std::string_view s);

// "host.example:21116": one or more labels of 1-63 letters, digits or '-'
// (not at either end) each followed by '.', a final label of 2-63 letters or
// '-' that starts and ends with a letter, then ':' and 1-5 digits. ASCII
// letters of either case.
bool is_domain_port_form(std::string_view s);

}  // namespace kmr_common
