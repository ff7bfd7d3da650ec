/*
 * Sets up, watches and tears down KCP connections over two packet channels, one in and one out.
 * Incoming packets pass one by one through handle_input, which steps a small state machine and
 * queues the reply. Handshake state lives in `states` and the KCP connection itself in `conns`;
 * the second is created by connect or accept once the first is Established. After run(),
 * background loops repeat lost control packets, ping peers and remove silent or closed entries,
 * while a watcher per connection sends the FIN. Shutdown sets `stopped` and wakes the waiters,
 * which check that flag.
 */
#include "kcp-sys/endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "kcp-sys/log_gate.hpp"
#include "kmr_common/log/log.hpp"

namespace kcp_sys {
namespace {

const kmr_common::log::Logger logger{"kcp_sys::endpoint"};
using kmr_common::Bytes;
// Packets the input loop takes from its channel per lock: a coalesced receive's worth.
constexpr size_t kInputBatch = 256;
using namespace std::chrono_literals;

std::string duration_text(Duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

const char* debug_text(KcpFsm s) {
  switch (s) {
    case KcpFsm::Closed: return "Closed";
    case KcpFsm::Listen: return "Listen";
    case KcpFsm::SynReceived: return "SynReceived";
    case KcpFsm::SynSent: return "SynSent";
    case KcpFsm::Established: return "Established";
    case KcpFsm::LocalClosed: return "LocalClosed";
    case KcpFsm::PeerClosed: return "PeerClosed";
  }
  return "?";
}

// Pure transition: takes a state and the packet's flags, and returns the next state with the flags
// to answer, if there are any. It touches no connection; handle_input stores the result and acts
// on the change. The order of the tests matters, as a packet may carry several flags.
FsmStep kcp_fsm_step(KcpFsm state, uint8_t f) {
  using enum KcpFsm;
  const bool syn = f & flags::SYN, fin = f & flags::FIN, rst = f & flags::RST;
  switch (state) {
    case Closed:
      // A FIN for a closed connection tells the peer to give up. A packet with RST gets no answer,
      // so two closed ends do not reset each other in turns.
      if (fin && !rst) return {Closed, flags::RST};
      return {Closed, std::nullopt};
    case Listen:
      if (is_exactly_syn(f)) return {SynReceived, flags::SYN | flags::ACK};
      return {Listen, std::nullopt};
    case SynReceived:
      // A repeated SYN means our SYN-ACK may be lost, so it is answered again without a change of
      // state.
      if (is_exactly_syn(f)) return {SynReceived, flags::SYN | flags::ACK};
      // The last step of the handshake; handle_input queues the id for accept on this change.
      if (!syn && is_ack_data(f)) return {Established, std::nullopt};
      if (rst) return {Closed, std::nullopt};
      if (fin) return {Closed, flags::RST};
      return {SynReceived, std::nullopt};
    case SynSent:
      if (is_exactly_syn_ack(f)) return {Established, flags::ACK | flags::DATA};
      if (rst) return {Closed, std::nullopt};
      if (fin) return {Closed, flags::RST};
      return {SynSent, std::nullopt};
    case Established:
      // The peer sends SYN-ACK again while it lacks our ACK, so the ACK is repeated even though
      // this side is done.
      if (is_exactly_syn_ack(f)) return {Established, flags::ACK | flags::DATA};
      if (!syn && is_ack_data(f)) return {Established, std::nullopt};
      if (rst) return {Closed, std::nullopt};
      // Only the peer's direction ends here. Our side may go on sending until its stream is
      // closed, and close_watcher then moves the state to Closed.
      if (fin) return {PeerClosed, std::nullopt};
      return {Established, std::nullopt};
    case LocalClosed:
      // Our FIN is out already, so a FIN or RST from the peer finishes the connection.
      if (fin || rst) return {Closed, std::nullopt};
      return {LocalClosed, std::nullopt};
    case PeerClosed:
      if (rst) return {Closed, std::nullopt};
      return {PeerClosed, std::nullopt};
  }
  return {state, std::nullopt};
}

// Shared between the map and coroutines that wait on it, so it can outlive its map entry. The
// changing fields are read and written under Core::states_mu.
struct ConnState {
  ConnState(const Runtime& rt, SteadyTime now, Bytes d, KcpFsm f)
      : last_packet(now), state_change(rt), data(std::move(d)), fsm(f) {}
  SteadyTime last_packet;
  Notify state_change;
  // The payload of the SYN, kept until open_stream moves it into the stream.
  Bytes data;
  // SYN-ACKs repeated by keepalive_loop, not counting answers sent by handle_input.
  uint32_t retransmits = 0;
  KcpFsm fsm;
  // Place in the half-open list while SynReceived.
  std::optional<std::list<ConnId>::iterator> half_open_pos;
};

// The part of the endpoint that its coroutines share. The loops and pending calls hold it by
// shared_ptr and may still run when the KcpEndpoint is gone; close_watcher holds it weakly while
// it waits.
struct KcpEndpoint::Core : std::enable_shared_from_this<KcpEndpoint::Core> {
  explicit Core(Runtime r) : rt(std::move(r)), stop(rt) {
    std::random_device rd;
    // A random start makes it unlikely that a restarted process picks the conv numbers of its last
    // run.
    conv_counter = rd();
    auto in = make_channel<KcpPacket>(rt, kEndpointChannelCapacity);
    input_tx = std::move(in.first);
    input_rx = std::move(in.second);
    auto out = make_channel<KcpPacket>(rt, kEndpointChannelCapacity);
    output_tx = std::move(out.first);
    output_rx = std::move(out.second);
    auto acc = make_channel<ConnId>(rt, kAcceptBacklog);
    accept_tx = std::move(acc.first);
    accept_rx = std::move(acc.second);
    factory = default_kcp_config;
  }

  Runtime rt;
  // Guards `states`, `half_open` and the fields of each ConnState. Where both locks are needed, as
  // in reaper_loop, this one is taken before conns_mu; the reverse order could deadlock.
  mutable std::mutex states_mu;
  std::unordered_map<ConnId, std::shared_ptr<ConnState>, ConnIdHash> states;
  std::list<ConnId> half_open;  // SynReceived states, oldest first; under states_mu
  mutable std::mutex conns_mu;
  std::unordered_map<ConnId, std::shared_ptr<KcpConnection>, ConnIdHash> conns;
  std::atomic<uint32_t> conv_counter{0};
  std::mutex io_mu;  // guards the channel ends handed out once, and the factory
  Sender<KcpPacket> input_tx;
  std::optional<Receiver<KcpPacket>> input_rx;
  Sender<KcpPacket> output_tx;
  std::optional<Receiver<KcpPacket>> output_rx;
  Sender<ConnId> accept_tx;
  Receiver<ConnId> accept_rx;
  KcpConfigFactory factory;
  std::atomic<bool> stopped{false};
  Notify stop;

  // The pointer stays valid after the entry is erased, but reading its fields needs states_mu
  // again.
  std::shared_ptr<ConnState> find_state(const ConnId& id) const {
    std::lock_guard lock(states_mu);
    auto it = states.find(id);
    return it == states.end() ? nullptr : it->second;
  }
  std::shared_ptr<KcpConnection> find_conn(const ConnId& id) const {
    std::lock_guard lock(conns_mu);
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }
  void remove_state(const ConnId& id) {
    std::lock_guard lock(states_mu);
    auto it = states.find(id);
    if (it != states.end()) erase_state_locked(it);
  }
  using StateIt = std::unordered_map<ConnId, std::shared_ptr<ConnState>, ConnIdHash>::iterator;
  // Unlinks before erasing, because the list position is stored in the state itself. Returns the
  // next iterator so that reaper_loop can erase while it walks the map.
  StateIt erase_state_locked(StateIt it) {
    leave_half_open_locked(*it->second);
    return states.erase(it);
  }
  void leave_half_open_locked(ConnState& st) {
    if (!st.half_open_pos) return;
    half_open.erase(*st.half_open_pos);
    st.half_open_pos.reset();
  }
  // Changes of `fsm` go through here so that `half_open` lists just the SynReceived states. A
  // state that stays SynReceived keeps its place, so repeated SYNs do not make it younger.
  void set_fsm_locked(ConnState& st, KcpFsm f) {
    if (f != KcpFsm::SynReceived) leave_half_open_locked(st);
    st.fsm = f;
  }
  // A new SynReceived state; past the cap the oldest half-open one goes, so
  // a SYN flood holds at most kMaxHalfOpen states.
  void add_half_open_locked(const ConnId& id, std::shared_ptr<ConnState> st);
  // Hands the pointer out so that the connection can be destroyed after conns_mu is released.
  std::shared_ptr<KcpConnection> take_conn(const ConnId& id) {
    std::lock_guard lock(conns_mu);
    auto it = conns.find(id);
    if (it == conns.end()) return nullptr;
    auto c = std::move(it->second);
    conns.erase(it);
    return c;
  }

  // Moves from `p` when it starts running, so the caller's packet has to live until the await
  // ends. A closed channel is only logged, since nobody is left to read the reply.
  asio::awaitable<void> send_output(KcpPacket& p, const char* failure_line, const ConnId& id) {
    const SendResult r = co_await output_tx.send(std::move(p));
    if (r != SendResult::ok)
      KMR_LOG_TRACE(logger, "{}channel closed, conv: {}", failure_line, debug_text(id));
  }

  kmr_common::Status create_connection(const ConnId& id);
  std::optional<KcpConnStream> open_stream(const ConnId& id);
  asio::awaitable<void> handle_input(KcpPacket& packet);
  asio::awaitable<void> input_loop(Receiver<KcpPacket> rx);
  asio::awaitable<void> keepalive_loop();
  asio::awaitable<void> reaper_loop();
  void shutdown();
};

// Handles one packet in a fixed order: answer a ping, note the sign of life, feed data to the
// connection, then step the state machine. Locks are released before each co_await, because the
// coroutine may resume later or on another thread.
asio::awaitable<void> KcpEndpoint::Core::handle_input(KcpPacket& packet) {
  static LogGate input_failed_gate{kLogGatePeriod}, backlog_gate{kLogGatePeriod},
      closed_gate{kLogGatePeriod};
  const ConnId id = packet.ids();
  KMR_LOG_TRACE(logger, "recv packet: {}", packet.debug_text());

  // An answer to a live peer keeps PING and adds PONG. It therefore fails this test at the other
  // end, and two endpoints do not answer each other forever.
  if (packet.ping() && !packet.pong()) {
    auto st = find_state(id);
    bool live = false;
    if (st) {
      std::lock_guard lock(states_mu);
      live = st->fsm != KcpFsm::Closed;
    }
    KcpPacket answer = KcpPacket::from_payload(packet.payload());
    answer.set_ids(id);
    answer.set_flag_byte(packet.flag());
    if (live) {
      answer.set(flags::PONG, true);
    } else {
      // With PING gone the packet gets past the ping exit below at the peer, so its RST reaches
      // the state machine there.
      answer.set(flags::PING, false);
      answer.set(flags::RST, true);
    }
    KMR_LOG_TRACE(logger, "sending pong packet: {}", answer.debug_text());
    co_await send_output(answer, "send pong packet failed: ", id);
  }

  // Looked up afresh, since the state may have been removed while the answer was being sent.
  std::shared_ptr<ConnState> st = find_state(id);
  const SteadyTime now = rt.now();
  if (st) {
    std::lock_guard lock(states_mu);
    // Pings and pongs count as well, which keeps an idle connection from being reaped.
    st->last_packet = now;
  }
  if (packet.ping()) co_return;

  if (packet.data() && !packet.payload().empty()) {
    // On the accepting side the connection exists only after accept() has run. Data that comes
    // earlier is not kept here, and KCP has to send it again.
    if (auto conn = find_conn(id)) {
      auto r = conn->input(packet);
      if (r.ok()) {
        KMR_LOG_TRACE(logger, "handle input on connection done, conv: {}", debug_text(id));
      } else if (auto n = input_failed_gate.check(now)) {
        KMR_LOG_WARN(logger, "[x{}] handle input on connection failed, last: {}, conv: {}", *n, r.error(),
                     debug_text(id));
      }
    } else {
      KMR_LOG_TRACE(logger, "no conn for conv when handling data packet, conv: {}, packet: {}", debug_text(id),
                    packet.debug_text());
    }
  }

  // Filled in under the lock but sent at the end, after it is released.
  std::optional<uint8_t> reply;
  if (st) {
    KcpFsm old_fsm, new_fsm;
    {
      // Read, step and store happen under one lock, so close_watcher cannot change the state in
      // between.
      std::lock_guard lock(states_mu);
      old_fsm = st->fsm;
      FsmStep step = kcp_fsm_step(old_fsm, packet.flag());
      new_fsm = step.next;
      set_fsm_locked(*st, new_fsm);
      reply = step.reply;
    }
    // Wakes connect(), which waits for the first change away from SynSent.
    if (new_fsm != old_fsm) st->state_change.notify_all();
    KMR_LOG_TRACE(logger, "handle packet for conn, conv: {}, state: KcpConnectionState {{ fsm: {} }}, ret: {}",
                  debug_text(id), debug_text(new_fsm), reply ? flags_debug_text(*reply) : "none");

    // Only passive connections wait for accept: the connecting side already
    // holds its stream, and queueing it would let accept open it a second time.
    if (new_fsm == KcpFsm::Established && old_fsm == KcpFsm::SynReceived) {
      // Does not wait for room: a full backlog would otherwise hold up the packets of all other
      // connections.
      if (accept_tx.try_send(id) != SendResult::ok) {
        if (auto n = backlog_gate.check(now))
          KMR_LOG_WARN(logger, "[x{}] accept backlog full, resetting conn: {}", *n, debug_text(id));
        // With the state gone, a later packet of this peer is treated as one for an unknown
        // connection.
        remove_state(id);
        KcpPacket rst = control_packet(flags::RST, id);
        co_await send_output(rst, "send reset packet failed: ", id);
        co_return;
      }
    }
    // Both states mean that no more data comes from the peer. Testing the old state too closes the
    // receiving side once, not again on the step from PeerClosed to Closed.
    const auto closed_like = [](KcpFsm s) { return s == KcpFsm::Closed || s == KcpFsm::PeerClosed; };
    if (closed_like(new_fsm) && !closed_like(old_fsm)) {
      KMR_LOG_DEBUG(logger, "peer half closed, close recv, conv: {}", debug_text(id));
      if (auto conn = find_conn(id)) conn->close_recv();
    }
    if (new_fsm == KcpFsm::Closed) {
      if (old_fsm != KcpFsm::Closed) {
        if (auto n = closed_gate.check(now))
          KMR_LOG_INFO(logger, "[x{}] kcp conn closed by peer packet (rst: {}, fin: {}), conv: {}", *n,
                       packet.rst(), packet.fin(), debug_text(id));
      }
      // Takes the connection out of the map and lets go of it at the end of this block, outside
      // conns_mu. The state stays as Closed until it is removed, usually by reaper_loop.
      auto dropped = take_conn(id);
    }
  } else {
    kmr_common::Status ret;
    // A reset for an unknown connection gets no reply, or two ends without state could trade
    // resets endlessly.
    if (packet.rst()) {
      KMR_LOG_TRACE(logger, "reset packet for conn, but no state, conv: {}", debug_text(id));
      co_return;
    }
    // An opening packet creates the state. It does not create a KcpConnection, so a half-open peer
    // costs little more than its SYN payload.
    if (is_pure_open(packet.flag())) {
      reply = flags::SYN | flags::ACK;
      // An exact copy: a view would keep the whole datagram buffer alive.
      std::vector<uint8_t> syn_data(packet.payload().begin(), packet.payload().end());
      std::lock_guard lock(states_mu);
      add_half_open_locked(id, std::make_shared<ConnState>(rt, now, Bytes(std::move(syn_data)), KcpFsm::SynReceived));
    } else {
      // Tells the peer that this side knows nothing of the connection, for example after a
      // restart. The error in `ret` is only logged.
      reply = flags::RST;
      ret = kcp_error(KcpErrorKind::InvalidStateNeedRst);
    }
    KMR_LOG_TRACE(logger, "handle first packet for conn, conv: {}, out: {}, ret: {}", debug_text(id),
                  flags_debug_text(*reply), ret.ok() ? "Ok" : ret.error());
  }

  if (reply) {
    KcpPacket out = control_packet(*reply, id);
    KMR_LOG_TRACE(logger, "sending output packet, conv: {}: {}", debug_text(id), out.debug_text());
    co_await send_output(out, "send output packet failed: ", id);
  }
}

// Handles packets strictly one after another, in the order of the channel. It ends when the
// channel is closed or `stopped` is set; shutdown does both, so a waiting receive wakes up.
asio::awaitable<void> KcpEndpoint::Core::input_loop(Receiver<KcpPacket> rx) {
  auto self = shared_from_this();
  std::vector<KcpPacket> batch;
  for (;;) {
    std::optional<KcpPacket> p = co_await rx.receive();
    if (!p || stopped) break;
    co_await handle_input(*p);
    // Whatever else is queued goes without a wait of its own, taken a batch
    // at a time under one lock of the channel.
    for (;;) {
      batch.clear();
      // An empty queue leads back to the waiting receive above.
      if (rx.try_receive_many(batch, kInputBatch).count == 0 || stopped) break;
      for (KcpPacket& q : batch) {
        // Checked for each packet, because handle_input may suspend and a shutdown can come in
        // between.
        if (stopped) break;
        co_await handle_input(q);
      }
    }
  }
}

// Works in rounds of about one second. `toggle` splits the connections by the lowest bit of conv,
// so each gets its PING or FIN in every second round: conv 6 in the first, conv 7 in the next.
asio::awaitable<void> KcpEndpoint::Core::keepalive_loop() {
  auto self = shared_from_this();
  uint32_t toggle = 0;
  while (!stopped) {
    // Read before the work, so that a stop during the round ends the wait below at once.
    const uint64_t seen = stop.generation();
    std::vector<KcpPacket> collected;
    {
      std::lock_guard lock(states_mu);
      for (auto& [id, st] : states) {
        switch (st->fsm) {
          case KcpFsm::SynReceived:
            // Repeated in each round, not every second one, up to kSynAckRetransmits times. A
            // packet that finds no room in the channel is not counted.
            if (st->retransmits < kSynAckRetransmits &&
                output_tx.try_send(control_packet(flags::SYN | flags::ACK, id)) == SendResult::ok)
              ++st->retransmits;
            break;
          case KcpFsm::Established:
          case KcpFsm::PeerClosed:
            if ((id.conv & 1) == toggle) collected.push_back(control_packet(flags::PING, id));
            break;
          // The FIN is repeated until the peer answers with FIN or RST, or the reaper removes the
          // state.
          case KcpFsm::LocalClosed:
            if ((id.conv & 1) == toggle) collected.push_back(control_packet(flags::FIN, id));
            break;
          default:
            break;
        }
      }
    }
    toggle ^= 1;
    // Sent after the lock is released. A packet that finds the channel full is dropped, and a
    // later round makes a new one.
    for (auto& p : collected) (void)output_tx.try_send(std::move(p));
    co_await stop.wait(seen, rt.now() + 1s);
  }
}

// Looks about every 10 seconds, so a silent state may last that much longer than kReapSilence.
// States go first, then the connections left without one.
asio::awaitable<void> KcpEndpoint::Core::reaper_loop() {
  static LogGate reaped_gate{kLogGatePeriod};
  auto self = shared_from_this();
  while (!stopped) {
    const uint64_t seen = stop.generation();
    const SteadyTime now = rt.now();
    std::vector<std::shared_ptr<KcpConnection>> dropped;
    {
      std::lock_guard lock(states_mu);
      for (auto it = states.begin(); it != states.end();) {
        const Duration silent = now - it->second->last_packet;
        if (it->second->fsm == KcpFsm::Closed) {
          it = erase_state_locked(it);
        } else if (silent > kReapSilence) {
          if (auto n = reaped_gate.check(now))
            KMR_LOG_INFO(logger, "[x{}] kcp conn reaped by peer silence ({} since last packet), conv: {}", *n,
                         duration_text(silent), debug_text(it->first));
          it = erase_state_locked(it);
        } else {
          ++it;
        }
      }
      // states_mu is still held, so the check against `states` cannot be overtaken by a new entry.
      std::lock_guard clock(conns_mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if (!states.contains(it->first)) {
          // Collected here and released below, so that no connection is destroyed under either
          // lock.
          dropped.push_back(std::move(it->second));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    dropped.clear();
    co_await stop.wait(seen, rt.now() + 10s);
  }
}

// A free function, not a capturing lambda: the coroutine frame must own its state.
asio::awaitable<void> close_watcher(std::weak_ptr<KcpEndpoint::Core> weak, std::shared_ptr<CloseSignal> signal,
                                    ConnId id) {
  // While it waits, the coroutine holds only the signal and a weak pointer, and so keeps neither
  // the endpoint nor the connection alive.
  co_await signal->wait();
  auto core = weak.lock();
  if (!core || core->stopped) co_return;
  KcpFsm new_fsm;
  {
    std::lock_guard lock(core->states_mu);
    auto it = core->states.find(id);
    if (it == core->states.end()) co_return;
    // From Established the peer has yet to send its FIN, so the state waits as LocalClosed. From
    // PeerClosed both directions are now done.
    new_fsm = it->second->fsm == KcpFsm::Established ? KcpFsm::LocalClosed : KcpFsm::Closed;
    core->set_fsm_locked(*it->second, new_fsm);
  }
  KcpPacket fin = control_packet(flags::FIN, id);
  // May wait for room in the channel, hence after the lock is released.
  const SendResult sent = co_await core->output_tx.send(std::move(fin));
  if (sent != SendResult::ok)
    KMR_LOG_ERROR(logger, "send close packet failed: channel closed, conv: {}", debug_text(id));
  // A LocalClosed state has to stay: keepalive_loop repeats its FIN, and the peer's FIN must still
  // find it.
  if (new_fsm == KcpFsm::Closed) core->remove_state(id);
  KMR_LOG_DEBUG(logger, "connection close watcher done, conn: {}, state: {}", debug_text(id), debug_text(new_fsm));
}

// Makes room first, then links the new state at the young end of the list. At the cap, one state
// goes for each one that comes.
void KcpEndpoint::Core::add_half_open_locked(const ConnId& id, std::shared_ptr<ConnState> st) {
  static LogGate evicted_gate{kLogGatePeriod};
  while (half_open.size() >= kMaxHalfOpen) {
    // A copy, since erasing the state also removes this list node.
    const ConnId oldest = half_open.front();
    auto it = states.find(oldest);
    if (it == states.end()) {
      half_open.pop_front();  // unreachable: erasing a state unlinks it
      continue;
    }
    if (auto n = evicted_gate.check(rt.now()))
      KMR_LOG_WARN(logger, "[x{}] too many half-open kcp connections, dropping the oldest, conv: {}", *n,
                   debug_text(oldest));
    erase_state_locked(it);
  }
  half_open.push_back(id);
  // List iterators stay valid while other nodes come and go, so the stored position allows removal
  // without a search.
  st->half_open_pos = std::prev(half_open.end());
  states.emplace(id, std::move(st));
}

// Called once the handshake is done, by connect() on one side and accept() on the other. If the
// start fails, nothing has been put into `conns` yet.
kmr_common::Status KcpEndpoint::Core::create_connection(const ConnId& id) {
  KcpConfigFactory f;
  {
    std::lock_guard lock(io_mu);
    // Copied so that the caller's factory runs without io_mu held; it could otherwise block on
    // set_config_factory.
    f = factory;
  }
  KMR_TRY_ASSIGN(auto conn, KcpConnection::start(id, f(id.conv), rt, output_tx));
  auto signal = conn->close_signal();
  std::shared_ptr<KcpConnection> replaced;
  {
    std::lock_guard lock(conns_mu);
    auto& slot = conns[id];
    // An older connection under the same id is moved out and destroyed when the function returns,
    // after the lock.
    replaced = std::move(slot);
    slot = conn;
  }
  // Close watcher: FIN once the write side is drained (or the connection is gone).
  asio::co_spawn(rt.ex, close_watcher(weak_from_this(), signal, id), asio::detached);
  return {};
}

// Needs both the state and the connection; either may have gone since the handshake, and then
// there is no stream.
std::optional<KcpConnStream> KcpEndpoint::Core::open_stream(const ConnId& id) {
  auto st = find_state(id);
  auto conn = find_conn(id);
  if (!st || !conn) return std::nullopt;
  Bytes data;
  {
    // The stream holds the SYN payload from now on; the state keeps none.
    std::lock_guard lock(states_mu);
    data = std::move(st->data);
    st->data = Bytes();
  }
  return conn->take_stream(std::move(data));
}

// The flag is set before the wake-up, because woken coroutines test it to decide whether to end.
void KcpEndpoint::Core::shutdown() {
  stopped = true;
  stop.notify_all();
  if (auto ch = input_tx.channel()) ch->close_senders();
  accept_rx.reset();
  std::unordered_map<ConnId, std::shared_ptr<KcpConnection>, ConnIdHash> dropped;
  {
    std::lock_guard lock(conns_mu);
    // Swapped out so that the connections are destroyed without conns_mu held.
    dropped.swap(conns);
  }
  dropped.clear();
  std::lock_guard lock(states_mu);
  // A waiting connect() has its own pointer to its state. It wakes up although the map is cleared
  // next, sees `stopped` and fails.
  for (auto& [id, st] : states) st->state_change.notify_all();
  states.clear();
  half_open.clear();
}

KcpEndpoint::KcpEndpoint(asio::any_io_executor ex, std::shared_ptr<TimerClock> clock)
    : core_(std::make_shared<Core>(Runtime{std::move(ex), std::move(clock)})) {}

// The loops hold Core themselves, so letting go of core_ would not end them; shutdown has to.
KcpEndpoint::~KcpEndpoint() { core_->shutdown(); }

// Applies to connections created from now on; running ones keep their configuration.
void KcpEndpoint::set_config_factory(KcpConfigFactory factory) {
  std::lock_guard lock(core_->io_mu);
  core_->factory = std::move(factory);
}

// Works once per endpoint. A second call finds no receiver, logs an error and starts nothing.
void KcpEndpoint::run() {
  std::optional<Receiver<KcpPacket>> rx;
  {
    std::lock_guard lock(core_->io_mu);
    // Swapping leaves input_rx empty, whereas a moved-from optional would still claim to hold a
    // receiver.
    rx.swap(core_->input_rx);
  }
  if (!rx) {
    KMR_LOG_ERROR(logger, "input receiver is not set");
    return;
  }
  asio::co_spawn(core_->rt.ex, core_->input_loop(std::move(*rx)), asio::detached);
  asio::co_spawn(core_->rt.ex, core_->keepalive_loop(), asio::detached);
  asio::co_spawn(core_->rt.ex, core_->reaper_loop(), asio::detached);
}

Sender<KcpPacket> KcpEndpoint::input_sender() { return core_->input_tx; }

// Gives the receiver to the first caller and nullopt to later ones. That caller has to keep
// draining it, as the channel is bounded and senders wait when it is full.
std::optional<Receiver<KcpPacket>> KcpEndpoint::take_output_receiver() {
  std::lock_guard lock(core_->io_mu);
  std::optional<Receiver<KcpPacket>> rx;
  rx.swap(core_->output_rx);
  return rx;
}

asio::awaitable<kmr_common::Result<KcpConnStream>> KcpEndpoint::connect(uint32_t src_session_id,
                                                                        uint32_t dst_session_id, Bytes data,
                                                                        Duration timeout) {
  // Keeps Core alive over the awaits below, even if the endpoint is destroyed meanwhile.
  auto core = core_;
  KcpPacket syn = KcpPacket::from_payload(data.span());
  syn.set(flags::SYN, true);

  ConnId id{0, src_session_id, dst_session_id};
  std::shared_ptr<ConnState> st;
  {
    std::lock_guard lock(core->states_mu);
    do {
      // The number is chosen and the state inserted under one lock, so two connects cannot end up
      // with the same id. The counter may wrap, and the test skips ids still in use.
      id.conv = core->conv_counter.fetch_add(1);
    } while (core->states.contains(id));
    st = std::make_shared<ConnState>(core->rt, core->rt.now(), data, KcpFsm::SynSent);
    core->states.emplace(id, st);
  }
  syn.set_ids(id);
  // Subscribed before the first SYN leaves, so no change is missed.
  const uint64_t seen = st->state_change.generation();
  KMR_LOG_TRACE(logger, "connect packet, conn: {}: {}", debug_text(id), syn.debug_text());

  const SteadyTime deadline = core->rt.now() + timeout;
  // The pause grows by half each time up to one second: 250, 375, about 562 and about 844 ms, then
  // 1 s. If sending takes no time, SYNs leave at about 0, 250, 625, 1187 and 2031 ms.
  Duration retry = 250ms;
  bool notified = false;
  while (core->rt.now() < deadline) {
    // Sending uses the packet up, so each try needs a new copy.
    KcpPacket copy = KcpPacket::from_payload(syn.payload());
    copy.set_ids(id);
    copy.set_flag_byte(syn.flag());
    SendResult sent = co_await core->output_tx.send(std::move(copy), deadline);
    if (sent == SendResult::closed || sent == SendResult::full) {
      core->remove_state(id);
      co_return kcp_error(KcpErrorKind::MessageError, "send connect packet failed");
    }
    if (sent == SendResult::timed_out || core->rt.now() >= deadline) break;
    const SteadyTime wake = std::min(core->rt.now() + retry, deadline);
    const bool changed = co_await st->state_change.wait(seen, wake);
    if (changed) {
      notified = true;
      break;
    }
    retry = std::min<Duration>(std::chrono::duration_cast<Duration>(retry * 3 / 2), 1s);
  }

  KcpFsm fsm;
  {
    std::lock_guard lock(core->states_mu);
    // Read after a timeout too, so a handshake that completes right at the deadline still
    // succeeds.
    fsm = st->fsm;
  }
  if (notified) KMR_LOG_DEBUG(logger, "connect done, checking state, conn: {}, state: {}", debug_text(id), debug_text(fsm));
  if (fsm == KcpFsm::Established && !core->stopped) {
    if (auto st_created = core->create_connection(id); !st_created.ok()) {
      core->remove_state(id);
      co_return st_created.error_value();
    }
    if (auto s = core->open_stream(id)) co_return std::move(*s);
    core->remove_state(id);
    co_return kcp_error(KcpErrorKind::MessageError, "connect failed");
  }
  // Reached when the peer refused, the endpoint stopped or time ran out. A change that did not
  // lead to Established is a failed connect; no change at all is a timeout.
  core->remove_state(id);
  if (notified) co_return kcp_error(KcpErrorKind::MessageError, "connect failed");
  co_return kcp_error(KcpErrorKind::ConnectTimeout);
}

// Takes ids that handle_input queued and turns the first usable one into a stream. The deadline is
// a point in time, so skipping stale ids does not extend the wait.
asio::awaitable<kmr_common::Result<KcpConnStream>> KcpEndpoint::accept(std::optional<SteadyTime> deadline) {
  auto core = core_;
  for (;;) {
    // Several accepts may wait; each queued ConnId goes to exactly one.
    std::optional<ConnId> id;
    if (deadline) {
      Receiver<ConnId>::Until got = co_await core->accept_rx.receive_until(*deadline);
      if (got.outcome == Receiver<ConnId>::Outcome::timed_out) co_return kmr_common::make_error("deadline has elapsed");
      id = got.value;
    } else {
      id = co_await core->accept_rx.receive();
    }
    // No id without a timeout means that the channel is closed.
    if (!id || core->stopped) co_return kcp_error(KcpErrorKind::Shutdown);
    auto st = core->find_state(*id);
    // The connection may have been removed while its id was waiting in the backlog.
    if (!st) {
      KMR_LOG_DEBUG(logger, "no state for conn, ignore, conn: {}", debug_text(*id));
      continue;
    }
    {
      std::lock_guard lock(core->states_mu);
      // The peer may have sent FIN or RST since the id was queued; such a connection is passed
      // over.
      if (st->fsm != KcpFsm::Established) continue;
    }
    if (auto created = core->create_connection(*id); !created.ok()) co_return created.error_value();
    // Without a stream the loop goes on to the next id instead of failing the call.
    if (auto s = core->open_stream(*id)) co_return std::move(*s);
  }
}


std::optional<Duration> KcpEndpoint::last_packet_elapsed(const ConnId& id) const {
  auto st = core_->find_state(id);
  if (!st) return std::nullopt;
  std::lock_guard lock(core_->states_mu);
  return core_->rt.now() - st->last_packet;
}

// A snapshot: the state may have moved on by the time the caller looks at it. An unknown id gives
// nullopt.
std::optional<KcpFsm> KcpEndpoint::state_of(const ConnId& id) const {
  auto st = core_->find_state(id);
  if (!st) return std::nullopt;
  std::lock_guard lock(core_->states_mu);
  return st->fsm;
}

// False for a passive connection that is Established but not yet accepted, as accept() creates it.
bool KcpEndpoint::has_connection(const ConnId& id) const { return core_->find_conn(id) != nullptr; }
std::shared_ptr<KcpConnection> KcpEndpoint::connection(const ConnId& id) const { return core_->find_conn(id); }
// Counts SynReceived states only; our own pending connects are not among them.
size_t KcpEndpoint::half_open_count() const {
  std::lock_guard lock(core_->states_mu);
  return core_->half_open.size();
}
size_t KcpEndpoint::state_count() const {
  std::lock_guard lock(core_->states_mu);
  return core_->states.size();
}
// Counts queued ids, including those whose state has gone and which accept() will skip.
size_t KcpEndpoint::accept_backlog() const { return core_->accept_rx.channel() ? core_->accept_rx.channel()->size() : 0; }

}  // namespace kcp_sys
