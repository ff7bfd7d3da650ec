// The byte streams under a FramedStream: what any of them does, and TCP's,
// whose socket is also written and read without waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/timers.hpp"

namespace kmr_common {

// The byte stream under a FramedStream. read_some returns at least one byte,
// or an error (asio::error::eof at the end). Both honour asio's
// per-operation cancellation.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(
      std::span<uint8_t> into) = 0;
  // Writes a then b, completely.
  virtual boost::asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t> a,
                                                                      std::span<const uint8_t> b) = 0;
  // Writes all of a buffer handed over; a stream that queues buffers (KCP)
  // keeps it instead of a copy.
  virtual boost::asio::awaitable<boost::system::error_code> write_owned(Bytes bytes);
};

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(boost::asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t> into) override;
  boost::asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t> a,
                                                              std::span<const uint8_t> b) override;
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // What can be read without waiting: the bytes, nothing (would_block), the
  // end (eof) or the socket's error.
  std::tuple<boost::system::error_code, size_t> read_now(std::span<uint8_t> into);
  // Writes what the socket takes without waiting, a then b: the bytes
  // written, with would_block when it took fewer than all, or the socket's
  // error.
  std::tuple<boost::system::error_code, size_t> write_now(std::span<const uint8_t> a, std::span<const uint8_t> b);

 private:
  boost::asio::ip::tcp::socket socket_;
};

// What the socket `fd` takes without waiting, a then b: the bytes written,
// with would_block when it took fewer than all, or the socket's error. Any
// thread.
std::tuple<boost::system::error_code, size_t> write_now_fd(int fd, std::span<const uint8_t> a,
                                                           std::span<const uint8_t> b);

// All of a buffer handed over, or the stream's error.
boost::asio::awaitable<Status> write_whole_owned(ByteStream& s, Bytes bytes);
// a then b, bounded by `ms` when not 0. Over TCP (`tcp` the same stream, else
// null) what the socket takes at once goes straight in.
boost::asio::awaitable<Status> write_within(ByteStream& s, TcpByteStream* tcp, Timers& timers, uint64_t ms,
                                            std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace kmr_common
