#include "kmr_common/transport/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace kmr_common {

namespace asio = boost::asio;
using boost::system::error_code;

std::tuple<error_code, size_t> write_now_fd(int fd, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t done = 0;
  const size_t total = a.size() + b.size();
  while (done < total) {
    std::array<iovec, 2> iov{};
    size_t k = 0;
    if (done < a.size()) iov[k++] = iovec{const_cast<uint8_t*>(a.data() + done), a.size() - done};
    const size_t in_b = done > a.size() ? done - a.size() : 0;
    if (in_b < b.size()) iov[k++] = iovec{const_cast<uint8_t*>(b.data() + in_b), b.size() - in_b};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = k;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, done};
    return {error_code(errno, asio::error::get_system_category()), done};
  }
  return {error_code(), done};
}

asio::awaitable<error_code> ByteStream::write_owned(Bytes bytes) {
  co_return co_await write_all(bytes.span(), std::span<const uint8_t>());
}

asio::awaitable<std::tuple<error_code, size_t>> TcpByteStream::read_some(std::span<uint8_t> into) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  co_return std::make_tuple(ec, n);
}

std::tuple<error_code, size_t> TcpByteStream::write_now(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return write_now_fd(socket_.native_handle(), a, b);
}

std::tuple<error_code, size_t> TcpByteStream::read_now(std::span<uint8_t> into) {
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return {error_code(), static_cast<size_t>(n)};
    if (n == 0) return {asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return {error_code(errno, asio::error::get_system_category()), 0};
  }
}

asio::awaitable<error_code> TcpByteStream::write_all(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
  auto [ec, n] = co_await asio::async_write(socket_, bufs, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}


asio::awaitable<Status> write_whole_owned(ByteStream& s, Bytes bytes) {
  auto ec = co_await s.write_owned(std::move(bytes));
  if (ec) co_return make_error(ec.message());
  co_return ok_status();
}

// A write that need not wait arms no time-out and hands no completion to
// the runtime (each would wake one of its threads).
asio::awaitable<Status> write_within(ByteStream& s, TcpByteStream* tcp, Timers& timers, uint64_t ms,
                                     std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (tcp != nullptr && a.size() + b.size() > 0) {
    auto [ec, n] = tcp->write_now(a, b);
    if (ec && ec != asio::error::would_block) co_return make_error(ec.message());
    const size_t from_a = std::min(n, a.size());
    a = a.subspan(from_a);
    b = b.subspan(n - from_a);
    if (a.empty() && b.empty()) co_return ok_status();
  }
  auto write = [&s, a, b]() -> asio::awaitable<Status> {
    auto ec = co_await s.write_all(a, b);
    if (ec) co_return make_error(ec.message());
    co_return ok_status();
  };
  if (ms == 0) co_return co_await write();
  co_return co_await timeout(timers, ms, write());
}

}  // namespace kmr_common
