#include "tests/fakes/relay_server/ws_relay_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tests/fakes/relay_server/relay_pairing.hpp"
#include "tests/fakes/rendezvous_server/ws_link.hpp"

namespace veltrano::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

struct FakeWsRelayServer::Impl {
  WsListener listener;
  RelayPairing<WsLink> pairing;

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
    if (!msg || !msg->has_request_relay() || !pairing.admits(msg->request_relay())) {
      link->close();
      co_return;
    }
    auto other = pairing.offer(msg->request_relay(), link);
    if (!other) co_return;
    asio::co_spawn(listener.io(), pump(link, other), asio::detached);
    asio::co_spawn(listener.io(), pump(other, link), asio::detached);
  }
};

FakeWsRelayServer::FakeWsRelayServer() : impl_(std::make_unique<Impl>()) {}
FakeWsRelayServer::~FakeWsRelayServer() { stop(); }

kmr_common::Result<std::unique_ptr<FakeWsRelayServer>> FakeWsRelayServer::start() {
  std::unique_ptr<FakeWsRelayServer> s(new FakeWsRelayServer());
  Impl& im = *s->impl_;
  auto started = im.listener.start([&im](tcp::socket c) { return im.serve(std::move(c)); });
  if (!started.ok()) return kmr_common::Error{started.error()};
  return s;
}

void FakeWsRelayServer::stop() {
  if (impl_) impl_->listener.stop();
}

std::string FakeWsRelayServer::address() const { return impl_->listener.address(); }

std::vector<kmr::RequestRelay> FakeWsRelayServer::requests() const { return impl_->pairing.requests(); }

bool FakeWsRelayServer::wait_until_paired(size_t n, std::chrono::milliseconds max) const {
  return impl_->pairing.wait_until_paired(n, max);
}

}  // namespace veltrano::fakes
