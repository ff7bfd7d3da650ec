// A session for the port-forward tests: it holds the login state and
// records, under a lock (the listener runs on another thread in the e2e
// tests), the boxes, the delay reports and the logins that succeeded.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/session_interface.hpp"

namespace marivolte::port_forward::testing {

struct Box {
  std::string type, title, text;
  friend bool operator==(const Box&, const Box&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "(" << b.type << ", " << b.title << ", " << b.text << ")";
  }
};

class ForwardSession final : public client::SessionInterface {
 public:
  explicit ForwardSession(std::string id, kmr::ConnType type = kmr::ConnType::PORT_FORWARD) {
    shared_.lc.peer_id = std::move(id);
    shared_.lc.conn_type = type;
  }
  client::SharedLoginConfig& login_config() override { return shared_; }
  void msgbox(std::string_view type, std::string_view title, std::string_view text, std::string_view) override {
    std::lock_guard g(mu_);
    boxes_.push_back({std::string(type), std::string(title), std::string(text)});
  }
  void update_quality_status(const client::QualityStatus& q) override {
    std::lock_guard g(mu_);
    qualities_.push_back(q);
  }
  void handle_forward_peer_info(const kmr::PeerInfo& pi) override {
    {
      std::lock_guard g(mu_);
      ++logins_;
    }
    if (save_login) client::SessionInterface::handle_forward_peer_info(pi);
  }
  // Whether a login is stored in the peer's settings (a home of the test's own).
  bool save_login = false;
  std::vector<Box> boxes() const {
    std::lock_guard g(mu_);
    return boxes_;
  }
  size_t qualities() const {
    std::lock_guard g(mu_);
    return qualities_.size();
  }
  int logins() const {
    std::lock_guard g(mu_);
    return logins_;
  }
  void set_mux_switch(bool on) {
    std::unique_lock g(shared_.mu);
    shared_.lc.port_forward_mux_switch = on;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Box> boxes_;
  std::vector<client::QualityStatus> qualities_;
  int logins_ = 0;
  client::SharedLoginConfig shared_;
};

}  // namespace marivolte::port_forward::testing
