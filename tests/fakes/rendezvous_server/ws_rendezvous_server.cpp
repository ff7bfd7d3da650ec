#include "tests/fakes/rendezvous_server/ws_rendezvous_server.hpp"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "tests/fakes/rendezvous_server/fake_io.hpp"
#include "tests/fakes/rendezvous_server/ws_link.hpp"

namespace veltrano::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;
using kmr_common::Bytes;

struct FakeWsRendezvousServer::Impl {
  WsListener listener;
  std::weak_ptr<WsLink> registered;  // io thread only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<kmr::RendezvousMessage> received;

  static void answer(WsLink& link, const kmr::RendezvousMessage& m) {
    kmr::RendezvousMessage a;
    if (m.has_register_pk()) {
      auto& r = a.mut_register_pk_response();
      r.result = kmr::RegisterPkResponse::Result::OK;
      r.keep_alive = 30;
    } else if (m.has_register_peer()) {
      a.mut_register_peer_response().request_pk = false;
    } else {
      return;
    }
    if (auto bytes = a.write_to_bytes(); bytes.ok()) link.write(std::move(bytes).value());
  }

  asio::awaitable<void> serve(tcp::socket s) {
    auto link = co_await WsLink::accept(std::move(s));
    if (!link) co_return;
    for (;;) {
      auto frame = co_await link->read();
      if (!frame) break;
      if (frame->empty()) {
        link->write(Bytes());
        continue;
      }
      auto msg = kmr::RendezvousMessage::parse_from_bytes(*frame);
      if (!msg.ok()) continue;
      if (msg->has_register_pk()) registered = link;
      answer(*link, *msg);
      std::lock_guard g(mu);
      received.push_back(std::move(msg).value());
      cv.notify_all();
    }
    link->close();
  }
};

FakeWsRendezvousServer::FakeWsRendezvousServer() : impl_(std::make_unique<Impl>()) {}
FakeWsRendezvousServer::~FakeWsRendezvousServer() { stop(); }

kmr_common::Result<std::unique_ptr<FakeWsRendezvousServer>> FakeWsRendezvousServer::start() {
  std::unique_ptr<FakeWsRendezvousServer> s(new FakeWsRendezvousServer());
  Impl& im = *s->impl_;
  auto started = im.listener.start([&im](tcp::socket c) { return im.serve(std::move(c)); });
  if (!started.ok()) return kmr_common::Error{started.error()};
  return s;
}

void FakeWsRendezvousServer::stop() {
  if (impl_) impl_->listener.stop();
}

std::string FakeWsRendezvousServer::address() const { return impl_->listener.address(); }

bool FakeWsRendezvousServer::push(const kmr::RendezvousMessage& m) {
  auto bytes = m.write_to_bytes();
  if (!bytes.ok()) return false;
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  asio::post(impl_->listener.io(), [this, b = std::move(bytes).value(), done]() mutable {
    auto link = impl_->registered.lock();
    if (link) link->write(std::move(b));
    done->set_value(link != nullptr);
  });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return f.get();
}

std::vector<kmr::RendezvousMessage> FakeWsRendezvousServer::received() const {
  std::lock_guard g(impl_->mu);
  return impl_->received;
}

bool FakeWsRendezvousServer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds max) const {
  return wait_polling(impl_->mu, impl_->cv, pred, max);
}

}  // namespace veltrano::fakes
