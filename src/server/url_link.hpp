// The URL-link listener of the main window's process: links that another
// process of this user hands over on the "_url" socket become the global UI
// event "on_url_scheme_received" on the channel "main".
//
// Connections are served strictly one after another, each for at most one
// message or 1000 ms; errors never reach the sender. Runs on its own thread
// (start_ipc_url_server_blocking) until the listener fails or `stop` comes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kmr_common/transport/timers.hpp"

namespace marivolte::server {

inline constexpr uint64_t kUrlLinkWaitMs = 1000;

struct UrlLinkHooks {
  // Pushes a global event; false when no main window registered the channel.
  // Unset: there is no main window.
  std::function<bool(std::string_view channel, std::string json)> push_global_event;
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  std::function<void()> on_listening;  // once the socket is bound (tests)
};

// {"name":"on_url_scheme_received","url":<link>}
std::string url_scheme_event(std::string_view url);

boost::asio::awaitable<void> start_ipc_url_server(UrlLinkHooks hooks = UrlLinkHooks());
// Ends within moments of `stop`, releasing the socket.
void start_ipc_url_server_blocking(UrlLinkHooks hooks, std::stop_token stop);

}  // namespace marivolte::server
