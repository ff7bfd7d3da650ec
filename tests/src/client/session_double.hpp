// A session for the connect chain's tests: it holds the login configuration
// and records what the chain reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/session_interface.hpp"

namespace marivolte::client::testing {

class RecordingSession final : public SessionInterface {
 public:
  explicit RecordingSession(std::string id) { shared_.lc.id = std::move(id); }
  SharedLoginConfig& login_config() override { return shared_; }
  void update_direct(std::optional<bool> d) override { directs.push_back(d); }
  void update_received(bool r) override { received.push_back(r); }
  void on_establish_connection_error(std::string e) override { errors.push_back(std::move(e)); }
  LoginConfigHandler& lc() { return shared_.lc; }

  std::vector<std::optional<bool>> directs;
  std::vector<bool> received;
  std::vector<std::string> errors;

 private:
  SharedLoginConfig shared_;
};

}  // namespace marivolte::client::testing
