// Session: port-forward and RDP sessions: the branch a run takes instead of
// the io loop, the forward manager, and the saved forwards.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"
#include "ui_session_interface/session.hpp"

namespace marivolte::ui_session_interface {

namespace asio = boost::asio;
using client::SessionCommand;
using kmr_common::config::LocalConfig;
using kmr_common::config::PeerConfig;

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::ui_session_interface"};

bool valid_port(int32_t p) { return p >= 1 && p <= 65535; }

// A forward on port 0 would be saved and shown as listening while nothing
// listens: the user is told instead.
std::string port_refusal(int32_t local_port) {
  return "Failed to listen on " + std::to_string(local_port) +
         ": the local port and the remote port must be from 1 to 65535";
}

std::optional<int32_t> parse_i32(std::string_view s) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

asio::awaitable<void> Session::port_forward_branch(client::SessionCommandReceiver rx, client::SessionCommandSender own,
                                                   std::string key, std::string token) {
  kmr::ConnType type;
  {
    std::unique_lock g(shared_.mu);
    shared_.lc.port_forward_mux_switch =
        kmr_common::config::option2bool("enable-port-forward-mux", LocalConfig::get_option("enable-port-forward-mux"));
    type = shared_.lc.conn_type;
  }
  if (type == kmr::ConnType::RDP) {
    const int32_t port = parse_i32(get_option("rdp_port")).value_or(kDefaultRdpPort);
    RdpCredentials rdp{get_option("rdp_username"), protocol::SecretText(get_option("rdp_password"))};
    KMR_LOG_INFO(logger, "Remote rdp port: {}", port);
    co_await run_port_forward(0, "", port, std::move(rx), key, token, std::move(rdp));
    co_return;
  }
  if (args_.empty()) {
    std::vector<kmr_common::config::PortForward> saved;
    {
      std::shared_lock g(shared_.mu);
      saved = shared_.lc.peer_config.port_forwards;
    }
    for (auto& f : saved) {
      (void)own.send(SessionCommand::AddPortForward{f.local_port, std::move(f.remote_host), f.remote_port});
    }
    co_await forward_manager(std::move(rx), key, token);
    co_return;
  }
  const int32_t local = parse_i32(args_[0]).value_or(0);
  std::optional<int32_t> remote = args_.size() == 3 ? parse_i32(args_[2]) : std::nullopt;
  if (args_.size() != 3 || !remote || *remote <= 0 || local <= 0) {
    msgbox("error", "Error", kInvalidPortForwardArgs, "");
    co_return;
  }
  co_await run_port_forward(local, args_[1], *remote, std::move(rx), key, token, std::nullopt);
}

asio::awaitable<void> Session::forward_manager(client::SessionCommandReceiver rx, std::string key, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  std::map<int32_t, client::SessionCommandSender> forwards;
  for (;;) {
    auto cmd = co_await rx.next();
    if (!cmd) break;
    if (auto* add = std::get_if<SessionCommand::AddPortForward>(&cmd->value)) {
      if (!valid_port(add->local_port) || !valid_port(add->remote_port)) {
        msgbox("error", "Error", port_refusal(add->local_port), "");  // saved before this check existed
        continue;
      }
      auto ch = client::make_session_command_channel(ex);
      // A forward already on the port loses its queue's last sender and ends.
      forwards.insert_or_assign(add->local_port, std::move(ch.sender));
      asio::co_spawn(ex,
                     run_port_forward(add->local_port, add->remote_host, add->remote_port, std::move(ch.receiver), key,
                                      token, std::nullopt),
                     asio::detached);
    } else if (auto* rm = std::get_if<SessionCommand::RemovePortForward>(&cmd->value)) {
      auto it = forwards.find(rm->port);
      if (it == forwards.end()) continue;
      (void)it->second.send(SessionCommand::Close{});
      forwards.erase(it);
    } else if (std::holds_alternative<SessionCommand::Close>(cmd->value)) {
      for (auto& [port, s] : forwards) (void)s.send(SessionCommand::Close{});
      break;
    } else {
      for (auto& [port, s] : forwards) (void)s.send(*cmd);
    }
  }
}

asio::awaitable<void> Session::run_port_forward(int32_t local_port, std::string remote_host, int32_t remote_port,
                                                client::SessionCommandReceiver rx, std::string key, std::string token,
                                                std::optional<RdpCredentials> rdp) {
  const std::string id = get_id();
  protocol::SecretBytes pw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password_.data()), password_.size()));
  kmr_common::Status st = kmr_common::make_error("port forwarding is not available");
  if (env_.port_forward) {
    auto running = env_.port_forward(id, std::move(pw), local_port, std::move(remote_host), remote_port, std::move(rx),
                                     std::move(key), std::move(token), self<client::SessionInterface>(), std::move(rdp));
    st = co_await std::move(running);
  }
  if (!st.ok()) msgbox("error", "Error", "Failed to listen on " + std::to_string(local_port) + ": " + st.error(), "");
  KMR_LOG_INFO(logger, "port forward (:{}) exit", local_port);
}

void Session::add_port_forward(int32_t local_port, std::string remote_host, int32_t remote_port) {
  if (!valid_port(local_port) || !valid_port(remote_port)) {
    msgbox("error", "Error", port_refusal(local_port), "");
    return;
  }
  std::lock_guard serial(forward_mu_);
  auto c = PeerConfig::load(get_id());
  for (const auto& f : c.port_forwards) {
    if (f.local_port == local_port) return;
  }
  c.port_forwards.push_back({local_port, remote_host, remote_port});
  save_config(std::move(c));
  send(SessionCommand::AddPortForward{local_port, std::move(remote_host), remote_port});
}

void Session::remove_port_forward(int32_t local_port) {
  std::lock_guard serial(forward_mu_);
  auto c = PeerConfig::load(get_id());
  std::erase_if(c.port_forwards, [&](const auto& f) { return f.local_port == local_port; });
  save_config(std::move(c));
  send(SessionCommand::RemovePortForward{local_port});
}

void Session::save_config(PeerConfig config) {
  std::unique_lock g(shared_.mu);
  (void)PeerConfig::store(config, shared_.lc.peer_id);
  shared_.lc.peer_config = std::move(config);
}

}  // namespace marivolte::ui_session_interface
