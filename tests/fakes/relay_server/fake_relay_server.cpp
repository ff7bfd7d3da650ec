#include "tests/fakes/relay_server/fake_relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>

#include "tests/fakes/relay_server/relay_pairing.hpp"
#include "tests/fakes/rendezvous_server/fake_io.hpp"

namespace veltrano::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;
using kmr_common::Result;

struct FakeRelayServer::Impl {
  explicit Impl(std::string key) : pairing(std::move(key)) {}
  FakeIoThread loop;
  tcp::acceptor acc{loop.io};
  RelayPairing<tcp::socket> pairing;

  mutable std::mutex mu;
  std::string spliced;

  asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      {
        std::lock_guard g(mu);
        spliced.append(reinterpret_cast<const char*>(buf.data()), n);
      }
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
    auto first = co_await stream.next_timeout(18000);
    if (!first.ok() || !first->has_value()) co_return;
    auto msg = kmr::RendezvousMessage::parse_from_bytes(**first);
    if (!msg.ok() || !msg->has_request_relay() || !pairing.admits(msg->request_relay())) {
      sock->close(ec);
      co_return;
    }
    auto other = pairing.offer(msg->request_relay(), sock);
    if (!other) co_return;
    asio::co_spawn(loop.io, pump(sock, other), asio::detached);
    asio::co_spawn(loop.io, pump(other, sock), asio::detached);
  }
};

FakeRelayServer::FakeRelayServer(ServerKeys keys)
    : keys_(std::move(keys)), impl_(std::make_unique<Impl>(keys_.public_key_base64())) {}
FakeRelayServer::~FakeRelayServer() { stop(); }

Result<std::unique_ptr<FakeRelayServer>> FakeRelayServer::start() { return start(ServerKeys::generate()); }

Result<std::unique_ptr<FakeRelayServer>> FakeRelayServer::start(ServerKeys keys) {
  return start(std::move(keys), "127.0.0.1");
}

Result<std::unique_ptr<FakeRelayServer>> FakeRelayServer::start(ServerKeys keys, const std::string& ip) {
  std::unique_ptr<FakeRelayServer> s(new FakeRelayServer(std::move(keys)));
  s->ip_ = ip;
  Impl& im = *s->impl_;
  auto acc = loopback_listener(im.loop.io, ip);
  if (!acc.ok()) return kmr_common::Error{acc.error()};
  im.acc = std::move(acc).value();
  s->port_ = im.acc.local_endpoint().port();
  asio::co_spawn(im.loop.io, accept_each(im.acc, [&im](tcp::socket c) { return im.serve(std::move(c)); }),
                 asio::detached);
  im.loop.run();
  return s;
}

void FakeRelayServer::stop() {
  if (impl_) impl_->loop.stop();
}

std::string FakeRelayServer::spliced() const {
  std::lock_guard g(impl_->mu);
  return impl_->spliced;
}
std::vector<kmr::RequestRelay> FakeRelayServer::requests() const { return impl_->pairing.requests(); }
size_t FakeRelayServer::paired() const { return impl_->pairing.paired(); }
bool FakeRelayServer::wait_until_paired(size_t n, std::chrono::milliseconds max) const {
  return impl_->pairing.wait_until_paired(n, max);
}

}  // namespace veltrano::fakes
