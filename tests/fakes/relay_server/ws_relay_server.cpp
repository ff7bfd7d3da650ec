#include "tests/fakes/relay_server/ws_relay_server.hpp"

// GCC 12 reports its own coroutine lowering under this warning.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tests/fakes/rendezvous_server/ws_link.hpp"

namespace veltrano::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

struct FakeWsRelayServer::Impl {
  asio::io_context io;
  tcp::acceptor acc{io};
  std::thread thread;
  std::map<std::string, std::shared_ptr<WsLink>> waiting;  // io thread only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<kmr::RequestRelay> requests;
  size_t paired = 0;

  static asio::awaitable<void> pump(std::shared_ptr<WsLink> from, std::shared_ptr<WsLink> to) {
    for (;;) {
      auto m = co_await from->read();
      if (!m) break;
      to->write(std::move(*m));
    }
    from->close();
    to->close();
  }

  asio::awaitable<void> serve(tcp::socket s) {
    auto link = co_await WsLink::accept(std::move(s));
    if (!link) co_return;
    auto first = co_await link->read();
    std::optional<kmr::RendezvousMessage> msg;
    if (first) {
      auto parsed = kmr::RendezvousMessage::parse_from_bytes(*first);
      if (parsed.ok()) msg = std::move(parsed).value();
    }
    if (!msg || !msg->has_request_relay()) {
      link->close();
      co_return;
    }
    const std::string uuid = msg->request_relay().uuid;
    {
      std::lock_guard g(mu);
      requests.push_back(msg->request_relay());
      cv.notify_all();
    }
    auto it = waiting.find(uuid);
    if (it == waiting.end()) {
      waiting.emplace(uuid, link);
      co_return;
    }
    auto other = it->second;
    waiting.erase(it);
    {
      std::lock_guard g(mu);
      ++paired;
      cv.notify_all();
    }
    asio::co_spawn(io, pump(link, other), asio::detached);
    asio::co_spawn(io, pump(other, link), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }
};

FakeWsRelayServer::FakeWsRelayServer() : impl_(std::make_unique<Impl>()) {}
FakeWsRelayServer::~FakeWsRelayServer() { stop(); }

kmr_common::Result<std::unique_ptr<FakeWsRelayServer>> FakeWsRelayServer::start() {
  std::unique_ptr<FakeWsRelayServer> s(new FakeWsRelayServer());
  Impl& im = *s->impl_;
  auto acc = ws_listener(im.io);
  if (!acc.ok()) return kmr_common::Error{acc.error()};
  im.acc = std::move(acc).value();
  s->ws_port_ = im.acc.local_endpoint().port();
  asio::co_spawn(im.io, im.accept_loop(), asio::detached);
  im.thread = std::thread([&im] { im.io.run(); });
  return s;
}

void FakeWsRelayServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
  boost::system::error_code ec;
  impl_->acc.close(ec);
}

std::string FakeWsRelayServer::address() const { return "127.0.0.1:" + std::to_string(ws_port_ - 2); }

std::vector<kmr::RequestRelay> FakeWsRelayServer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests;
}

bool FakeWsRelayServer::wait_until_paired(size_t n, std::chrono::milliseconds max) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, max, [&] { return impl_->paired >= n; });
}

}  // namespace veltrano::fakes
