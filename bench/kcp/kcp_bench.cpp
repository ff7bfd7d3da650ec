// Throughput of the KCP peer stream (framed, sealed frames over KCP on
// loopback UDP) with 0 %, 1 % and 5 % of datagrams dropped by a relay,
// beside the same frames over plain loopback TCP in the same run. Both ends
// share one thread in both cases; the relay (the network) has its own.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <random>
#include <thread>

#include "kcp-sys/datagram_batch.hpp"
#include "kcp-sys/kcp_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using kmr_common::Bytes;
using namespace std::chrono_literals;

constexpr int kFramesPerIteration = 32;
constexpr size_t kFrameSize = 64 * 1024;

kmr_common::KeyExchangeTranscript transcript() {
  kmr_common::KeyExchangeTranscript t;
  t.first_public_key.assign(32, 1);
  t.second_public_key.assign(32, 2);
  t.offered_version = t.version = 1;
  return t;
}

kmr_common::SecretKey32 key() {
  std::array<uint8_t, 32> k{};
  k.fill(7);
  return kmr_common::SecretKey32(std::span<const uint8_t, 32>(k));
}

asio::awaitable<void> send_frames(kmr_common::Stream& s, Bytes frame, int n, bool* failed, asio::io_context* io) {
  for (int i = 0; i < n; ++i) {
    kmr_common::Status st = co_await s.send_raw(frame);
    if (!st.ok()) {
      *failed = true;
      io->stop();
      co_return;
    }
  }
}

asio::awaitable<void> receive_frames(kmr_common::Stream& s, int n, size_t* got, bool* done, asio::io_context* io) {
  for (int i = 0; i < n; ++i) {
    kmr_common::NextFrame r = co_await s.next();
    if (!r.ok() || !r->has_value()) break;
    *got += (*r)->size();
  }
  *done = true;
  io->stop();
}

std::shared_ptr<udp::socket> loopback_udp(asio::io_context& io) {
  auto s = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
  s->set_option(asio::socket_base::send_buffer_size(4 << 20));
  return s;
}

// Forwards datagrams between two sockets, dropping each with the given
// chance. It runs on a thread of its own, as a network would, and moves
// datagrams in batches so the relay is not what the bench measures. Its
// sockets take runs coalesced, as a receiving NIC's GRO does: without that,
// loopback cuts every run of the sender at the relay's socket and bills the
// sender's thread for a per-datagram receive that a real network does not.
asio::awaitable<void> relay(std::shared_ptr<udp::socket> from, std::shared_ptr<udp::socket> to, int loss_permille) {
  std::mt19937 rng(7);
  auto sys = kcp_sys::system_datagram_sys();
  auto batch = std::make_unique<kcp_sys::RecvBatch>(sys->coalesce_received(from->native_handle()));
  std::vector<std::span<const uint8_t>> kept;
  for (;;) {
    uint8_t peeked = 0;
    auto [ec, n] = co_await from->async_receive(asio::buffer(&peeked, 1), asio::socket_base::message_peek,
                                                asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) break;
    if (ec) continue;
    (void)batch->receive(from->native_handle(), *sys);
    kept.clear();
    for (const std::span<const uint8_t> d : batch->datagrams())
      if (static_cast<int>(rng() % 1000) >= loss_permille) kept.push_back(d);
    // A full socket buffer drops the rest, as a congested link would.
    (void)kcp_sys::send_datagrams(to->native_handle(), kept, *sys);
  }
}

// Runs the relays between client and server on their own thread.
class Relay {
 public:
  explicit Relay(int loss_permille) {
    a_ = loopback_udp(io_);
    b_ = loopback_udp(io_);
    loss_ = loss_permille;
  }
  ~Relay() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  udp::endpoint a() const { return a_->local_endpoint(); }
  udp::endpoint b() const { return b_->local_endpoint(); }
  void start(udp::endpoint client, udp::endpoint server) {
    a_->connect(client);
    b_->connect(server);
    asio::co_spawn(io_, relay(a_, b_, loss_), asio::detached);
    asio::co_spawn(io_, relay(b_, a_, loss_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

 private:
  asio::io_context io_;
  std::shared_ptr<udp::socket> a_, b_;
  int loss_ = 0;
  std::thread thread_;
};

// Runs `io` until both coroutines of an iteration are done (they stop it), or
// fails the iteration after 10 s.
bool run_iteration(asio::io_context& io, const bool& done, const bool& failed) {
  asio::steady_timer guard(io, std::chrono::seconds(10));
  bool timed_out = false;
  guard.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    timed_out = true;
    io.stop();
  });
  while (!done && !failed && !timed_out) {
    io.restart();
    io.run();
  }
  guard.cancel();
  io.restart();
  io.poll();
  return done && !failed;
}

struct KcpPair {
  std::optional<kcp_sys::KcpPeerStream> client_peer, server_peer;
  std::optional<kmr_common::Stream> client, server;
  std::string error;
};

asio::awaitable<void> open_client(std::shared_ptr<udp::socket> s, KcpPair* p) {
  auto r = co_await kcp_sys::KcpStream::connect(s, 5000);
  if (!r.ok()) {
    p->error = r.error();
    co_return;
  }
  p->client_peer.emplace(std::move(r).value());
  p->client.emplace(kcp_sys::make_kcp_peer_stream(std::move(p->client_peer->stream),
                                                  kmr_common::SocketAddr::from(s->local_endpoint())));
}

asio::awaitable<void> open_server(std::shared_ptr<udp::socket> s, KcpPair* p) {
  auto r = co_await kcp_sys::KcpStream::accept(s, 5s);
  if (!r.ok()) {
    p->error = r.error();
    co_return;
  }
  p->server_peer.emplace(std::move(r).value());
  p->server.emplace(kcp_sys::make_kcp_peer_stream(std::move(p->server_peer->stream),
                                                  kmr_common::SocketAddr::from(s->local_endpoint())));
}

void BM_KcpStreamLoopback(benchmark::State& state) {
  asio::io_context io;
  const int loss_permille = static_cast<int>(state.range(0)) * 10;
  // client <-> relay a ... relay b <-> server; the relay runs on its own thread.
  Relay net(loss_permille);
  auto client_sock = loopback_udp(io), server_sock = loopback_udp(io);
  client_sock->connect(net.a());
  server_sock->connect(net.b());
  net.start(client_sock->local_endpoint(), server_sock->local_endpoint());

  KcpPair pair;
  asio::co_spawn(io, open_server(server_sock, &pair), asio::detached);
  asio::co_spawn(io, open_client(client_sock, &pair), asio::detached);
  for (int i = 0; i < 100 && (!pair.client || !pair.server) && pair.error.empty(); ++i) io.run_for(50ms);
  if (!pair.client || !pair.server) {
    state.SkipWithError(("no KCP connection: " + pair.error).c_str());
    return;
  }
  (void)pair.client->set_key_for_version(key(), true, transcript());
  (void)pair.server->set_key_for_version(key(), false, transcript());

  Bytes frame(std::vector<uint8_t>(kFrameSize, 0x5a));
  size_t got = 0;
  bool failed = false;
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io, send_frames(*pair.client, frame, kFramesPerIteration, &failed, &io), asio::detached);
    asio::co_spawn(io, receive_frames(*pair.server, kFramesPerIteration, &got, &done, &io), asio::detached);
    if (!run_iteration(io, done, failed)) failed = true;
    if (failed) break;
  }
  if (failed || got != kFrameSize * kFramesPerIteration * static_cast<size_t>(state.iterations()))
    state.SkipWithError("frames were lost");
  state.SetBytesProcessed(static_cast<int64_t>(got));
  client_sock->cancel();
  server_sock->cancel();
}
BENCHMARK(BM_KcpStreamLoopback)->Arg(0)->Arg(1)->Arg(5)->ArgName("loss_pct")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpStreamLoopback(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(tcp::no_delay(true));
  kmr_common::Stream client(std::move(kmr_common::FramedStream::from_socket(std::move(a))).value());
  kmr_common::Stream server(std::move(kmr_common::FramedStream::from_socket(std::move(b))).value());
  (void)client.set_key_for_version(key(), true, transcript());
  (void)server.set_key_for_version(key(), false, transcript());
  Bytes frame(std::vector<uint8_t>(kFrameSize, 0x5a));
  size_t got = 0;
  bool failed = false;
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io, send_frames(client, frame, kFramesPerIteration, &failed, &io), asio::detached);
    asio::co_spawn(io, receive_frames(server, kFramesPerIteration, &got, &done, &io), asio::detached);
    if (!run_iteration(io, done, failed)) failed = true;
    if (failed) break;
  }
  if (failed || got != kFrameSize * kFramesPerIteration * static_cast<size_t>(state.iterations()))
    state.SkipWithError("frames were lost");
  state.SetBytesProcessed(static_cast<int64_t>(got));
}
BENCHMARK(BM_TcpStreamLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
