#include "kmr_common/transport/addr_mangle.hpp"

#include <array>
#include <chrono>
#include <vector>

namespace kmr_common {

namespace {

using U128 = unsigned __int128;

// The IPv4 address inside an IPv4-compatible or -mapped IPv6 address, but not ::1.
std::optional<boost::asio::ip::address_v4> embedded_v4(const boost::asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return std::nullopt;
  bool compat = b[10] == 0 && b[11] == 0;
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  if (!compat && !mapped) return std::nullopt;
  if (a.is_loopback()) return std::nullopt;
  return boost::asio::ip::address_v4({b[12], b[13], b[14], b[15]});
}

Bytes encode_v4(const boost::asio::ip::address_v4& a, uint16_t port, uint32_t tm) {
  auto o = a.to_bytes();
  // The first octet is the lowest byte.
  uint64_t ip = uint64_t{o[0]} | uint64_t{o[1]} << 8 | uint64_t{o[2]} << 16 | uint64_t{o[3]} << 24;
  U128 v = (U128(ip + tm) << 49) | (U128(tm) << 17) | U128((tm & 0xFFFFu) + port);
  std::vector<uint8_t> out;
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  while (!out.empty() && out.back() == 0) out.pop_back();
  return Bytes(std::move(out));
}

}  // namespace

Bytes AddrMangle::encode(const SocketAddr& addr) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return encode_at(addr, us > 0 ? static_cast<uint32_t>(us) : 0);
}

Bytes AddrMangle::encode_at(const SocketAddr& addr, uint32_t tm) {
  if (addr.ip.is_v4()) return encode_v4(addr.ip.to_v4(), addr.port, tm);
  auto v6 = addr.ip.to_v6();
  if (auto v4 = embedded_v4(v6)) return encode_v4(*v4, addr.port, tm);
  auto b = v6.to_bytes();
  std::vector<uint8_t> out(b.begin(), b.end());
  out.push_back(static_cast<uint8_t>(addr.port));
  out.push_back(static_cast<uint8_t>(addr.port >> 8));
  return Bytes(std::move(out));
}

SocketAddr AddrMangle::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() <= 16) {
    U128 v = 0;
    for (size_t i = 0; i < bytes.size(); ++i) v |= U128(bytes[i]) << (8 * i);
    auto ip = static_cast<uint32_t>((v >> 49) - (v >> 17));
    auto port = static_cast<uint16_t>(v - (v >> 17));
    boost::asio::ip::address_v4::bytes_type o{static_cast<uint8_t>(ip), static_cast<uint8_t>(ip >> 8),
                                              static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 24)};
    return {boost::asio::ip::address_v4(o), port};
  }
  if (bytes.size() == 18) {
    boost::asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = bytes[i];
    return {boost::asio::ip::address_v6(b), static_cast<uint16_t>(bytes[16] | bytes[17] << 8)};
  }
  return {boost::asio::ip::address_v6::any(), 0};
}

}  // namespace kmr_common
