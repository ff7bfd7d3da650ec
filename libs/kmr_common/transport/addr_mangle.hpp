// AddrMangle: the byte form of socket addresses inside rendezvous records.
//
// An IPv4 address is mixed with the low 32 bits of the microsecond clock, so
// its bytes differ between messages; an IPv6 address travels as its 16 bytes
// and the port. Peers and the rendezvous server share this exact format.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/transport/socket_addr.hpp"

namespace kmr_common {

struct AddrMangle {
  // At the current time.
  static Bytes encode(const SocketAddr& addr);
  // At a given clock value (microseconds since the epoch, low 32 bits).
  static Bytes encode_at(const SocketAddr& addr, uint32_t tm);
  // Never fails: lengths other than 0..16 and 18 give [::]:0.
  static SocketAddr decode(std::span<const uint8_t> bytes);
};

}  // namespace kmr_common
