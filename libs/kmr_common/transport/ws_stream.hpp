// WsStream: frames over a WebSocket (Boost.Beast), one binary message per
// frame, sealed by its SessionCipher exactly as on TCP.
//
// Lifecycle: WsStream::connect opens the connection to a "ws://" or "wss://"
// URL, directly or through the configured proxy, choosing the TLS stack from
// the per-server TLS choice cache and falling back between stacks (at most
// four attempts, each within the time-out); the stream then carries frames
// until it is dropped, which closes the connection without a close message.
//
// Threading: one owner task; never run a send and a receive at once.
// Reads are owned by the stream, not by the caller: a next() given up on (a
// time-out) leaves its read running and the next call takes its message,
// because cancelling a Beast read would fail the whole WebSocket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/session_cipher.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/timers.hpp"

namespace kmr_common {

inline constexpr std::string_view kWsTextAfterKeying = "WebSocket text frame received after encryption was enabled";

// A connected client WebSocket of any transport underneath.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual boost::asio::awaitable<boost::system::error_code> write_binary(std::span<const uint8_t> payload) = 0;
  struct Message {
    boost::system::error_code ec;  // closed / eof: the end of the stream
    bool text = false;
    std::vector<uint8_t> payload;
  };
  virtual boost::asio::awaitable<Message> read() = 0;
  // Closes the socket underneath, so a read in progress ends.
  virtual void close() = 0;
  // Largest incoming message; larger ones fail the read.
  virtual void set_read_limit(size_t limit) = 0;
};

class WsStream {
 public:
  static boost::asio::awaitable<Result<WsStream>> connect(std::string url, std::optional<SocketAddr> local,
                                                          uint64_t timeout_ms, Timers& timers = steady_timers());
  WsStream(WsStream&&) noexcept = default;
  WsStream& operator=(WsStream&&) noexcept;
  ~WsStream();

  // Sealed when keyed.
  boost::asio::awaitable<Status> send_raw(Bytes payload);
  // As given, never sealed.
  boost::asio::awaitable<Status> send_bytes(Bytes payload);
  // A frame, an error, or nothing at a close message or the end of the connection.
  boost::asio::awaitable<NextFrame> next();

  // Largest incoming message: kPreLoginPacketLimit until the owner raises it
  // after login (kPostLoginPacketLimit), as on the other streams.
  void set_packet_limit(size_t limit) {
    if (ws_) ws_->set_read_limit(limit);
  }
  SessionCipher& cipher() { return cipher_; }
  const SessionCipher& cipher() const { return cipher_; }
  const SocketAddr& local_addr() const { return local_addr_; }
  void set_send_timeout(uint64_t ms) { send_timeout_ms_ = ms; }
  Timers& timers() { return *timers_; }

 private:
  struct Reader;
  WsStream(std::unique_ptr<WsConnection> ws, SocketAddr local, uint64_t send_timeout_ms, Timers& timers);
  // The message of the owned read, starting one when none is running.
  boost::asio::awaitable<Result<WsConnection::Message>> read_message();
  void close_reader();

  std::shared_ptr<WsConnection> ws_;
  std::shared_ptr<Reader> reader_;
  SocketAddr local_addr_;
  SessionCipher cipher_;
  uint64_t send_timeout_ms_ = 0;
  Timers* timers_;
};

}  // namespace kmr_common
