// Stream: the one type through which the core talks to a peer or a server.
//
// It carries frames (one serialized Message or RendezvousMessage, or raw
// bytes) over whichever transport the connection was made on. Callers send,
// receive with or without a time-out, install the session key after the key
// exchange, and switch byte tunnels to raw forwarding. Variants: TCP
// (FramedStream over TCP, a proxy tunnel or KCP) and WebSocket (WsStream);
// WebRTC joins the variant with its transport.
//
// Lifecycle: made from an opened or accepted FramedStream, always unkeyed;
// keyed by set_key_for_version; maybe raw later; closed by dropping it.
// Threading: one owner task; the operations take it exclusively.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/session_cipher.hpp"
#include "kmr_common/transport/ws_stream.hpp"

namespace kmr_common {

class Stream {
 public:
  explicit Stream(FramedStream tcp) : v_(std::move(tcp)) {}
  explicit Stream(WsStream ws) : v_(std::move(ws)) {}

  // Serializes a record (Message or RendezvousMessage, anything with
  // write_to_bytes) into one frame; a serialization error sends nothing.
  template <class Record>
  boost::asio::awaitable<Status> send(const Record& record) {
    auto bytes = record.write_to_bytes();
    if (!bytes.ok()) co_return Error{bytes.error()};
    co_return co_await send_raw(std::move(bytes).value());
  }
  // Sealed when keyed.
  boost::asio::awaitable<Status> send_raw(Bytes payload);
  // Never sealed: already in final form.
  boost::asio::awaitable<Status> send_bytes(Bytes payload);
  // A frame, an error, or nothing when the stream has ended.
  boost::asio::awaitable<NextFrame> next();
  // Also nothing when the time passes first; the stream stays usable.
  boost::asio::awaitable<NextFrame> next_timeout(uint64_t ms);

  // Version 0: the session key for both directions. Version 1: directional
  // keys from the key and the transcript; a failure keeps the previous keys.
  // Other versions: "unsupported key exchange version N". The key is wiped.
  Status set_key_for_version(SecretKey32 key, bool initiator, const KeyExchangeTranscript& transcript);
  void set_raw();
  // Raises or lowers the incoming frame limit (kMaxFrameLength after login).
  void set_packet_limit(size_t limit);
  std::optional<std::string> webrtc_fingerprint(bool local) const;
  bool is_relayed() const { return false; }

  // The TCP variant, or nullptr.
  FramedStream* tcp() { return std::get_if<FramedStream>(&v_); }
  // The WebSocket variant, or nullptr.
  WsStream* ws() { return std::get_if<WsStream>(&v_); }

 private:
  std::variant<FramedStream, WsStream> v_;
};

}  // namespace kmr_common
