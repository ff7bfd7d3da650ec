// The registration loop: keeps the device's id registered with one
// rendezvous server and passes every other record to the dispatch.
//
// UdpSchedule is the loop's timing alone (when to register, how long to wait
// for an answer, when the server counts as not answering or offline, when the
// socket is rebuilt, the latency figure); the loop feeds it ticks and answers
// with the current instant. start_udp runs it over a UDP socket connected to
// the server, so datagrams from any other address never reach the loop.
// RegistrationShared holds what all mediators share: the UUID-mismatch owner
// and the time of the last RegisterPk while deployment is required.
//
// Threading: a loop and its schedule belong to one task; RegistrationShared
// is process-wide and locks each member for one read or update.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/timers.hpp"
#include "rendezvous_mediator/mediator.hpp"

namespace marivolte::rendezvous_mediator {

inline constexpr int64_t kRegisterIntervalMs = 15000;
inline constexpr int64_t kReplyTimeoutStepMs = 3000;
inline constexpr int64_t kReplyTimeoutMaxMs = 30000;
inline constexpr int64_t kRebuildAfterMs = 60000;
inline constexpr int64_t kRegisterPkPauseMs = 30000;
inline constexpr uint64_t kTickMs = 1000;

class UdpSchedule {
 public:
  struct Tick {
    bool send = false;                  // register now
    std::optional<int64_t> latency;     // write this to the latency table
    bool rebuild = false;               // rebuild the socket
  };
  // `register_interval_ms`: the quiet time after an answer before the next
  // registration (kRegisterIntervalMs but in a test's server).
  explicit UdpSchedule(SteadyTime start, int64_t register_interval_ms = kRegisterIntervalMs)
      : register_interval_ms_(register_interval_ms), last_addr_check_(start) {}

  // One tick at `now`. With a custom server in effect the reply time-out stays 3 s.
  Tick on_tick(SteadyTime now, bool custom_server);
  // A registration answer at `now`: the latency to write, if it moved enough.
  std::optional<int64_t> on_answer(SteadyTime now);

  int64_t misses() const { return misses_; }

 private:
  int64_t register_interval_ms_;
  int64_t reply_timeout_ms_ = kReplyTimeoutStepMs;
  int64_t misses_ = 0;
  std::optional<SteadyTime> last_answer_;
  std::optional<SteadyTime> last_registration_;
  SteadyTime last_addr_check_;
  int64_t reported_latency_ = 0;
  int64_t smoothed_latency_ = 0;
};

// TCP/WebSocket: RegisterPk on a tick unless confirmed or sent less than 15 s
// (the register interval) ago.
bool tcp_should_register_pk(bool confirmed, std::optional<int64_t> since_last_ms,
                            int64_t register_interval_ms = kRegisterIntervalMs);

class RegistrationShared {
 public:
  // False while another mediator owns a UUID mismatch.
  bool may_register(const std::string& host);
  // Takes ownership of a mismatch for `host`; false when another owns it.
  bool claim_mismatch(const std::string& host);
  void clear_mismatch();
  // The 30 s pause between keys while deployment is required.
  bool register_pk_allowed(SteadyTime now, bool deploy_required);
  // While deployment is required, a tick does nothing for 30 s after a key.
  bool in_pk_pause(SteadyTime now);
  void clear_pk_time();

 private:
  std::mutex mu_;
  std::string mismatch_solver_;
  std::optional<SteadyTime> last_register_pk_;
};
RegistrationShared& registration_shared();

// What a RegisterPkResponse asks of the loop.
enum class PkAnswer { kNothing, kSendPk };
// Applies the result to the settings and the shared state (logs as the device
// does) and the keep-alive to the mediator.
PkAnswer on_register_pk_response(const kmr::RegisterPkResponse& r, RendezvousMediator& m);

// The record a registration sends now (RegisterPeer while the key is
// confirmed as a whole and for this server, else RegisterPk); nothing when
// another mediator owns a UUID mismatch or the RegisterPk pause holds.
std::optional<kmr::RendezvousMessage> next_registration(const RendezvousMediator& m, SteadyTime now);
kmr::RendezvousMessage register_pk_message();

// After the configuration sync replaced the settings: once a key was sent,
// a different cached public key clears the key confirmation, so the running
// loops send RegisterPk at their next registration. True when it cleared it.
bool on_pk_changed(const std::optional<std::vector<uint8_t>>& old_pk);

// Hands each record that is not a registration answer to the dispatch.
using RecordHandler = std::function<void(kmr::RendezvousMessage, const RendezvousMediator&)>;

// The option "custom-rendezvous-server", or the built-in server that stands
// in for it, is set.
bool custom_server_in_effect();

struct LoopEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  // Whether a custom rendezvous server is in effect (it keeps the reply
  // time-out at 3 s); the production rule unless a test brings its own.
  std::function<bool()> custom_server = custom_server_in_effect;
  // Between an answer and the next registration; shorter only in a server
  // started for a test (ServerTuning).
  int64_t register_interval_ms = kRegisterIntervalMs;
};

// Until exit_requested at a tick (success) or an error.
boost::asio::awaitable<kmr_common::Status> start_udp(std::string host, RecordHandler dispatch, LoopEnv env = LoopEnv());

// One secured TCP connection: RegisterPk while the key is unconfirmed (at most
// every 15 s), heartbeats echoed, "Rendezvous connection is timeout" after
// keep-alive x 1.5 of silence. `server_key` empty: the settings' key.
boost::asio::awaitable<kmr_common::Status> start_tcp(std::string host, RecordHandler dispatch, LoopEnv env,
                                                     std::string server_key = std::string());

}  // namespace marivolte::rendezvous_mediator
