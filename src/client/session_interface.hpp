// What the connect chain reads of its session and reports back to it.
//
// LoginConfigHandler holds the session's login configuration as far as
// reaching the peer needs it; the session and its loop share it behind the
// read-write lock of SharedLoginConfig, taken only for short reads and
// writes, never across an await. SessionInterface is the session object's
// face toward the chain (the UI layer's session implements it; tests use a
// recording double). Its methods may be called from the session's runtime
// thread and must not block.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/rendezvous.hpp"

namespace marivolte::client {

// The same peer registered with another rendezvous server.
struct OtherServer {
  std::string peer_id;
  std::string rendezvous_host;
  std::string key;
};

class LoginConfigHandler {
 public:
  std::string id;
  kmr::ConnType conn_type = kmr::ConnType::DEFAULT_CONN;
  // The session was opened with the relay forced.
  bool force_relay_session = false;
  std::optional<OtherServer> other_server;
  std::optional<std::string> switch_uuid;
  kmr_common::config::PeerConfig config;

  // The peer option "force-always-relay", a forced session, a proxy, or
  // WebSocket mode.
  bool force_relay() const;
  // As force_relay() without WebSocket mode.
  bool relay_forced_or_proxy() const;
  // Base64 of the SHA-256 of the switch-sides uuid; empty without one.
  std::string switch_digest() const;
  // A peer option; empty when absent.
  std::string get_option(std::string_view key) const;
};

struct SharedLoginConfig {
  mutable std::shared_mutex mu;
  LoginConfigHandler lc;
};

class SessionInterface {
 public:
  virtual ~SessionInterface() = default;
  virtual SharedLoginConfig& login_config() = 0;
  // Nothing: not known yet.
  virtual void update_direct(std::optional<bool> direct) = 0;
  virtual void update_received(bool received) = 0;
  virtual void on_establish_connection_error(std::string error) = 0;
};

}  // namespace marivolte::client
