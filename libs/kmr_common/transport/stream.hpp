// Stream: the one type through which the core talks to a peer or a server.
//
// It carries frames (one serialized Message or RendezvousMessage, or raw
// bytes) over whichever transport the connection was made on. Callers send,
// receive with or without a time-out, install the session key after the key
// exchange, and switch byte tunnels to raw forwarding. Variants: TCP
// (FramedStream over TCP, a proxy tunnel or KCP), WebSocket (WsStream) and
// WebRTC (a WebRtcLeg around a webrtc::WebRtcStream: frames go unsealed, the
// data channel being encrypted by DTLS already).
//
// Lifecycle: made from an opened or accepted FramedStream or WsStream, or
// from a set-up WebRTC session (Stream(std::move(rtc)), in programs that link
// kmr_webrtc), always unkeyed; keyed by
// set_key_for_version; maybe raw later; closed by dropping it (for WebRTC the
// drop starts the background close of the peer connection).
// Threading: one owner task; the operations take it exclusively.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/session_cipher.hpp"
#include "kmr_common/transport/ws_stream.hpp"

namespace kmr_common {

namespace webrtc {
class WebRtcStream;
}

// What Stream needs of a WebRTC session, implemented by the WebRTC transport
// (kmr_webrtc) so that this library links no WebRTC stack. Callers never see
// it: they construct the Stream from the WebRtcStream. Destroying the leg
// starts the background close of its session.
class WebRtcLeg {
 public:
  virtual ~WebRtcLeg() = default;
  virtual boost::asio::awaitable<Status> send(Bytes frame) = 0;
  virtual boost::asio::awaitable<NextFrame> next() = 0;
  // The session's clock, for next_timeout.
  virtual Timers& timers() = 0;
  virtual void set_secured() = 0;
  virtual bool secured() const = 0;
  virtual void set_max_frame_size(size_t limit) = 0;
  virtual std::optional<std::string> fingerprint(bool local) const = 0;
  // Yes, no, or unknown while no candidate pair is selected.
  virtual boost::asio::awaitable<std::optional<bool>> is_relayed() const = 0;
  virtual webrtc::WebRtcStream& session() = 0;
};

class Stream {
 public:
  explicit Stream(FramedStream tcp) : v_(std::move(tcp)) {}
  explicit Stream(WsStream ws) : v_(std::move(ws)) {}
  // The WebRTC variant around a set-up session (an offer, an answer, or one
  // taken from the answer cache): it owns this handle, sends frames unsealed
  // and closes the peer connection in the background when dropped (clones
  // kept elsewhere then see the channel end); moving it closes nothing.
  // Defined by the WebRTC transport: link kmr_webrtc to use it.
  explicit Stream(webrtc::WebRtcStream rtc);

  // Serializes a record (Message or RendezvousMessage, anything with
  // compute_size, write_to_span and write_to_bytes) into one frame; a
  // serialization error sends nothing. Over TCP the record is written
  // straight into the frame buffer and sealed there.
  template <class Record>
  boost::asio::awaitable<Status> send(const Record& record) {
    const RecordRef ref{
        &record, [](const void* r) -> uint64_t { return static_cast<const Record*>(r)->compute_size(); },
        [](const void* r, std::span<uint8_t> out) -> Status {
          return static_cast<const Record*>(r)->write_to_span(out);
        },
        [](const void* r) -> Result<Bytes> { return static_cast<const Record*>(r)->write_to_bytes(); }};
    co_return co_await send_record(ref);
  }
  // Sealed when keyed.
  boost::asio::awaitable<Status> send_raw(Bytes payload);
  // A frame built by the caller: its payload runs from `at` to the end of
  // buf, with kFrameFrontRoom bytes in front. Over TCP it is sealed and
  // written from that buffer; other transports send the payload as it is.
  boost::asio::awaitable<Status> send_in_place(UninitVector buf, size_t at);
  // Never sealed: already in final form.
  boost::asio::awaitable<Status> send_bytes(Bytes payload);
  // A frame, an error, or nothing when the stream has ended.
  boost::asio::awaitable<NextFrame> next();
  // Also nothing when the time passes first; the stream stays usable.
  boost::asio::awaitable<NextFrame> next_timeout(uint64_t ms);
  // A frame read too early (a handshake that found the session's first
  // message, a wait that watched the stream): the next reads return the
  // frames put back, in order, before anything from the wire.
  void put_back(Bytes frame) { put_back_.push_back(std::move(frame)); }

  // Version 0: the session key for both directions. Version 1: directional
  // keys from the key and the transcript; a failure keeps the previous keys.
  // Other versions: "unsupported key exchange version N". The key is wiped.
  // WebRTC installs no cipher: version 0 marks the session secured, version 1
  // fails with "key exchange version 1 does not apply to WebRTC".
  Status set_key_for_version(SecretKey32 key, bool initiator, const KeyExchangeTranscript& transcript);
  // Nothing to switch off on WebRTC.
  void set_raw();
  // Raises or lowers the incoming frame limit (kPostLoginPacketLimit after login).
  void set_packet_limit(size_t limit);
  // Bounds every later send: "deadline has elapsed" when the peer does not
  // take the frame in time. 0: unbounded.
  void set_send_timeout(uint64_t ms);
  // Whether a session key was installed (for WebRTC: marked secured); a
  // stream switched to raw forwarding is not keyed.
  bool is_keyed() const;
  // The DTLS fingerprint of the local (true) or remote (false) description;
  // nothing on other transports or while the description is not set.
  std::optional<std::string> webrtc_fingerprint(bool local) const;
  // Whether the WebRTC connection runs through a TURN relay; false on other
  // transports and while WebRTC has not selected a candidate pair.
  boost::asio::awaitable<bool> is_relayed() const;

  // The TCP variant, or nullptr.
  FramedStream* tcp() { return std::get_if<FramedStream>(&v_); }
  // The WebSocket variant, or nullptr.
  WsStream* ws() { return std::get_if<WsStream>(&v_); }
  // The WebRTC variant's session, or nullptr.
  webrtc::WebRtcStream* webrtc();

 private:
  // A record to send, without its type (the work stays out of the template).
  struct RecordRef {
    const void* record;
    uint64_t (*size)(const void*);  // compute_size, which write needs first
    Status (*write)(const void*, std::span<uint8_t>);
    Result<Bytes> (*bytes)(const void*);
  };
  boost::asio::awaitable<Status> send_record(RecordRef r);
  WebRtcLeg* leg() const;

  std::variant<FramedStream, WsStream, std::unique_ptr<WebRtcLeg>> v_;
  uint64_t webrtc_send_timeout_ms_ = 0;
  std::deque<Bytes> put_back_;
  NextFrame taken_back() {
    NextFrame f(std::optional<Bytes>(std::move(put_back_.front())));
    put_back_.pop_front();
    return f;
  }
};

}  // namespace kmr_common
