// A TCP relay on 127.0.0.1 in front of a local port that keeps a copy of
// every byte it passes, each direction apart: what anyone on the path of a
// connection would read. Given a rewrite, it takes the target's first frame
// off the wire and sends on, each way, what the rewrite makes of it; the
// copy of the target's bytes then starts after that frame. Armed, it changes
// one bit of the next frame the target sends, as a faulty or hostile path
// would. Runs on a thread of its own until destroyed.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kmr_common/transport/bytes_codec.hpp"

namespace marivolte::e2e {

class TcpTap {
 public:
  // What goes on in place of the target's first frame (header and payload):
  // bytes to the client, and bytes back to the target; either may be empty.
  struct Replacement {
    std::vector<uint8_t> to_client;
    std::vector<uint8_t> to_target;
  };
  using Rewrite = std::function<Replacement(const std::vector<uint8_t>& first_frame)>;

  explicit TcpTap(uint16_t target, Rewrite first_from_target = {})
      : target_(target), rewrite_(std::move(first_from_target)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpTap() {
    io_.stop();
    thread_.join();
  }
  TcpTap(const TcpTap&) = delete;
  TcpTap& operator=(const TcpTap&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Everything sent towards the target, and back, so far.
  std::string to_target() const {
    std::lock_guard g(mu_);
    return up_;
  }
  std::string from_target() const {
    std::lock_guard g(mu_);
    return down_;
  }
  // The client has closed its end.
  bool client_closed() const {
    std::lock_guard g(mu_);
    return up_closed_;
  }
  // The next frame from the target that starts from now on reaches the
  // client with the first byte of its payload changed.
  void change_next_frame_from_target() { change_armed_ = true; }
  // That frame has passed.
  bool frame_changed() const { return changed_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;
  // Enough for any session a test runs; beyond it bytes pass unrecorded.
  static constexpr size_t kMaxKept = size_t{256} << 20;

  // Where the frames of one direction start, to change a payload byte only.
  struct FrameWalk {
    std::vector<uint8_t> head;
    size_t left = 0;  // payload bytes of the current frame still to come
    bool change = false;
    void over(uint8_t* p, size_t n, TcpTap& tap) {
      for (size_t i = 0; i < n; ++i) {
        if (left > 0) {
          --left;
          if (change) {
            p[i] ^= 0x01;
            change = false;
            tap.changed_ = true;
          }
          continue;
        }
        head.push_back(p[i]);
        const auto h = kmr_common::BytesCodec::read_header(head);
        if (!h) continue;
        head.clear();
        left = h->payload_len;
        if (!change && tap.change_armed_.exchange(false)) change = true;
      }
    }
  };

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
    auto down_walk = std::make_shared<FrameWalk>();
    if (rewrite_) {
      // The target's first frame, whole.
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
      const auto first_end = got.begin() + static_cast<std::ptrdiff_t>(h->header_len + h->payload_len);
      const Replacement r = rewrite_(std::vector<uint8_t>(got.begin(), first_end));
      std::vector<uint8_t> rest(first_end, got.end());
      down_walk->over(rest.data(), rest.size(), *this);
      if (!r.to_target.empty()) co_await write(*t, r.to_target);
      if (!r.to_client.empty()) co_await write(*c, r.to_client);
      if (!rest.empty()) co_await write(*c, rest);
      keep(&down_, rest.data(), rest.size());
    }
    boost::asio::co_spawn(io_, pump(c, t, &up_, nullptr), boost::asio::detached);
    boost::asio::co_spawn(io_, pump(t, c, &down_, down_walk), boost::asio::detached);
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
                                    std::string* kept, std::shared_ptr<FrameWalk> walk) {
    std::array<uint8_t, 65536> buf{};
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(boost::asio::buffer(buf),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
      if (rec) break;
      keep(kept, buf.data(), n);  // what the target sent
      if (walk) walk->over(buf.data(), n, *this);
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
  Rewrite rewrite_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string up_, down_;
  bool up_closed_ = false;
  std::atomic<bool> change_armed_{false}, changed_{false};
};

}  // namespace marivolte::e2e
