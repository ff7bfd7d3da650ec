// What the framed-stream tests share: a fixed session key and key-exchange
// transcript, and bytes from text.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kmr_common/transport/framed_stream.hpp"

namespace kmr_common::testing {

inline SecretKey32 session_key() {
  std::array<uint8_t, 32> b{};
  b.fill(0x5a);
  return SecretKey32(b);
}

inline KeyExchangeTranscript transcript(uint32_t version) {
  KeyExchangeTranscript t;
  t.first_public_key.assign(32, 1);
  t.second_public_key.assign(32, 2);
  t.offered_version = 1;
  t.version = version;
  return t;
}

inline Bytes text(std::string_view s) { return Bytes::from_string(s); }

}  // namespace kmr_common::testing
