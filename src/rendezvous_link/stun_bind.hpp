// The STUN Binding exchange (RFC 5389) that the IPv6 test needs, and nothing
// more: a request with a FINGERPRINT, and the mapped address of a success
// answer to it. A few dozen lines of our own instead of a STUN library, whose
// GLib tree every idle server would map.
//
// An answer is taken only when it is a well-formed Binding success for the
// request's transaction, its FINGERPRINT (when present) holds, and it has no
// comprehension-required attribute other than the ones a binding knows.
// XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/socket_addr.hpp"

namespace marivolte::rendezvous_link::stun {

inline constexpr size_t kTransactionIdSize = 12;
using TransactionId = std::array<uint8_t, kTransactionIdSize>;
// Header (20) and FINGERPRINT (8).
inline constexpr size_t kBindingRequestSize = 28;

std::array<uint8_t, kBindingRequestSize> binding_request(const TransactionId& id);

// The mapped address of `message` when it answers the request `id`.
kmr_common::Result<kmr_common::SocketAddr> binding_answer(std::span<const uint8_t> message, const TransactionId& id);

// CRC-32 (ISO-HDLC), of FINGERPRINT.
uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace marivolte::rendezvous_link::stun
