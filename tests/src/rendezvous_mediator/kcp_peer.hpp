// The controlling side of a UDP punch for tests, and an accept path that
// completes the session on the controlled side: both key their stream with
// the same fixed session key and trade one TestDelay Message, so a test sees
// sealed Messages cross the KCP session.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/message.hpp"
#include "kcp-sys/kcp_stream.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/random.hpp"
#include "rendezvous_link/ipv6_punch.hpp"
#include "rendezvous_mediator/acceptor.hpp"
#include "rendezvous_mediator/mediator.hpp"

namespace marivolte::rendezvous_mediator::kcp_testing {

namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::Bytes;
using kmr_common::SocketAddr;
using kmr_common::Status;

inline kmr_common::SecretKey32 session_key() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 5 + 1);
  return kmr_common::SecretKey32(std::span<const uint8_t, 32>(k));
}
inline kmr_common::KeyExchangeTranscript transcript() {
  kmr_common::KeyExchangeTranscript t;
  t.first_public_key.assign(32, 3);
  t.second_public_key.assign(32, 4);
  t.offered_version = 1;
  t.version = 1;
  return t;
}
inline kmr::Message delay_message(int64_t time, bool from_client) {
  kmr::Message m;
  m.mut_test_delay().time = time;
  m.mut_test_delay().from_client = from_client;
  return m;
}

// The server's accept path: records the call; when exchanging, keys the
// stream as the controlled side and answers one TestDelay with another.
struct FakeAcceptor final : StreamAcceptor {
  struct Call {
    SocketAddr peer;
    bool secure = false;
    PeerGrants grants;
    std::optional<int64_t> got_time;
  };
  std::vector<Call> calls;  // recorded when a connection ends
  int entered = 0;          // connections handed over so far
  std::vector<uint32_t> udp_punches_at_entry;  // places held while each connection runs
  bool exchange = false;
  Status answer;

  asio::awaitable<Status> create_tcp_connection(kmr_common::Stream s, SocketAddr peer, bool secure,
                                                PeerGrants grants) override {
    ++entered;
    udp_punches_at_entry.push_back(udp_punches().in_flight());
    Call c{peer, secure, std::move(grants), std::nullopt};
    if (exchange) {
      Status keyed = s.set_key_for_version(session_key(), false, transcript());
      if (!keyed.ok()) co_return keyed;
      auto frame = co_await s.next();
      if (frame.ok() && frame->has_value()) {
        auto m = kmr::Message::parse_from_bytes(**frame);
        if (m.ok() && m->has_test_delay()) c.got_time = m->test_delay().time;
      }
      Status sent = co_await s.send(delay_message(c.got_time.value_or(0) + 1, false));
      if (!sent.ok()) co_return sent;
      // Holds the connection until the peer is done with it, as a real one would.
      auto end = co_await s.next();
      (void)end;
    }
    calls.push_back(std::move(c));
    co_return answer;
  }
};

// The controlling side: learns the controlled side's port from its first
// probe, confirms the punch, opens KCP and, when asked, exchanges a TestDelay.
// With `silent_probes` set it confirms nothing: it notes when that many of
// the controlled side's probes arrive and then sends its SYN into the punch.
struct ControllingPeer {
  std::shared_ptr<udp::socket> socket;
  std::vector<Bytes> before_syn;  // datagrams sent after the punch, before KCP
  size_t silent_probes = 0;
  bool open_kcp = true;
  bool exchange = false;
  // After KCP, waits for a first frame (as for a signed id) on these timers.
  kmr_common::Timers* first_frame_timers = nullptr;
  std::shared_ptr<kcp_sys::TimerClock> kcp_clock = kcp_sys::system_timer_clock();
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();

  bool done = false;
  std::string error;
  std::optional<int64_t> reply_time;
  std::string first_frame;  // "closed", "a frame" or the read's error
  std::vector<int64_t> probe_ms;  // silent mode: arrival times after the first probe
  std::optional<kcp_sys::KcpPeerStream> kcp;

  asio::awaitable<void> run() {
    std::array<uint8_t, 1500> buf{};
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return finish("receive: " + ec.message());
    if (n == 0) {
      // The empty datagram that opened the device's NAT mapping; the probes follow.
      std::tie(ec, n) =
          co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return finish("receive: " + ec.message());
    }
    const auto first = clock->steady_now();
    socket->connect(from);
    if (silent_probes > 0) {
      const auto probe = rendezvous_link::punch_probe(0);
      for (size_t got = n;;) {
        if (got != probe.size() || !std::equal(probe.begin(), probe.begin() + 4, buf.begin()))
          co_return finish("not a probe: " + std::to_string(got) + " bytes");
        probe_ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - first).count());
        if (probe_ms.size() == silent_probes) break;
        auto [rec, m] = co_await socket->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return finish("receive: " + rec.message());
        got = m;
      }
    } else {
      auto punched = co_await rendezvous_link::udp_punch(socket, false, protocol::system_random(), *timers, *clock);
      if (!punched.ok()) co_return finish("punch: " + punched.error());
    }
    for (const Bytes& d : before_syn) socket->send(asio::buffer(d.data(), d.size()));
    if (!open_kcp) co_return finish("");
    auto connected = co_await kcp_sys::KcpStream::connect(socket, 3000, kcp_clock);
    if (!connected.ok()) co_return finish("connect: " + connected.error());
    kcp = std::move(connected).value();
    if (first_frame_timers) {
      kmr_common::Stream s = kcp_sys::make_kcp_peer_stream(std::move(kcp->stream),
                                                           SocketAddr::from(socket->local_endpoint()));
      auto f = co_await kmr_common::within(*first_frame_timers, 18000, s.next());
      first_frame = !f.ok() ? f.error() : *f ? "a frame" : "closed";
      co_return finish("");
    }
    if (exchange) {
      kmr_common::Stream s = kcp_sys::make_kcp_peer_stream(std::move(kcp->stream),
                                                           SocketAddr::from(socket->local_endpoint()));
      Status keyed = s.set_key_for_version(session_key(), true, transcript());
      if (!keyed.ok()) co_return finish("key: " + keyed.error());
      Status sent = co_await s.send(delay_message(41, true));
      if (!sent.ok()) co_return finish("send: " + sent.error());
      auto frame = co_await s.next();
      if (!frame.ok() || !frame->has_value()) co_return finish("no reply");
      auto m = kmr::Message::parse_from_bytes(**frame);
      if (m.ok() && m->has_test_delay()) reply_time = m->test_delay().time;
    }
    finish("");
  }
  void finish(std::string e) {
    error = std::move(e);
    done = true;
  }
};

}  // namespace marivolte::rendezvous_mediator::kcp_testing
