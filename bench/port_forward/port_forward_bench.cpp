// Throughput of a session's multiplexed tunnel: 200 local clients, each a
// channel, upload over one keyed loopback stream to the controlled side's
// multiplexer, which writes to a loopback sink. The clients and the sink run
// on a thread of their own, as the applications they stand for would. The
// sealed-frame stream of
// bench/transport (BM_FramedSealedTcp, 65536-byte frames) is linked into
// this binary and runs beside it as the reference; the goal is at least
// 0.8 of its bytes per second.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <pthread.h>
#include <thread>
#include <vector>

#include "bench/support/keyed_loopback.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "port_forward_mux/fair_race.hpp"
#include "port_forward_mux/tunnel.hpp"
#include "server/port_forward_mux/port_forward_mux.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using marivolte::port_forward_mux::Branch;

constexpr int kChannels = 200;
constexpr size_t kBytesPerChannel = 256 * 1024;
// Threads of the controlled side's runtime, a multi-threaded one as the server's.
constexpr int kControlledThreads = 2;

class BenchSession final : public marivolte::client::SessionInterface {
 public:
  marivolte::client::SharedLoginConfig& login_config() override { return lc_; }
  void msgbox(std::string_view, std::string_view, std::string_view, std::string_view) override {}
  void update_quality_status(const marivolte::client::QualityStatus&) override {}

 private:
  marivolte::client::SharedLoginConfig lc_;
};

// The controlled side's connection loop, reduced to the tunnel: frames to
// the multiplexer, its messages back to the stream.
asio::awaitable<void> controlled_loop(kmr_common::Stream& s,
                                      std::shared_ptr<marivolte::server::port_forward_mux::PortForwardMux> mux,
                                      marivolte::port_forward_mux::QueueReceiver<kmr::Message>& out) {
  marivolte::port_forward_mux::FairOrder order;
  for (;;) {
    std::optional<kmr_common::NextFrame> frame;
    std::optional<kmr::Message> reply;
    const std::vector<Branch> inputs{[&]() -> asio::awaitable<void> { frame.emplace(co_await s.next()); },
                                     [&]() -> asio::awaitable<void> { reply = co_await out.next(); }};
    const size_t won = co_await marivolte::port_forward_mux::fair_race(inputs, order);
    if (won != 0 && frame && !(frame->ok() && frame->value())) frame.reset();
    if (frame) {
      if (!frame->ok() || !frame->value()) co_return;
      auto m = kmr::Message::parse_from_bytes(*frame->value());
      if (m.ok() && m->has_port_forward_channel()) mux->handle_channel_message(std::move(m->mut_port_forward_channel()));
    }
    if (reply) {
      auto st = co_await s.send(*reply);
      if (!st.ok()) co_return;
    }
  }
}

// Bytes the sink has taken, and the count the bench thread waits for.
struct Received {
  std::atomic<size_t> bytes{0};
  std::atomic<size_t> wanted{0};
};

asio::awaitable<void> sink(tcp::acceptor& acc, Received& received) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), [&received, sock = std::move(s)]() mutable -> asio::awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        // Woken once per iteration, not per read.
        if (received.bytes.fetch_add(n) + n >= received.wanted.load()) received.bytes.notify_all();
      }
    }, asio::detached);
  }
}

void BM_PortForwardTunnel(benchmark::State& state) {
  namespace pfm = marivolte::port_forward_mux;
  // The local applications (the clients and the target behind the
  // controlled side) are processes of their own: they get a runtime and a
  // thread apart from the two sides' runtimes.
  asio::io_context ours, theirs, apps;
  auto ours_work = asio::make_work_guard(ours);
  auto theirs_work = asio::make_work_guard(theirs);
  auto apps_work = asio::make_work_guard(apps);
  Received received;

  tcp::acceptor sink_acc(apps, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t sink_port = sink_acc.local_endpoint().port();
  tcp::acceptor peer_acc(theirs, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket our_end(ours);
  our_end.connect(peer_acc.local_endpoint());
  tcp::socket their_end = peer_acc.accept();
  our_end.set_option(tcp::no_delay(true));
  their_end.set_option(tcp::no_delay(true));
  auto our_framed = std::move(kmr_common::FramedStream::from_socket(std::move(our_end))).value();
  auto their_framed = std::move(kmr_common::FramedStream::from_socket(std::move(their_end))).value();
  bench_support::key_both(our_framed, their_framed);
  kmr_common::Stream their_stream(std::move(their_framed));

  // The controlled side.
  auto [out_tx, out_rx] = pfm::make_queue<kmr::Message>(theirs.get_executor());
  auto out_sender = std::make_shared<pfm::QueueSender<kmr::Message>>(std::move(out_tx));
  marivolte::server::port_forward_mux::PortForwardMux::Options o;
  o.target = marivolte::protocol::normalize_target("127.0.0.1", sink_port);
  o.sink = [out_sender](kmr::Message m) { (void)out_sender->push(std::move(m)); };
  auto server_mux = marivolte::server::port_forward_mux::PortForwardMux::create(theirs.get_executor(), std::move(o));
  asio::co_spawn(apps, sink(sink_acc, received), asio::detached);
  // The server's runtime has several threads: the connection's loop runs on
  // a strand of its own and the multiplexer on its own strand beside it.
  auto controlled_done =
      asio::co_spawn(asio::make_strand(theirs), controlled_loop(their_stream, server_mux, out_rx), asio::use_future);

  // The session's tunnel.
  auto session = std::make_shared<BenchSession>();
  // As the establishing step builds it: the channels on a runtime of their own.
  auto [sender, receivers] = pfm::make_tunnel_queues(ours.get_executor());
  auto local_runtime = pfm::LocalRuntime::start();
  auto mux = pfm::PortForwardMux::create(sender, kmr_common::config::process_clock(), local_runtime->executor());
  auto signals = std::make_unique<pfm::TunnelSignals>(pfm::new_tunnel_signals());
  pfm::TunnelParts parts{std::move(local_runtime),
                         std::nullopt,
                         kmr_common::Stream(std::move(our_framed)),
                         mux,
                         std::move(receivers),
                         session,
                         signals->listener_alive.subscribe(),
                         signals->state};
  auto tunnel_done = asio::co_spawn(ours, pfm::run_tunnel(std::move(parts)), asio::use_future);

  // Named, so that a profile tells the sides apart.
  std::thread ours_thread([&] {
    pthread_setname_np(pthread_self(), "pf-session");
    ours.run();
  });
  std::vector<std::thread> theirs_threads;
  for (int i = 0; i < kControlledThreads; ++i) {
    theirs_threads.emplace_back([&] {
      pthread_setname_np(pthread_self(), "pf-controlled");
      theirs.run();
    });
  }
  std::thread apps_thread([&] {
    pthread_setname_np(pthread_self(), "pf-apps");
    apps.run();
  });

  // The local clients, each a channel.
  tcp::acceptor local_acc(ours, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::shared_ptr<tcp::socket>> clients;
  for (int i = 0; i < kChannels; ++i) {
    auto c = std::make_shared<tcp::socket>(apps);
    c->connect(local_acc.local_endpoint());
    tcp::socket accepted = local_acc.accept();
    std::promise<void> opened;
    asio::post(ours, [&] {
      (void)pfm::PortForwardMux::open_channel(mux, "127.0.0.1", sink_port, std::move(accepted), {});
      opened.set_value();
    });
    opened.get_future().wait();
    clients.push_back(std::move(c));
  }
  const std::vector<uint8_t> chunk(kBytesPerChannel, 0x5a);
  size_t expected = 0;
  for (auto _ : state) {
    expected += chunk.size() * kChannels;
    received.wanted.store(expected);
    for (auto& c : clients) {
      asio::post(apps, [&chunk, c] {
        asio::async_write(*c, asio::buffer(chunk), [](boost::system::error_code, size_t) {});
      });
    }
    // Blocks rather than spins: a spinning waiter takes a core from the tunnel's threads.
    for (size_t now = received.bytes.load(); now < expected; now = received.bytes.load()) received.bytes.wait(now);
  }
  state.SetBytesProcessed(static_cast<int64_t>(received.bytes.load()));

  asio::post(apps, [&] { clients.clear(); });
  asio::post(ours, [&] {
    signals.reset();  // the listener's end: the tunnel closes its window
  });
  // The tunnel's end closes its stream, which ends the controlled loop; only
  // then do the runtimes stop, with no task of either side left waiting.
  if (tunnel_done.wait_for(std::chrono::seconds(10)) != std::future_status::ready ||
      controlled_done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    state.SkipWithError("the tunnel did not end");
  }
  std::promise<void> shut;
  asio::post(theirs, [&] {
    server_mux->shutdown();
    asio::post(theirs, [&] { shut.set_value(); });
  });
  shut.get_future().wait();
  ours_work.reset();
  theirs_work.reset();
  apps_work.reset();
  ours.stop();
  theirs.stop();
  apps.stop();
  ours_thread.join();
  for (auto& t : theirs_threads) t.join();
  apps_thread.join();
}
BENCHMARK(BM_PortForwardTunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
