#include "port_forward_mux/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <exception>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "port_forward_mux/fair_race.hpp"

namespace marivolte::port_forward_mux {

namespace {

namespace asio = boost::asio;
using kmr_common::Bytes;

const kmr_common::log::Logger logger{"vuzadozedid::port_forward_mux"};

kmr::Message channel_message(kmr::PortForwardChannel record) {
  kmr::Message m;
  m.set_port_forward_channel(std::move(record));
  return m;
}

kmr::Message data_message(int32_t id, Bytes bytes) {
  kmr::PortForwardData d;
  d.channel_id = id;
  d.data = std::move(bytes);
  kmr::PortForwardChannel r;
  r.set_data(std::move(d));
  return channel_message(std::move(r));
}

// The record's bytes from a read of `n` into `buf`. A read that filled most
// of the buffer hands the buffer itself to the record (no copy of the bytes)
// and the next read gets a fresh one; a short read is copied out so that a
// few bytes never pin a whole buffer while they wait in the data queue.
Bytes take_read(kmr_common::UninitVector& buf, size_t n) {
  if (n < kReadBufferBytes / 2) return Bytes(buf.data(), n);
  kmr_common::UninitVector fresh(kReadBufferBytes);
  buf.swap(fresh);
  fresh.resize(n);
  return Bytes(std::move(fresh));
}

// One pump's outcome, filled in by its task.
struct PumpSlot {
  std::optional<ChannelEnd> end;
  StopPtr done;
};

}  // namespace

bool close_due(ChannelEnd first, ChannelEnd second) {
  auto either = [&](ChannelEnd e) { return first == e || second == e; };
  if (either(ChannelEnd::kPeerClosed) || either(ChannelEnd::kTunnelGone)) return false;
  return !(first == ChannelEnd::kCancelled && second == ChannelEnd::kCancelled);
}

asio::awaitable<ChannelEnd> pump_local_to_tunnel(LocalSocket local, Bytes initial, std::shared_ptr<MuxChannel> credit,
                                                 TunnelSender sender, int32_t id, StopPtr stop) {
  FairOrder order;
  kmr_common::UninitVector buf(kReadBufferBytes);
  size_t initial_sent = 0;
  for (;;) {
    // Credit first: nothing is read that could not be sent.
    std::optional<uint32_t> v;
    while (!(v = credit->take())) {
      if (stop->fired()) co_return ChannelEnd::kCancelled;
      const std::vector<Branch> waits{[&]() -> asio::awaitable<void> { co_await credit->wait_wake(); },
                                      [&]() -> asio::awaitable<void> { co_await stop->wait(); }};
      (void)co_await fair_race(waits, order);
      if (stop->fired()) co_return ChannelEnd::kCancelled;
    }
    const uint32_t want = *v;
    Bytes chunk;
    if (initial_sent < initial.size()) {
      if (stop->fired()) {
        credit->add_window(want);
        co_return ChannelEnd::kCancelled;
      }
      chunk = initial.slice(initial_sent, std::min<size_t>(want, initial.size() - initial_sent));
      initial_sent += chunk.size();
    } else {
      std::optional<std::pair<boost::system::error_code, size_t>> read;
      const std::vector<Branch> waits{
          [&]() -> asio::awaitable<void> {
            auto [ec, got] = co_await local->async_read_some(asio::buffer(buf.data(), want),
                                                             asio::as_tuple(asio::use_awaitable));
            read.emplace(ec, got);
          },
          [&]() -> asio::awaitable<void> { co_await stop->wait(); }};
      const size_t won = co_await fair_race(waits, order);
      if (won == 1 || stop->fired()) {
        credit->add_window(want);
        co_return ChannelEnd::kCancelled;
      }
      if (!read || read->first || read->second == 0) {
        credit->add_window(want);
        co_return ChannelEnd::kLocalEof;
      }
      chunk = take_read(buf, read->second);
    }
    const uint32_t cost = protocol::charge_of(chunk.size());
    if (cost < want) credit->add_window(want - cost);
    auto sent = co_await sender.send(data_message(id, std::move(chunk)));
    if (!sent.ok()) co_return ChannelEnd::kTunnelGone;
  }
}

asio::awaitable<ChannelEnd> pump_tunnel_to_local(LocalSocket local, QueueReceiver<ChannelEvent> events,
                                                 std::shared_ptr<RecvWindow> window, TunnelSender sender, int32_t id,
                                                 StopPtr stop) {
  FairOrder order;
  for (;;) {
    std::optional<ChannelEvent> ev;
    bool ended = false;
    const std::vector<Branch> waits{[&]() -> asio::awaitable<void> {
                                      ev = co_await events.next();
                                      if (!ev) ended = events.ended();
                                    },
                                    [&]() -> asio::awaitable<void> { co_await stop->wait(); }};
    const size_t won = co_await fair_race(waits, order);
    if (won == 1 || stop->fired()) co_return ChannelEnd::kCancelled;
    if (!ev) {
      // Nobody will push again (the tunnel dropped the channel): only the stop ends this.
      if (ended) {
        co_await stop->wait();
        co_return ChannelEnd::kCancelled;
      }
      continue;
    }
    switch (ev->kind) {
      case ChannelEvent::Kind::kPeerClosed: co_return ChannelEnd::kPeerClosed;
      case ChannelEvent::Kind::kViolation: co_return ChannelEnd::kViolation;
      case ChannelEvent::Kind::kData: break;
    }
    const size_t length = ev->data.size();
    std::optional<std::pair<boost::system::error_code, size_t>> wrote;
    const std::vector<Branch> writes{
        [&]() -> asio::awaitable<void> {
          auto [ec, n] =
              co_await asio::async_write(*local, asio::buffer(ev->data.data(), ev->data.size()), asio::as_tuple(asio::use_awaitable));
          wrote.emplace(ec, n);
        },
        [&]() -> asio::awaitable<void> { co_await stop->wait(); }};
    const size_t w = co_await fair_race(writes, order);
    if (w == 1 || stop->fired()) co_return ChannelEnd::kCancelled;
    if (!wrote || wrote->first || (length > 0 && wrote->second == 0)) co_return ChannelEnd::kLocalEof;
    if (auto grant = window->delivered(length)) {
      kmr::PortForwardWindowUpdate u;
      u.channel_id = id;
      u.add = *grant;
      kmr::PortForwardChannel r;
      r.set_window_update(std::move(u));
      if (!sender.send_now(channel_message(std::move(r))).ok()) co_return ChannelEnd::kTunnelGone;
    }
  }
}

namespace {

asio::awaitable<void> run_channel(ChannelTaskArgs& a) {
  auto ex = co_await asio::this_coro::executor;
  auto stop = client::StopSignal::make(ex);
  auto out = std::make_shared<PumpSlot>(PumpSlot{std::nullopt, client::StopSignal::make(ex)});
  auto in = std::make_shared<PumpSlot>(PumpSlot{std::nullopt, client::StopSignal::make(ex)});
  // A pump that ends abnormally counts as cancelled.
  auto finish = [](std::shared_ptr<PumpSlot> slot) {
    return [slot](std::exception_ptr e, ChannelEnd end) {
      slot->end = e ? ChannelEnd::kCancelled : end;
      slot->done->fire();
    };
  };
  asio::co_spawn(ex, pump_local_to_tunnel(a.local, std::move(a.initial), a.credit, a.sender, a.id, stop),
                 finish(out));
  asio::co_spawn(ex, pump_tunnel_to_local(a.local, std::move(a.events), a.recv_window, a.sender, a.id, stop),
                 finish(in));

  FairOrder order;
  std::optional<size_t> first_pump;
  for (;;) {
    bool shut = false;
    const std::vector<Branch> waits{
        [&]() -> asio::awaitable<void> { co_await out->done->wait(); },
        [&]() -> asio::awaitable<void> { co_await in->done->wait(); },
        [&]() -> asio::awaitable<void> {
          auto c = co_await a.shutdown.changed();
          shut = c != WatchReceiver<bool>::Change::kCancelled;
        }};
    const size_t won = co_await fair_race(waits, order);
    if (won == 0 && out->end) first_pump = 0;
    if (won == 1 && in->end) first_pump = 1;
    if (first_pump || shut) break;
    if (out->end) {
      first_pump = 0;
      break;
    }
    if (in->end) {
      first_pump = 1;
      break;
    }
  }
  stop->fire();
  co_await out->done->wait();
  co_await in->done->wait();
  const ChannelEnd first = first_pump == 1 ? *in->end : *out->end;
  const ChannelEnd second = first_pump == 1 ? *out->end : *in->end;
  if (close_due(first, second)) {
    kmr::PortForwardClose c;
    c.channel_id = a.id;
    kmr::PortForwardChannel r;
    r.set_close(std::move(c));
    auto sent = co_await a.sender.send(channel_message(std::move(r)));
    if (!sent.ok()) KMR_LOG_DEBUG(logger, "port forward channel {} close not sent: {}", a.id, sent.error());
  }
  KMR_LOG_DEBUG(logger, "port forward channel {} ended: {} / {}", a.id, channel_end_name(first),
                channel_end_name(second));
}

}  // namespace

asio::awaitable<void> channel_task(ChannelTaskArgs a) {
  // No co_await inside a condition: GCC 12 mishandles the temporaries there.
  auto sent = co_await a.sender.send(std::move(a.open));
  if (sent.ok()) co_await run_channel(a);
  a.mux->remove_channel(a.id);
  a.local.reset();
}

}  // namespace marivolte::port_forward_mux
