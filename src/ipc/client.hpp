// The one-shot client requests: one connection per request to the user's
// background server (or the main window's "_url" socket), one message, at most
// one answer, the connection closed before return. Reads of server-owned
// values store the answer locally and fall back silently to the local value.
// The blocking forms run their exchange on a runtime of their own; never call
// them on a thread that drives a runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "ipc/connection.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/config.hpp"

namespace marivolte::ipc {

using OptionMap = std::map<std::string, std::string>;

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

boost::asio::awaitable<OptionMap> get_options_async();
OptionMap get_options();
boost::asio::awaitable<kmr_common::Status> set_options_confirmed(OptionMap options);
kmr_common::Status set_options(const OptionMap& options);
void set_option(const std::string& key, const std::string& value);

// Whether applying the map would change 2FA or the trusted-device settings.
bool auth_settings_changed(const OptionMap& options);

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
using SocksWsPair = std::pair<std::optional<kmr_common::config::Socks5Server>, std::string>;
boost::asio::awaitable<SocksWsPair> get_socks_ws_async();
SocksWsPair get_socks_ws();

boost::asio::awaitable<kmr_common::Status> send_url_scheme_async(std::string url);
kmr_common::Status send_url_scheme(const std::string& url);

kmr_common::Status test_rendezvous_server();
kmr_common::Status notify_deployed();
kmr_common::Status check_dadodur();
kmr_common::Status set_controlling_session_count(uint64_t count);

}  // namespace marivolte::ipc
