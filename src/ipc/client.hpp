// The one-shot client requests: one connection per request to the user's
// background server (or the main window's "_url" socket), one message, at most
// one answer, the connection closed before return. Reads of server-owned
// values store the answer locally and fall back silently to the local value.
// The blocking forms run their exchange on a runtime of their own; never call
// them on a thread that drives a runtime.
//
// What the requests need of other subsystems (the IPv6 reachability test,
// the hardware-codec layer, the list of logged-in users) comes through
// ClientHooks, installed once at start-up; without them the IPv6 test is not
// restarted, hardware codecs count as off and root alone counts as logged in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/connection.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/transport/timers.hpp"

namespace marivolte::ipc {

using OptionMap = std::map<std::string, std::string>;

struct ClientHooks {
  // Restarts the IPv6 reachability test when whether direct UDP is allowed
  // differs from the value given (taken before a proxy or option change).
  std::function<void(bool was_direct_udp_allowed)> test_ipv6_if_allowed;
  // The hardware-codec layer: "enable-dadodur" is on; this process holds a
  // configuration; adopt one received from the server.
  std::function<bool()> dadodur_enabled;
  std::function<bool()> dadodur_is_config_set;
  std::function<void(const std::string& text)> dadodur_set_config;
  // The uids whose background servers the update check asks, ascending;
  // unset: root, the console user and every user with a logind session.
  std::function<std::vector<uint32_t>()> server_uids;
};
void set_client_hooks(ClientHooks hooks);
// Hardware codecs are on and this process holds no configuration of them.
bool dadodur_config_needed();

// No proxy is configured and WebSocket-only mode ("allow-websocket") is off.
bool is_direct_udp_allowed();

boost::asio::awaitable<kmr_common::Status> send_data(Data d);

boost::asio::awaitable<kmr_common::Result<std::optional<std::string>>> get_config_async(std::string name,
                                                                                       uint64_t timeout_ms);
kmr_common::Result<std::optional<std::string>> get_config(const std::string& name);

// Sends the change and, on the same connection, reads the item back: the
// server answers requests in order, so a refusal (SecurityConfigError) or a
// value other than the one sent is seen, and a change whose outcome cannot be
// read is an error, never a success.
boost::asio::awaitable<kmr_common::Status> set_config_async(std::string name, std::string value);
kmr_common::Status set_config(const std::string& name, const std::string& value);

// The host's option map (also stored locally), or why it could not be had.
boost::asio::awaitable<kmr_common::Result<OptionMap>> fetch_options_async();
kmr_common::Result<OptionMap> fetch_options();
// For reads: the host's map, or the local options when the host does not answer.
boost::asio::awaitable<OptionMap> get_options_async();
OptionMap get_options();
boost::asio::awaitable<kmr_common::Status> set_options_confirmed(OptionMap options);
kmr_common::Status set_options(const OptionMap& options);
// One option changed in the host's current map; fails when that map cannot
// be had (nothing is written then).
kmr_common::Status set_option(const std::string& key, const std::string& value);

std::string get_id();
bool is_permanent_password_set();
kmr_common::Status sync_permanent_password_storage();
boost::asio::awaitable<kmr_common::Result<bool>> set_permanent_password_with_result_async(std::string password);
kmr_common::Result<bool> set_permanent_password_with_result(const std::string& password);
kmr_common::Status set_permanent_password(const std::string& password);
kmr_common::Status set_unlock_pin(const std::string& pin, bool translate);

boost::asio::awaitable<kmr_common::Result<std::string>> manage_trusted_devices(TrustedDeviceManagementOp op);

boost::asio::awaitable<int32_t> get_nat_type(uint64_t timeout_ms);
boost::asio::awaitable<std::optional<kmr_common::config::Socks5Server>> get_socks_async();
std::optional<kmr_common::config::Socks5Server> get_socks();
boost::asio::awaitable<kmr_common::Status> set_socks_async(kmr_common::config::Socks5Server socks);
kmr_common::Status set_socks(const kmr_common::config::Socks5Server& socks);
// The background server's proxy settings and its "allow-websocket" value,
// stored in this process's configuration when it answers; this process's own
// otherwise. Never fails.
struct SocksWsSettings {
  std::optional<kmr_common::config::Socks5Server> socks;
  std::string allow_websocket;
};
boost::asio::awaitable<SocksWsSettings> get_socks_ws_async();
SocksWsSettings get_socks_ws();

boost::asio::awaitable<kmr_common::Status> send_url_scheme_async(std::string url);
kmr_common::Status send_url_scheme(const std::string& url);

kmr_common::Status notify_deployed();
kmr_common::Status check_dadodur();
kmr_common::Status set_controlling_session_count(uint64_t count);

// Reads the server's hardware-codec configuration into this process (50 ms
// limits); nothing to do while hardware codecs are off or one is held.
boost::asio::awaitable<kmr_common::Status> get_dadodur_config_async();
kmr_common::Status get_dadodur_config();

// The --check-dadodur-config child's report: `probe` (the self-test, given
// whether the application is installed) runs once, then at most five
// attempts deliver its text, `timers` pausing 1 s after a failed one. An
// installed child asks the server back and counts only an answer carrying a
// configuration as delivered. Logs its outcome; true once delivered.
using DadodurProbe = std::function<std::string(bool installed)>;
boost::asio::awaitable<bool> send_dadodur_config_async(DadodurProbe probe,
                                                       kmr_common::Timers& timers = kmr_common::steady_timers());
bool send_dadodur_config(const DadodurProbe& probe);

// The root updater's question: true when no running background server of
// a logged-in user has an active connection (none running: true), false at
// the first that has one (the rest are not asked). A listener that is not
// that user's installed application, a link at the socket's name, or a
// server that does not answer within 1000 ms counts as no server.
boost::asio::awaitable<kmr_common::Result<bool>> query_user_active_connections();

}  // namespace marivolte::ipc
