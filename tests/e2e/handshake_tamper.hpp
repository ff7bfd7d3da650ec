// A man in the middle on 127.0.0.1 in front of a local port, for the key
// exchange of a session by address: it takes the device's first frame (its
// signed id) off the wire and either keeps it from the controlling side and
// answers the device itself (kWithhold), or hands on a copy cut short
// (kCutShort). Everything after passes unchanged and is kept, each direction
// apart, as frames: what anyone on the path would read. Runs on a thread of
// its own until destroyed.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/transport/bytes_codec.hpp"

namespace marivolte::e2e {

enum class Tamper {
  kWithhold,  // the controlling side never sees the signed id; the device gets `to_device`
  kCutShort,  // the signed id's bytes end after 40 of them
};

class HandshakeTamper {
 public:
  HandshakeTamper(uint16_t target, Tamper how, kmr::Message to_device = kmr::Message())
      : target_(target), how_(how), to_device_(std::move(to_device)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HandshakeTamper() {
    io_.stop();
    thread_.join();
  }
  HandshakeTamper(const HandshakeTamper&) = delete;
  HandshakeTamper& operator=(const HandshakeTamper&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The frames the controlling side sent so far, as messages (an undecodable
  // frame counts as a message with no member).
  std::vector<kmr::Message> from_controlling() const { return frames(up_); }
  std::vector<kmr::Message> from_device() const { return frames(down_); }
  // The controlling side has closed its end.
  bool controlling_closed() const {
    std::lock_guard g(mu_);
    return up_closed_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr size_t kMaxKept = size_t{64} << 20;

  static std::vector<kmr::Message> frames(const std::string& bytes_of, std::mutex& mu) {
    std::string b;
    {
      std::lock_guard g(mu);
      b = bytes_of;
    }
    std::vector<kmr::Message> out;
    size_t at = 0;
    for (;;) {
      auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()) + at, b.size() - at);
      auto h = kmr_common::BytesCodec::read_header(span);
      if (!h || span.size() < h->header_len + h->payload_len) break;
      auto m = kmr::Message::parse_from_bytes(kmr_common::Bytes(span.data() + h->header_len, h->payload_len));
      out.push_back(m.ok() ? std::move(m).value() : kmr::Message());
      at += h->header_len + h->payload_len;
    }
    return out;
  }
  std::vector<kmr::Message> frames(const std::string& bytes_of) const { return frames(bytes_of, mu_); }

  static std::vector<uint8_t> frame_of(const kmr::Message& m) {
    std::vector<uint8_t> out;
    auto bytes = m.write_to_bytes();
    if (bytes.ok()) (void)kmr_common::BytesCodec().encode(bytes->span(), out);
    return out;
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto c = std::make_shared<tcp::socket>(std::move(client));
      auto t = std::make_shared<tcp::socket>(io_);
      boost::system::error_code cec;
      t->connect({boost::asio::ip::make_address("127.0.0.1"), target_}, cec);
      if (cec) continue;
      boost::asio::co_spawn(io_, serve(c, t), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<tcp::socket> c, std::shared_ptr<tcp::socket> t) {
    // The device speaks first: its signed id, whole.
    std::vector<uint8_t> got;
    std::optional<kmr_common::FrameHeader> h;
    std::array<uint8_t, 65536> buf{};
    while (!h || got.size() < h->header_len + h->payload_len) {
      auto [rec, n] = co_await t->async_read_some(boost::asio::buffer(buf),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
      if (rec) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      h = kmr_common::BytesCodec::read_header(got);
    }
    const size_t first_len = h->header_len + h->payload_len;
    std::vector<uint8_t> rest(got.begin() + static_cast<std::ptrdiff_t>(first_len), got.end());
    if (how_ == Tamper::kWithhold) {
      co_await write(*t, frame_of(to_device_));
    } else {
      auto signed_id = kmr::Message::parse_from_bytes(kmr_common::Bytes(got.data() + h->header_len, h->payload_len));
      kmr::Message cut = signed_id.ok() ? std::move(signed_id).value() : kmr::Message();
      auto& id = cut.mut_signed_id().id;
      id = kmr_common::Bytes(id.data(), std::min<size_t>(id.size(), 40));
      co_await write(*c, frame_of(cut));
    }
    if (!rest.empty()) co_await write(*c, rest);
    keep(&down_, rest.data(), rest.size());
    boost::asio::co_spawn(io_, pump(c, t, &up_), boost::asio::detached);
    boost::asio::co_spawn(io_, pump(t, c, &down_), boost::asio::detached);
  }
  static boost::asio::awaitable<void> write(tcp::socket& s, const std::vector<uint8_t>& bytes) {
    (void)co_await boost::asio::async_write(s, boost::asio::buffer(bytes),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void keep(std::string* kept, const uint8_t* p, size_t n) {
    std::lock_guard g(mu_);
    if (kept->size() + n <= kMaxKept) kept->append(reinterpret_cast<const char*>(p), n);
  }
  boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                    std::string* kept) {
    std::array<uint8_t, 65536> buf{};
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(boost::asio::buffer(buf),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
      if (rec) break;
      keep(kept, buf.data(), n);
      auto [wec, w] = co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)w;
      if (wec) break;
    }
    {
      std::lock_guard g(mu_);
      if (kept == &up_) up_closed_ = true;
    }
    boost::system::error_code ec;
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  uint16_t target_;
  Tamper how_;
  kmr::Message to_device_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string up_, down_;
  bool up_closed_ = false;
};

}  // namespace marivolte::e2e
