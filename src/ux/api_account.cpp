// The server settings' address check and the account login through the web
// API server's OpenID Connect flow, for the bridge.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "kmr_common/config/config.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmrs_http/oidc.hpp"
#include "ipc/client.hpp"
#include "ux_ffi/bridge_api.hpp"

namespace marivolte::ux::api {

using kmr_common::Result;
using kmr_common::Status;

// Runs on a worker of the pool, on a runtime of its own for the one check.
Result<std::string> main_test_if_valid_server(std::string host, bool test_with_proxy) {
  boost::asio::io_context io;
  std::optional<std::string> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await kmr_common::test_if_valid_server(host, test_with_proxy,
                                                              [] { return kmr_common::config::Config::has_proxy(); }));
      },
      boost::asio::detached);
  io.run();
  if (!out) return kmr_common::make_error("The server check did not finish");
  return std::move(*out);
}

Status main_account_auth(std::string op, bool remember_me) {
  kmrs_http::main_account_auth(std::move(op), remember_me);
  return {};
}

Status main_account_auth_cancel() {
  kmrs_http::main_account_auth_cancel();
  return {};
}

Result<std::string> main_account_auth_result() { return kmrs_http::main_account_auth_result(); }

// The background server's proxy, or this process's copy when it cannot be asked.
Result<std::vector<std::string>> main_get_socks() {
  auto s = ipc::get_socks();
  if (!s) return std::vector<std::string>{};
  return std::vector<std::string>{s->proxy, s->username, s->password};
}

Status main_set_socks(std::string proxy, std::string username, std::string password) {
  kmr_common::config::Socks5Server s;
  s.proxy = std::move(proxy);
  s.username = std::move(username);
  s.password = std::move(password);
  return ipc::set_socks(s);
}

}  // namespace marivolte::ux::api
