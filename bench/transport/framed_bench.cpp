// Throughput of framed, sealed frames over loopback TCP, beside a plain
// socket copy of the same number of bytes in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kmr_common/transport/framed_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kmr_common::Bytes;
using kmr_common::FramedStream;

constexpr int kFramesPerIteration = 64;

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

asio::awaitable<void> send_frames(FramedStream& s, Bytes frame, int n) {
  for (int i = 0; i < n; ++i)
    if (!(co_await s.send_raw(frame)).ok()) co_return;
}

asio::awaitable<void> receive_frames(FramedStream& s, int n, size_t* got) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await s.next();
    if (!r.ok() || !r->has_value()) co_return;
    *got += (*r)->size();
  }
}

void BM_FramedSealedTcp(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  auto client = std::move(FramedStream::from_socket(std::move(a))).value();
  auto server = std::move(FramedStream::from_socket(std::move(b))).value();
  server.set_packet_limit(kmr_common::kMaxFrameLength);
  kmr_common::KeyExchangeTranscript t;
  t.first_public_key.assign(32, 1);
  t.second_public_key.assign(32, 2);
  t.offered_version = t.version = 1;
  std::array<uint8_t, 32> key{};
  key.fill(7);
  (void)client.cipher().set_split_keys(kmr_common::SecretKey32(key), true, t);
  (void)server.cipher().set_split_keys(kmr_common::SecretKey32(key), false, t);
  Bytes frame(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5a));
  size_t got = 0;
  for (auto _ : state) {
    asio::co_spawn(io, send_frames(client, frame, kFramesPerIteration), asio::detached);
    asio::co_spawn(io, receive_frames(server, kFramesPerIteration, &got), asio::detached);
    io.restart();
    io.run();
  }
  if (got != frame.size() * kFramesPerIteration * static_cast<size_t>(state.iterations()))
    state.SkipWithError("frames were lost");
  state.SetBytesProcessed(static_cast<int64_t>(got));
}

asio::awaitable<void> write_bytes(tcp::socket& s, const std::vector<uint8_t>& bytes, int n) {
  for (int i = 0; i < n; ++i) {
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> read_bytes(tcp::socket& s, std::vector<uint8_t>& into, int n, size_t* got) {
  for (int i = 0; i < n; ++i) {
    auto [ec, r] = co_await asio::async_read(s, asio::buffer(into), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    *got += r;
  }
}

// The reference: the same bytes (payload plus the 16-byte tag) through a plain socket.
void BM_RawSocketCopy(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)) + 16, 0x5a), in(out.size());
  size_t got = 0;
  for (auto _ : state) {
    asio::co_spawn(io, write_bytes(a, out, kFramesPerIteration), asio::detached);
    asio::co_spawn(io, read_bytes(b, in, kFramesPerIteration, &got), asio::detached);
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(got));
}

BENCHMARK(BM_FramedSealedTcp)->Arg(1024)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_RawSocketCopy)->Arg(1024)->Arg(65536)->Arg(1 << 20);

}  // namespace
