#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <map>

#include "tests/fakes/rendezvous_server/broker.hpp"
#include "tests/fakes/rendezvous_server/fake_io.hpp"
#include "tests/fakes/rendezvous_server/session_answers.hpp"

namespace veltrano::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using kmr_common::Bytes;
using kmr_common::make_error;
using kmr_common::Result;

namespace {
// Requests pushed to a peer registered over TCP; the timer wakes its loop.
// Both are touched on the server's thread only.
struct Outbox {
  explicit Outbox(asio::io_context& io) : wake(io) {}
  std::deque<kmr::RendezvousMessage> queue;
  asio::steady_timer wake;
};
}

struct FakeRendezvousServer::Impl {
  explicit Impl(const ServerKeys& k) : broker(k) {}
  FakeIoThread loop;
  asio::io_context& io = loop.io;
  tcp::acceptor main{io};
  tcp::acceptor nat{io};
  udp::socket udp_sock{io};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  KxScript kx_script;
  std::optional<size_t> reset_after;
  size_t resets = 0;
  int32_t nat_offset = 0;
  bool nat_silent = false;
  HttpHandler http;
  Observer observer;
  std::deque<Answer> peer_answers, pk_answers;
  std::map<std::string, kmr_common::Bytes> uuid_of_id;  // the machine each registered id belongs to
  std::vector<Received> received;
  std::vector<KxOutcome> handshakes;
  size_t accepted = 0;
  // The registrant that push() reaches (io thread only).
  std::optional<udp::endpoint> udp_peer;
  std::weak_ptr<Outbox> tcp_peer;
  const ServerKeys* keys = nullptr;
  RendezvousBroker broker;

  // io thread: to the peer that registered last.
  bool push_now(const kmr::RendezvousMessage& m) {
    if (udp_peer) {
      auto bytes = m.write_to_bytes();
      boost::system::error_code ec;
      if (bytes.ok()) udp_sock.send_to(asio::buffer(bytes->data(), bytes->size()), *udp_peer, 0, ec);
      return bytes.ok() && !ec;
    }
    if (auto box = tcp_peer.lock()) {
      box->queue.push_back(m);
      box->wake.cancel();
      return true;
    }
    return false;
  }
  // io thread: a device registered over UDP from `to`.
  RendezvousBroker::Send udp_link(udp::endpoint to) {
    return [this, to](kmr::RendezvousMessage m) {
      auto bytes = m.write_to_bytes();
      boost::system::error_code ec;
      if (bytes.ok()) udp_sock.send_to(asio::buffer(bytes->data(), bytes->size()), to, 0, ec);
    };
  }
  SessionAnswers session_answers;

  void record(Received r) {
    Observer o;
    {
      std::lock_guard g(mu);
      o = observer;
      received.push_back(r);
      cv.notify_all();
    }
    if (o) o(r);
  }

  Answer next_answer(std::deque<Answer>& q, Answer fallback) {
    std::lock_guard g(mu);
    if (q.empty()) return fallback;
    Answer a = std::move(q.front());
    q.pop_front();
    return a;
  }

  // The answer to one message; nothing when there is none to send.
  Answer answer_to(const kmr::RendezvousMessage& m, uint16_t seen_port, bool on_nat_port) {
    if (auto a = session_answers.answer(m, on_nat_port)) return *a;
    if (m.has_test_nat_request()) {
      kmr::RendezvousMessage r;
      int32_t offset = 0;
      {
        std::lock_guard g(mu);
        if (on_nat_port && nat_silent) return std::nullopt;
        offset = on_nat_port ? nat_offset : 0;
      }
      r.mut_test_nat_response().port = seen_port + offset;
      return r;
    }
    if (m.has_http_proxy_request()) {
      HttpHandler h;
      {
        std::lock_guard g(mu);
        h = http;
      }
      kmr::RendezvousMessage r;
      if (h) {
        r.set_http_proxy_response(h(m.http_proxy_request()));
      } else {
        r.mut_http_proxy_response().status = 200;
      }
      return r;
    }
    if (m.has_register_peer()) return next_answer(peer_answers, register_peer_response(false));
    if (m.has_register_pk()) {
      // An id already registered from another machine identifier is refused.
      if (const auto& pk = m.register_pk(); pk.old_id.empty() && !pk.id.empty()) {
        std::lock_guard g(mu);
        const auto [at, fresh] = uuid_of_id.try_emplace(pk.id, pk.uuid);
        if (!fresh && at->second != pk.uuid)
          return register_pk_response(kmr::RegisterPkResponse::Result::UUID_MISMATCH, 30);
      }
      return next_answer(pk_answers, register_pk_response(kmr::RegisterPkResponse::Result::OK, 30));
    }
    return std::nullopt;
  }

  asio::awaitable<void> serve_tcp(tcp::socket s, bool on_nat_port) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    const auto seen = kmr_common::SocketAddr::from(s.remote_endpoint(ec));
    const uint16_t seen_port = seen.port;
    auto local = kmr_common::SocketAddr::from(s.local_endpoint(ec));
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    kmr_common::Stream stream(
        kmr_common::FramedStream::from_stream(std::make_unique<SharedSocketStream>(sock, false), local));
    KxScript script;
    std::optional<size_t> reset_after_n;
    {
      std::lock_guard g(mu);
      script = kx_script;
      reset_after_n = reset_after;
      ++accepted;
    }
    auto kx = co_await server_key_exchange(stream, *keys, script);
    if (!kx.ok()) {
      cv.notify_all();
      co_return;
    }
    const bool secured = kx->keyed;
    std::optional<Bytes> pending = kx->plain_first;
    {
      std::lock_guard g(mu);
      handshakes.push_back(*kx);
      cv.notify_all();
    }
    auto outbox = std::make_shared<Outbox>(io);
    size_t echoes_owed = 0;  // heartbeats sent whose echo is not answered again
    size_t records = 0;  // on this link
    for (;;) {
      if (reset_after_n && records >= *reset_after_n) {
        // A reset rather than a close, so that the client's next write fails.
        sock->set_option(tcp::socket::linger(true, 0), ec);
        sock->close(ec);
        broker.forget(seen);
        std::lock_guard g(mu);
        ++resets;
        cv.notify_all();
        co_return;
      }
      std::optional<Bytes> frame;
      if (!outbox->queue.empty()) {
        kmr::RendezvousMessage msg = std::move(outbox->queue.front());
        outbox->queue.pop_front();
        if (msg.union_case() == kmr::RendezvousMessage::UnionCase::kNone) ++echoes_owed;
        static_cast<void>(co_await stream.send(msg));  // a broken stream ends at the next read
        continue;
      }
      if (pending) {
        frame = std::move(pending);
        pending.reset();
      } else {
        outbox->wake.expires_at(asio::steady_timer::time_point::max());
        auto r = co_await (stream.next() || outbox->wake.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) continue;
        auto next = std::get<0>(std::move(r));
        if (!next.ok() || !next->has_value()) {
          broker.forget(seen);
          co_return;
        }
        frame = std::move(**next);
      }
      if (frame->empty()) {
        if (echoes_owed > 0) {
          --echoes_owed;
          record(Received{Via::kTcp, secured, std::nullopt, Bytes(), 0, seen});
          ++records;
        } else {
          static_cast<void>(co_await stream.send_raw(Bytes()));
        }
        continue;
      }
      auto msg = kmr::RendezvousMessage::parse_from_bytes(*frame);
      if (!msg.ok()) {
        record(Received{Via::kTcp, secured, std::nullopt, *frame, 0, seen});
        ++records;
        continue;
      }
      std::weak_ptr<Outbox> weak = outbox;
      auto reply = [weak](kmr::RendezvousMessage m) {
        if (auto box = weak.lock()) {
          box->queue.push_back(std::move(m));
          box->wake.cancel();
        }
      };
      if (msg->has_register_pk()) {
        tcp_peer = outbox, udp_peer.reset();
        broker.note_device(msg->register_pk().id, seen, reply, msg->register_pk().pk);
      }
      record(Received{Via::kTcp, secured, *msg, *frame, 0, seen});
      ++records;
      if (broker.handle(*msg, seen, false, reply)) continue;
      if (auto a = answer_to(*msg, seen_port, on_nat_port)) static_cast<void>(co_await stream.send(*a));
    }
  }

  asio::awaitable<void> udp_loop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !udp_sock.is_open()) co_return;
      if (ec) continue;
      Bytes raw(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
      auto msg = kmr::RendezvousMessage::parse_from_bytes(raw);
      if (!msg.ok()) {
        record(Received{Via::kUdp, false, std::nullopt, raw, from.port(), kmr_common::SocketAddr::from(from)});
        continue;
      }
      const auto seen = kmr_common::SocketAddr::from(from);
      if (msg->has_register_peer() || msg->has_register_pk()) udp_peer = from, tcp_peer.reset();
      if (msg->has_register_peer()) broker.note_device(msg->register_peer().id, seen, udp_link(from));
      if (msg->has_register_pk()) broker.note_device(msg->register_pk().id, seen, udp_link(from), msg->register_pk().pk);
      record(Received{Via::kUdp, false, *msg, raw, from.port(), seen});
      if (broker.handle(*msg, seen, true, udp_link(from))) continue;
      if (auto a = answer_to(*msg, from.port(), false)) {
        auto bytes = a->write_to_bytes();
        if (bytes.ok()) {
          co_await udp_sock.async_send_to(asio::buffer(bytes->data(), bytes->size()), from,
                                          asio::as_tuple(asio::use_awaitable));
        }
      }
    }
  }
};

FakeRendezvousServer::FakeRendezvousServer() : keys_(ServerKeys::generate()), impl_(std::make_unique<Impl>(keys_)) {
  impl_->keys = &keys_;
}

FakeRendezvousServer::~FakeRendezvousServer() { stop(); }

Result<std::unique_ptr<FakeRendezvousServer>> FakeRendezvousServer::start() { return start("127.0.0.1"); }

Result<std::unique_ptr<FakeRendezvousServer>> FakeRendezvousServer::start(const std::string& ip) {
  std::unique_ptr<FakeRendezvousServer> s(new FakeRendezvousServer());
  s->ip_ = ip;
  Impl& im = *s->impl_;
  boost::system::error_code bad;
  const auto lo = asio::ip::make_address(ip, bad);
  if (bad || !lo.is_v4()) return make_error("not an IPv4 address: " + ip);
  // P and P-1 must both be free; try a few pairs.
  for (int attempt = 0; attempt < 64; ++attempt) {
    boost::system::error_code ec;
    tcp::acceptor main(im.io);
    main.open(tcp::v4(), ec);
    if (!ec) main.bind(tcp::endpoint(lo, 0), ec);
    if (ec) continue;
    const uint16_t p = main.local_endpoint(ec).port();
    if (ec || p < 1025) continue;
    tcp::acceptor nat(im.io);
    nat.open(tcp::v4(), ec);
    if (!ec) nat.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) nat.bind(tcp::endpoint(lo, static_cast<uint16_t>(p - 1)), ec);
    if (ec) continue;
    udp::socket u(im.io);
    u.open(udp::v4(), ec);
    if (!ec) u.bind(udp::endpoint(lo, p), ec);
    if (ec) continue;
    main.listen(128, ec);
    if (!ec) nat.listen(128, ec);
    if (ec) continue;
    im.main = std::move(main);
    im.nat = std::move(nat);
    im.udp_sock = std::move(u);
    s->port_ = p;
    break;
  }
  if (s->port_ == 0) return make_error("no free pair of ports on " + ip);
  for (const bool on_nat_port : {false, true}) {
    auto serve = [&im, on_nat_port](tcp::socket c) { return im.serve_tcp(std::move(c), on_nat_port); };
    asio::co_spawn(im.io, accept_each(on_nat_port ? im.nat : im.main, serve), asio::detached);
  }
  asio::co_spawn(im.io, im.udp_loop(), asio::detached);
  im.loop.run();
  return s;
}

void FakeRendezvousServer::stop() {
  if (!impl_ || !impl_->loop.stop()) return;
  // Closed sockets refuse new connections instead of queueing them unanswered.
  boost::system::error_code ec;
  impl_->main.close(ec);
  impl_->nat.close(ec);
  impl_->udp_sock.close(ec);
}

void FakeRendezvousServer::script_punch_refusal(std::optional<kmr::PunchHoleResponse> refusal) {
  impl_->broker.script_punch_refusal(std::move(refusal));
}
void FakeRendezvousServer::set_brokering_silent(bool silent) { impl_->broker.set_silent(silent); }
void FakeRendezvousServer::set_relay_server(std::string relay) { impl_->broker.set_relay_server(std::move(relay)); }
void FakeRendezvousServer::set_webrtc_answer_routed(bool routed) { impl_->broker.set_webrtc_answer_routed(routed); }

void FakeRendezvousServer::set_nat_port_silent(bool silent) {
  std::lock_guard g(impl_->mu);
  impl_->nat_silent = silent;
}

void FakeRendezvousServer::set_kx_script(KxScript s) {
  std::lock_guard g(impl_->mu);
  impl_->kx_script = s;
}
void FakeRendezvousServer::set_reset_after_records(std::optional<size_t> n) {
  std::lock_guard g(impl_->mu);
  impl_->reset_after = n;
}
size_t FakeRendezvousServer::resets() const {
  std::lock_guard g(impl_->mu);
  return impl_->resets;
}
void FakeRendezvousServer::set_nat_port_offset(int32_t offset) {
  std::lock_guard g(impl_->mu);
  impl_->nat_offset = offset;
}
void FakeRendezvousServer::set_observer(Observer o) {
  std::lock_guard g(impl_->mu);
  impl_->observer = std::move(o);
}
void FakeRendezvousServer::set_http_handler(HttpHandler h) {
  std::lock_guard g(impl_->mu);
  impl_->http = std::move(h);
}
void FakeRendezvousServer::script_register_peer(std::vector<Answer> answers) {
  std::lock_guard g(impl_->mu);
  impl_->peer_answers.assign(answers.begin(), answers.end());
}
void FakeRendezvousServer::script_register_pk(std::vector<Answer> answers) {
  std::lock_guard g(impl_->mu);
  impl_->pk_answers.assign(answers.begin(), answers.end());
}

void FakeRendezvousServer::set_registered(std::string id, kmr_common::Bytes uuid) {
  std::lock_guard g(impl_->mu);
  impl_->uuid_of_id[std::move(id)] = std::move(uuid);
}

FakeRendezvousServer::Answer FakeRendezvousServer::register_peer_response(bool request_pk) {
  kmr::RendezvousMessage m;
  m.mut_register_peer_response().request_pk = request_pk;
  return m;
}
FakeRendezvousServer::Answer FakeRendezvousServer::register_pk_response(kmr::RegisterPkResponse::Result result,
                                                                        int32_t keep_alive) {
  kmr::RendezvousMessage m;
  auto& r = m.mut_register_pk_response();
  r.result = result;
  r.keep_alive = keep_alive;
  return m;
}

bool FakeRendezvousServer::push(const kmr::RendezvousMessage& m) {
  std::promise<bool> done;
  auto f = done.get_future();
  asio::post(impl_->io, [this, m, &done] { done.set_value(impl_->push_now(m)); });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return f.get();
}

std::vector<Received> FakeRendezvousServer::received() const {
  std::lock_guard g(impl_->mu);
  return impl_->received;
}
std::vector<KxOutcome> FakeRendezvousServer::handshakes() const {
  std::lock_guard g(impl_->mu);
  return impl_->handshakes;
}
SessionAnswers& FakeRendezvousServer::session_answers() { return impl_->session_answers; }

size_t FakeRendezvousServer::ice_forwarded() const { return impl_->broker.ice_forwarded(); }
size_t FakeRendezvousServer::ice_dropped() const { return impl_->broker.ice_dropped(); }
size_t FakeRendezvousServer::webrtc_attempts() const { return impl_->broker.webrtc_attempts(); }

size_t FakeRendezvousServer::accepted() const {
  std::lock_guard g(impl_->mu);
  return impl_->accepted;
}

bool FakeRendezvousServer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds max) const {
  return wait_polling(impl_->mu, impl_->cv, pred, max);
}

}  // namespace veltrano::fakes
