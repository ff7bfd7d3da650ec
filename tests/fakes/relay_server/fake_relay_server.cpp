#include "tests/fakes/relay_server/fake_relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace veltrano::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;
using kmr_common::make_error;
using kmr_common::Result;

struct FakeRelayServer::Impl {
  asio::io_context io;
  tcp::acceptor acc{io};
  std::thread thread;
  const ServerKeys* keys = nullptr;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  KxScript script;
  std::vector<kmr::RequestRelay> requests;
  size_t paired = 0;
  std::map<std::string, std::shared_ptr<tcp::socket>> waiting;  // io thread only

  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      (void)w;
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> serve(tcp::socket s) {
    boost::system::error_code ec;
    auto local = kmr_common::SocketAddr::from(s.local_endpoint(ec));
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    // One-byte reads: nothing past the RequestRelay frame is taken from the
    // socket, so the splice starts exactly at the peers' first byte.
    kmr_common::Stream stream(
        kmr_common::FramedStream::from_stream(std::make_unique<SharedSocketStream>(sock, true), local));
    KxScript sc;
    {
      std::lock_guard g(mu);
      sc = script;
    }
    auto kx = co_await server_key_exchange(stream, *keys, sc);
    if (!kx.ok()) co_return;
    std::optional<kmr_common::Bytes> frame = kx->plain_first;
    if (!frame) {
      auto next = co_await stream.next_timeout(18000);
      if (!next.ok() || !next->has_value()) co_return;
      frame = std::move(**next);
    }
    auto msg = kmr::RendezvousMessage::parse_from_bytes(*frame);
    if (!msg.ok() || !msg->has_request_relay()) co_return;
    const std::string uuid = msg->request_relay().uuid;
    {
      std::lock_guard g(mu);
      requests.push_back(msg->request_relay());
      cv.notify_all();
    }
    auto it = waiting.find(uuid);
    if (it == waiting.end()) {
      waiting.emplace(uuid, sock);
      co_return;
    }
    auto other = it->second;
    waiting.erase(it);
    {
      std::lock_guard g(mu);
      ++paired;
      cv.notify_all();
    }
    asio::co_spawn(io, pump(sock, other), asio::detached);
    asio::co_spawn(io, pump(other, sock), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }
};

FakeRelayServer::FakeRelayServer() : keys_(ServerKeys::generate()), impl_(std::make_unique<Impl>()) {
  impl_->keys = &keys_;
}
FakeRelayServer::~FakeRelayServer() { stop(); }

Result<std::unique_ptr<FakeRelayServer>> FakeRelayServer::start() {
  std::unique_ptr<FakeRelayServer> s(new FakeRelayServer());
  Impl& im = *s->impl_;
  boost::system::error_code ec;
  im.acc.open(tcp::v4(), ec);
  if (!ec) im.acc.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  if (!ec) im.acc.listen(128, ec);
  if (ec) return make_error(ec.message());
  s->port_ = im.acc.local_endpoint().port();
  asio::co_spawn(im.io, im.accept_loop(), asio::detached);
  im.thread = std::thread([&im] { im.io.run(); });
  return s;
}

void FakeRelayServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
}

void FakeRelayServer::set_kx_script(KxScript s) {
  std::lock_guard g(impl_->mu);
  impl_->script = s;
}
std::vector<kmr::RequestRelay> FakeRelayServer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests;
}
size_t FakeRelayServer::paired() const {
  std::lock_guard g(impl_->mu);
  return impl_->paired;
}
bool FakeRelayServer::wait_until_paired(size_t n, std::chrono::milliseconds max) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, max, [&] { return impl_->paired >= n; });
}

}  // namespace veltrano::fakes
