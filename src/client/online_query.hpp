// The peer online query: the home window asks which of a list of peer ids
// are online; one worker sends one OnlineRequest per list to the rendezvous
// server's port below its main port and reports the OnlineResponse bitmap
// (one bit per id in request order, most significant bit first) to the main
// window as "callback_query_onlines".
//
// At most one worker per process: its channel's sender sits in the slot
// "tx_query_onlines"; a newer worker replaces it, which closes the older
// worker's channel and ends it. The channel holds one list, so a producer can
// hand over the next list while a query runs.
//
// query_peer_online_states() is a thread body: it blocks its thread and runs
// each query on a runtime of its own; never call it on a runtime's thread.
// send_query_onlines() and close_query_onlines() may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/timers.hpp"

namespace marivolte::client {

inline constexpr uint64_t kOnlineConnectTimeoutMs = 18000;
inline constexpr uint64_t kOnlineReadTimeoutMs = 3000;
inline constexpr int kOnlineReadAttempts = 2;
inline constexpr uint64_t kOnlineServerQueryMs = 1000;

struct OnlineStates {
  std::vector<std::string> onlines, offlines;
  friend bool operator==(const OnlineStates&, const OnlineStates&) = default;
};

struct OnlineQueryEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  // Empty members: the configuration's device id, the rendezvous server the
  // background server uses (else the configured one).
  std::function<std::string()> own_id;
  std::function<std::string()> rendezvous_server;
  // The main window's global event stream; empty: nothing is reported.
  std::function<void(std::string_view channel, std::string json)> push_global_event;
};

// ceil(n / 8) bytes are needed for n ids; later bits are ignored.
kmr_common::Result<OnlineStates> split_online_states(const std::vector<std::string>& ids,
                                                     const kmr_common::Bytes& states);
// "host:port" with a port of 1..65535 gives "host:(port-1)".
kmr_common::Result<std::string> online_query_target(std::string_view server);

// The states of one list; nothing when the server did not answer properly
// (nothing is reported then). Unreachable server: every id offline.
boost::asio::awaitable<std::optional<OnlineStates>> query_online_states(std::vector<std::string> ids,
                                                                        OnlineQueryEnv env);

// The event {"name": "callback_query_onlines", "onlines": "a,b", "offlines": "c"} on "main".
void report_online_query(const OnlineStates& states,
                         const std::function<void(std::string_view channel, std::string json)>& push);

// Hands a list to the running worker; false when there is none or a list
// is already waiting.
bool send_query_onlines(std::vector<std::string> ids);
// Empties the slot, which ends the worker (process exit, tests).
void close_query_onlines();
void query_peer_online_states(OnlineQueryEnv env = {});

}  // namespace marivolte::client
