#include "server/accept.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/own_strand.hpp"
#include "platform/power.hpp"
#include "protocol/key_exchange.hpp"
#include "protocol/stream_key.hpp"

namespace marivolte::server {
namespace {

namespace asio = boost::asio;
using kmr_common::make_error;
using kmr_common::Status;
const kmr_common::log::Logger logger{"vuzadozedid::server"};

WakeUpGate& process_wake_gate() {
  static WakeUpGate gate;
  return gate;
}

// The connection's wake-up: at most once per interval, whoever asks.
std::function<void()> gated_wake_up(const AcceptEnv& env) {
  WakeUpGate* gate = env.wake_gate != nullptr ? env.wake_gate : &process_wake_gate();
  return [gate, wake = env.wake_display] {
    if (!gate->take()) return;
    if (wake) {
      wake();
    } else if (auto r = platform::wake_display(); !r.ok()) {
      KMR_LOG_INFO(logger, "display not woken: {}", r.error());
    }
    KMR_LOG_INFO(logger, "wake up macos");
  };
}

// Reads and drops what the peer still sends, so that it can read the close
// reason before the stream goes: until it ends, a read fails or time is up.
asio::awaitable<void> drain_closed(kmr_common::Stream& stream, std::chrono::milliseconds linger,
                                   kmr_common::Timers& timers) {
  using namespace asio::experimental::awaitable_operators;
  auto reads = [&stream]() -> asio::awaitable<void> {
    for (;;) {
      auto f = co_await stream.next();
      if (!f.ok() || !*f) co_return;
    }
  };
  auto reading = reads();
  auto time_up = kmr_common::sleep(timers, std::chrono::duration<float>(linger).count());
  auto race = std::move(reading) || std::move(time_up);
  (void)co_await std::move(race);
}

}  // namespace

kmr_common::SocketAddr canonical_peer_addr(kmr_common::SocketAddr a) {
  if (!a.ip.is_v6()) return a;
  const auto b = a.ip.to_v6().to_bytes();
  if (a.ip.to_v6().is_loopback()) return a;
  for (size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return a;
  }
  const bool compatible = b[10] == 0 && b[11] == 0;
  const bool mapped = b[10] == 0xff && b[11] == 0xff;
  if (!compatible && !mapped) return a;
  a.ip = asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
  return a;
}

bool WakeUpGate::take() {
  const auto now = clock_->steady_now();
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < kWakeUpInterval) return false;
  last_ = now;
  return true;
}

asio::awaitable<Status> controlled_handshake(kmr_common::Stream& stream, bool secure, bool brokered, std::string peer,
                                             const HandshakeEnv& env) {
  // Read on every stream, so a pair made on first use is there for the peer.
  const kmr_common::config::KeyPair pair =
      env.key_pair ? env.key_pair() : kmr_common::config::Config::get_key_pair();
  if (!secure) co_return Status{};
  if (pair.public_key.size() != 32 || pair.secret_key.size() != 64) {
    KMR_LOG_ERROR(logger, "No usable signing key pair, from {}: {}", peer, kPeerLeftUnencrypted);
    co_return Status{};
  }

  protocol::ControlledKeyExchange::Identity id;
  id.device_id = env.my_id ? env.my_id() : kmr_common::config::Config::get_id();
  id.signing_secret_key = pair.secret_key;
  id.webrtc = stream.webrtc() != nullptr;
  if (id.webrtc) id.local_dtls_fingerprint = stream.webrtc_fingerprint(true);
  auto started = protocol::ControlledKeyExchange::start(id, *env.random);
  if (!started.ok()) co_return make_error(started.error());
  auto& [kx, signed_id] = *started;

  auto sent = co_await kmr_common::timeout(*env.timers, kHandshakeTimeoutMs, stream.send(signed_id));
  if (!sent.ok()) co_return sent;
  auto frame = co_await kmr_common::within(*env.timers, kHandshakeTimeoutMs, stream.next());
  if (!frame.ok()) co_return make_error(frame.error());
  auto outcome = kx.finish(*frame);
  if (!outcome.ok()) co_return make_error(outcome.error());
  if (outcome->install) co_return protocol::install_session_key(stream, *outcome->install);
  // A stranger on the direct port never saw our key: its word on it is no
  // reason to register again.
  const bool reregister = outcome->force_update_pk && brokered;
  if (reregister) {
    if (env.force_update_pk) {
      env.force_update_pk();
    } else {
      kmr_common::config::Config::set_key_confirmed(false);
    }
  }
  // One line, as for any security event: who, and why the session is readable.
  KMR_LOG_ERROR(logger, "{}{} from {}: {}", outcome->clear_reason, reregister ? " (Force to update pk)" : "",
                peer, kPeerLeftUnencrypted);
  co_return Status{};
}

Acceptor::Acceptor(std::shared_ptr<Server> server, AcceptEnv env) : server_(std::move(server)), env_(std::move(env)) {}

asio::awaitable<Status> Acceptor::create_tcp_connection(kmr_common::Stream stream, kmr_common::SocketAddr peer,
                                                        bool secure, rendezvous_mediator::PeerGrants grants) {
  // Every race of this stream (the handshake against eviction, timed sends,
  // frames, queues, timers) runs on a strand of its own: on the server's
  // multi-threaded runtime, a race whose legs finish on two threads at once
  // corrupts its cancellation state. Callers come from any executor, often
  // a loop's strand: the stream's strand sits on the pool beneath it, or on
  // the connection's own thread when there is one (a socket moves there
  // before its handshake, while nothing waits on it).
  // What the connection hands itself (a resumed wait, the strand's next
  // turn, a cancelled leg of a race) is a continuation: it runs next on the
  // thread that handed it over instead of waking another runtime thread for
  // each of the dozen such hand-offs of a file step.
  std::optional<ConnectionThread> own;
  if (env_.connection_thread && stream.tcp() != nullptr) {
    own = env_.connection_thread();
    if (own && !stream.tcp()->move_to(own->executor).ok()) own.reset();
  }
  const asio::any_io_executor pool =
      own ? own->executor : kmr_common::pool_beneath(co_await asio::this_coro::executor);
  const auto strand =
      asio::make_strand(asio::any_io_executor(asio::prefer(pool, asio::execution::relationship.continuation)));
  auto admission = admit(std::move(stream), std::move(peer), secure, std::move(grants));
  co_return co_await asio::co_spawn(strand, std::move(admission), asio::use_awaitable);
}

asio::awaitable<Status> Acceptor::admit(kmr_common::Stream stream, kmr_common::SocketAddr peer, bool secure,
                                        rendezvous_mediator::PeerGrants grants) {
  using namespace asio::experimental::awaitable_operators;
  const auto addr = canonical_peer_addr(peer);
  const int32_t id = server_->get_new_id();
  auto admitted = env_.admission->admit(id, addr.ip);
  if (!admitted) co_return make_error("too many unauthenticated connections from " + addr.to_string());
  connection::UnauthenticatedGuard guard = std::move(*admitted);
  if (env_.peer_connecting) env_.peer_connecting();

  stream.set_packet_limit(kAdmissionFrameLimit);
  auto handshake = controlled_handshake(stream, secure, !grants.direct_port, addr.to_string(), env_.handshake);
  auto evicted = guard.wait_evicted();
  auto race = std::move(handshake) || std::move(evicted);
  auto won = co_await std::move(race);
  if (won.index() == 1) co_return make_error(std::string(kEvicted));
  if (auto& r = std::get<0>(won); !r.ok()) co_return r;
  // Sealed to a key of its own: streams that never got this far cannot push it out.
  if (stream.is_keyed()) guard.mark_keyed();

  if (env_.peer_arrived) env_.peer_arrived();

  connection::Connection::Args args;
  args.peer_ip = addr.ip;
  args.id = id;
  args.control_permissions = grants.control_permissions;
  args.server = env_.services;
  // The entry counts until the peer logs in: a keyed stream that never does
  // still holds its place, and gives it up when a newcomer evicts it.
  args.guard = std::make_shared<connection::UnauthenticatedGuard>(std::move(guard));
  // Built before the co_await: GCC 12 destroys a ?: temporary there twice.
  connection::ConnectionEnv cenv;
  if (env_.connection) {
    cenv = *env_.connection;
  } else {
    cenv = connection::process_connection_env();
  }
  // Not at the handshake: anyone can make one, and each would hold off the
  // screen saver and the idle lock. The connection wakes for a login.
  if (!cenv.wake_display) cenv.wake_display = gated_wake_up(env_);
  // Already on the stream's strand (create_tcp_connection).
  auto task = connection::Connection::start(std::move(args), std::move(stream), std::move(cenv),
                                            *env_.handshake.timers, *env_.clock);
  connection::Connection::Ended ended = co_await std::move(task);
  if (ended.linger && ended.stream) {
    auto drain = drain_closed(*ended.stream, *ended.linger, *env_.handshake.timers);
    if (ended.guard && !ended.guard->empty()) {
      auto gone = ended.guard->wait_evicted();
      auto lingering = std::move(drain) || std::move(gone);
      (void)co_await std::move(lingering);
    } else {
      co_await std::move(drain);
    }
  }
  co_return Status{};
}

}  // namespace marivolte::server
