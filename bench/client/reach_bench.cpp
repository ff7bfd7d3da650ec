// Client::start to a keyed stream through the fake rendezvous server on
// loopback (punch request, PunchHole to an in-process device, its answer,
// the leg to the device and the key exchange), for the TCP leg and for the
// UDP leg (the UDP NAT test, the device's own UDP punch answer and KCP
// acceptance, the KCP connect), beside a plain loopback connect to the same
// fake with one request and its answer. Both sides run on one thread; the
// fake has its own.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>

#include "client/reach.hpp"
#include "rendezvous_mediator/requests.hpp"
#include "rendezvous_mediator/udp_punch.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "rendezvous_link/secure_link.hpp"
#include "server/accept.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/src/client/session_double.hpp"

namespace {

namespace asio = boost::asio;
using namespace marivolte;
constexpr const char* kId = "123456789";

// The controlled side of one punch: answers from a fresh connection's port,
// listens there and runs the server's half of the key exchange.
asio::awaitable<void> punched_device(std::string rz, kmr::PunchHole ph, kmr_common::config::KeyPair pair) {
  auto c = co_await kmr_common::FramedStream::connect(rz, std::nullopt, 5000);
  if (!c.ok()) co_return;
  const kmr_common::SocketAddr local = c->local_addr();
  auto listener = co_await kmr_common::new_listener(local.to_string(), true);
  if (!listener.ok()) co_return;
  kmr_common::Stream answer(std::move(c).value());
  kmr::RendezvousMessage sent;
  sent.mut_punch_hole_sent().socket_addr = ph.socket_addr;
  sent.mut_punch_hole_sent().id = kId;
  (void)co_await answer.send(sent);
  auto [ec, sock] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto fs = kmr_common::FramedStream::from_socket(std::move(sock));
  if (!fs.ok()) co_return;
  kmr_common::Stream s(std::move(fs).value());
  server::HandshakeEnv env;
  env.key_pair = [pair] { return pair; };
  env.my_id = [] { return std::string(kId); };
  env.force_update_pk = [] {};
  (void)co_await server::controlled_handshake(s, true, true, "bench client", env);
  (void)co_await s.next_timeout(5000);  // until the client drops the stream
}

asio::awaitable<void> device(std::string rz, kmr_common::config::KeyPair pair) {
  auto link = co_await kmr_common::FramedStream::connect(rz, std::nullopt, 5000);
  if (!link.ok()) co_return;
  kmr_common::Stream s(std::move(link).value());
  kmr::RendezvousMessage reg;
  reg.mut_register_pk().id = kId;
  reg.mut_register_pk().pk = kmr_common::Bytes(pair.public_key);
  (void)co_await s.send(reg);
  for (;;) {
    auto f = co_await s.next();
    if (!f.ok() || !f->has_value()) co_return;
    auto m = kmr::RendezvousMessage::parse_from_bytes(**f);
    if (m.ok() && m->has_punch_hole()) {
      asio::co_spawn(co_await asio::this_coro::executor, punched_device(rz, m->punch_hole(), pair), asio::detached);
    }
  }
}

// The device's accept path: the server's half of the key exchange, then the
// stream is held until the client drops it.
class HandshakingAcceptor final : public rendezvous_mediator::StreamAcceptor {
 public:
  explicit HandshakingAcceptor(kmr_common::config::KeyPair pair) : pair_(std::move(pair)) {}
  asio::awaitable<kmr_common::Status> create_tcp_connection(kmr_common::Stream s, kmr_common::SocketAddr, bool secure,
                                                            rendezvous_mediator::PeerGrants) override {
    server::HandshakeEnv env;
    env.key_pair = [p = pair_] { return p; };
    env.my_id = [] { return std::string(kId); };
    env.force_update_pk = [] {};
    auto st = co_await server::controlled_handshake(s, secure, true, "bench client", env);
    if (st.ok()) (void)co_await s.next_timeout(5000);
    co_return st;
  }

 private:
  kmr_common::config::KeyPair pair_;
};

// A registered device that answers each PunchHole through the controlled
// side's own request handler, with its UDP punch and KCP acceptance.
asio::awaitable<void> serve_punch(rendezvous_mediator::RendezvousMediator m, kmr::PunchHole ph,
                                  std::shared_ptr<rendezvous_mediator::RequestEnv> env) {
  (void)co_await rendezvous_mediator::handle_punch_hole(m, std::move(ph), *env);
}

asio::awaitable<void> mediator_device(std::string rz, kmr_common::config::KeyPair pair,
                                      std::shared_ptr<rendezvous_mediator::RequestEnv> env) {
  auto link = co_await kmr_common::FramedStream::connect(rz, std::nullopt, 5000);
  if (!link.ok()) co_return;
  kmr_common::Stream s(std::move(link).value());
  kmr::RendezvousMessage reg;
  reg.mut_register_pk().id = kId;
  reg.mut_register_pk().pk = kmr_common::Bytes(pair.public_key);
  (void)co_await s.send(reg);
  const auto m = rendezvous_mediator::RendezvousMediator::for_host(rz, *kmr_common::SocketAddr::parse(rz));
  for (;;) {
    auto f = co_await s.next();
    if (!f.ok() || !f->has_value()) co_return;
    auto msg = kmr::RendezvousMessage::parse_from_bytes(**f);
    if (!msg.ok() || !msg->has_punch_hole()) continue;
    asio::co_spawn(co_await asio::this_coro::executor, serve_punch(m, msg->punch_hole(), env), asio::detached);
  }
}

struct World {
  World() {
    home = std::filesystem::temp_directory_path() / ("reach-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* k : {"enable-udp-punch", "enable-webrtc", "enable-ipv6-punch"}) {
      kmr_common::config::LocalConfig::set_option(k, "N");
    }
    rz = std::move(veltrano::fakes::FakeRendezvousServer::start()).value();
    udp_rz = std::move(veltrano::fakes::FakeRendezvousServer::start()).value();
    asio::co_spawn(io, device(rz->address(), kmr_common::config::KeyPair::generate()), asio::detached);
    const auto pair = kmr_common::config::KeyPair::generate();
    acceptor = std::make_unique<HandshakingAcceptor>(pair);
    auto renv = std::make_shared<rendezvous_mediator::RequestEnv>();
    renv->acceptor = acceptor.get();
    renv->server_key = udp_rz->key_base64();
    rendezvous_mediator::install_punch_hooks(*renv);
    asio::co_spawn(io, mediator_device(udp_rz->address(), pair, renv), asio::detached);
    env.rendezvous_server = [a = rz->address()]() -> asio::awaitable<common::RendezvousChoice> {
      co_return common::RendezvousChoice{a, {}, true};
    };
    env.nat_type = [](uint64_t) -> asio::awaitable<int32_t> { co_return 0; };
    env.retest_rendezvous = [] {};
    env.ipv6_socket = [] { return std::nullopt; };
    udp_env = env;
    udp_env.rendezvous_server = [a = udp_rz->address()]() -> asio::awaitable<common::RendezvousChoice> {
      co_return common::RendezvousChoice{a, {}, true};
    };
    udp_env.udp_nat_test = client::udp_nat_test_of_the_program();
    for (auto* server : {rz.get(), udp_rz.get()}) {
      server->wait_until([&] {
        io.poll();
        for (const auto& r : server->received()) {
          if (r.message && r.message->has_register_pk()) return true;
        }
        return false;
      });
    }
  }
  ~World() {
    rz.reset();
    udp_rz.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    io.restart();
    while (!out) io.run_one();
    return std::move(*out);
  }
  std::filesystem::path home;
  asio::io_context io;
  std::unique_ptr<veltrano::fakes::FakeRendezvousServer> rz;
  std::unique_ptr<veltrano::fakes::FakeRendezvousServer> udp_rz;
  std::unique_ptr<HandshakingAcceptor> acceptor;
  client::ReachEnv env;
  client::ReachEnv udp_env;
};

// One kind of punch at a time, so that the leg is the one measured.
void offer_only(bool udp) {
  kmr_common::config::LocalConfig::set_option("enable-udp-punch", udp ? "Y" : "N");
  kmr_common::config::LocalConfig::set_option("enable-tcp-punch", udp ? "N" : "Y");
}

World& world() {
  static World w;
  return w;
}

void BM_ClientStartTcpLeg(benchmark::State& state) {
  World& w = world();
  offer_only(false);
  for (auto _ : state) {
    auto s = std::make_shared<client::testing::RecordingSession>(kId);
    auto o = w.run(client::Client::start(kId, w.rz->key_base64(), "", kmr::ConnType::DEFAULT_CONN, s, w.env));
    if (!o.ok() || !o->stream.is_keyed()) {
      state.SkipWithError(o.ok() ? "not keyed" : o.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ClientStartTcpLeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void BM_ClientStartUdpLeg(benchmark::State& state) {
  World& w = world();
  offer_only(true);
  for (auto _ : state) {
    auto s = std::make_shared<client::testing::RecordingSession>(kId);
    auto o = w.run(client::Client::start(kId, w.udp_rz->key_base64(), "", kmr::ConnType::DEFAULT_CONN, s, w.udp_env));
    if (!o.ok() || !o->stream.is_keyed() || o->label != "UDP") {
      state.SkipWithError(o.ok() ? ("not a keyed UDP leg: " + o->label).c_str() : o.error().c_str());
      break;
    }
  }
  offer_only(false);
}
BENCHMARK(BM_ClientStartUdpLeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// Reference: a loopback connect to the same fake and one request and answer.
void BM_PlainConnectAndOneAnswer(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto got = w.run([](std::string rz) -> asio::awaitable<bool> {
      auto c = co_await kmr_common::connect_tcp(rz, 5000);
      if (!c.ok()) co_return false;
      kmr::RendezvousMessage q;
      q.mut_test_nat_request();
      if (!(co_await c->send(q)).ok()) co_return false;
      auto a = co_await rendezvous_link::recv_rendezvous_message_timeout(*c, 5000);
      co_return a && a->has_test_nat_response();
    }(w.rz->address()));
    if (!got) {
      state.SkipWithError("no answer");
      break;
    }
  }
}
BENCHMARK(BM_PlainConnectAndOneAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
