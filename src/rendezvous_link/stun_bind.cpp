#include "rendezvous_link/stun_bind.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace marivolte::rendezvous_link::stun {
namespace {

constexpr size_t kHeader = 20;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kFingerprint = 0x8028;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// An address attribute's value; `mask` (cookie then transaction id) undoes
// XOR-MAPPED-ADDRESS, all zero for MAPPED-ADDRESS.
std::optional<kmr_common::SocketAddr> address_of(std::span<const uint8_t> v, const std::array<uint8_t, 16>& mask) {
  if (v.size() < 4) return std::nullopt;
  const uint16_t port = static_cast<uint16_t>(be16(&v[2]) ^ be16(mask.data()));
  if (v[1] == 0x01 && v.size() == 8) {
    const uint32_t ip = be32(&v[4]) ^ be32(mask.data());
    return kmr_common::SocketAddr::v4(ip, port);
  }
  if (v[1] == 0x02 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v[4 + i] ^ mask[i]);
    return kmr_common::SocketAddr{boost::asio::ip::address_v6(b), port};
  }
  return std::nullopt;
}

}  // namespace

uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::array<uint8_t, kBindingRequestSize> binding_request(const TransactionId& id) {
  std::array<uint8_t, kBindingRequestSize> m{};
  put16(&m[0], kBindingRequest);
  put16(&m[2], kBindingRequestSize - kHeader);
  put32(&m[4], kMagicCookie);
  std::copy(id.begin(), id.end(), m.begin() + 8);
  put16(&m[20], kFingerprint);
  put16(&m[22], 4);
  put32(&m[24], crc32(std::span(m).first(20)) ^ kFingerprintXor);
  return m;
}

kmr_common::Result<kmr_common::SocketAddr> binding_answer(std::span<const uint8_t> m, const TransactionId& id) {
  if (m.size() < kHeader || (m[0] & 0xC0) != 0) return kmr_common::make_error("not a STUN message");
  const size_t length = be16(&m[2]);
  if (length % 4 != 0 || kHeader + length != m.size() || be32(&m[4]) != kMagicCookie) {
    return kmr_common::make_error("not a STUN message");
  }
  if (!std::equal(id.begin(), id.end(), m.begin() + 8)) return kmr_common::make_error("another STUN transaction");
  if (be16(&m[0]) != kBindingSuccess) return kmr_common::make_error("not a STUN binding success");
  std::array<uint8_t, 16> xor_mask{};
  std::copy(m.begin() + 4, m.begin() + 20, xor_mask.begin());
  const std::array<uint8_t, 16> no_mask{};
  std::optional<kmr_common::SocketAddr> mapped, xor_mapped;
  for (size_t at = kHeader; at < m.size();) {
    if (m.size() - at < 4) return kmr_common::make_error("a cut STUN attribute");
    const uint16_t type = be16(&m[at]);
    const size_t len = be16(&m[at + 2]);
    const size_t padded = (len + 3) / 4 * 4;
    if (m.size() - at - 4 < padded) return kmr_common::make_error("a cut STUN attribute");
    const auto value = m.subspan(at + 4, len);
    if (type == kFingerprint) {
      // The last attribute, over everything before it.
      if (len != 4 || at + 8 != m.size() ||
          (crc32(m.first(at)) ^ kFingerprintXor) != be32(value.data())) {
        return kmr_common::make_error("a wrong STUN fingerprint");
      }
    } else if (type == kXorMappedAddress) {
      if (!xor_mapped) xor_mapped = address_of(value, xor_mask);
    } else if (type == kMappedAddress) {
      if (!mapped) mapped = address_of(value, no_mask);
    } else if (type < 0x8000) {
      return kmr_common::make_error("an unknown required STUN attribute " + std::to_string(type));
    }
    at += 4 + padded;
  }
  if (xor_mapped) return *xor_mapped;
  if (mapped) return *mapped;
  return kmr_common::make_error("a STUN answer without a mapped address");
}

}  // namespace marivolte::rendezvous_link::stun
