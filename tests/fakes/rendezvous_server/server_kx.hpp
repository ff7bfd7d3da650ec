// The server's side of the key exchange on a TCP link, for the fake
// rendezvous and relay servers, with faults a test can script.
//
// The server signs a fresh box key with its Ed25519 key (and, unless the
// script says otherwise, signs the parameters record too), opens the
// client's sealed session key and installs it for the chosen version. A
// client reply that is not a KeyExchange is handed back as a plain first
// message. Runs on the fake server's own thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/stream.hpp"

namespace veltrano::fakes {

// The label in front of the signed parameters; the device uses the same.
inline constexpr std::string_view kParamsLabel = "VELTRANO-KX";

struct ServerKeys {
  std::array<uint8_t, 64> sign_secret{};
  std::array<uint8_t, 32> sign_public{};
  static ServerKeys generate();
  // The device's option "key".
  std::string public_key_base64() const;
  // How the server vouches for a device's long-term key in a punch-hole or
  // relay response: IdPk {id, pk} signed with its key.
  kmr_common::Bytes vouch(std::string_view id, std::span<const uint8_t> device_public_key) const;
};

enum class KxFault {
  kNone,
  kSilent,              // sends nothing, treats the first frame as plain
  kOtherMessageFirst,   // sends a RegisterPeerResponse instead
  kCloseAtOnce,         // closes the link right away
  kTwoKeys,             // keys holds two entries
  kBadSignature,        // keys[0] signed by another key
  kShortKey,            // the signed key is 31 bytes
  kHighBitNoParams,     // byte 31 of the key has its top bit set, no signed params
  kLowBitNoParams,      // byte 31 below 0x80, no signed params (legal)
  kBadParamsSignature,  // params signed by another key
  kBadLabel,            // params without the label
  kParamsVersionMismatch,
  kParamsKeyMismatch,
};

struct KxScript {
  KxFault fault = KxFault::kNone;
  uint32_t version = 1;  // offered in KeyExchange.version
};

struct KxOutcome {
  bool keyed = false;
  uint32_t chosen_version = 0;
  size_t own_key_size = 0;     // keys[0] of the reply
  size_t sealed_key_size = 0;  // keys[1] of the reply
  // The client's first frame when it was not a key exchange (nothing: none came).
  std::optional<kmr_common::Bytes> plain_first;
};

// A ByteStream over a shared socket, so that a relay can splice the socket
// after the handshake. With one_byte_reads it never reads ahead of a frame.
class SharedSocketStream final : public kmr_common::ByteStream {
 public:
  SharedSocketStream(std::shared_ptr<boost::asio::ip::tcp::socket> s, bool one_byte_reads)
      : s_(std::move(s)), one_byte_(one_byte_reads) {}
  boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t> into) override;
  boost::asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t> a,
                                                              std::span<const uint8_t> b) override;

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> s_;
  bool one_byte_;
};

boost::asio::awaitable<kmr_common::Result<KxOutcome>> server_key_exchange(kmr_common::Stream& stream,
                                                                          const ServerKeys& keys,
                                                                          const KxScript& script);

}  // namespace veltrano::fakes
