// Fakes of what the controlling side's key handling needs of the sessions:
// sessions that record the KeyEvents sent to them, a session table with a
// current id that records pushed UI events, and a local key state.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "keyboard/key_session.hpp"

namespace fakes {

class FakeKeySession final : public marivolte::keyboard::KeySession {
 public:
  explicit FakeKeySession(std::string platform, std::string mode = "legacy")
      : platform_(std::move(platform)), mode_(std::move(mode)) {}
  std::string peer_platform() const override { return platform_; }
  std::string keyboard_mode() const override { return mode_; }
  bool get_toggle_option(std::string_view name) const override { return toggles.count(std::string(name)) > 0; }
  int32_t conn_type() const override { return 0; }
  bool keyboard_permission() const override { return true; }
  bool view_only() const override { return false; }
  int64_t peer_version_number() const override { return version; }
  void send_key_event(kmr::KeyEvent e) override {
    std::lock_guard lk(mu);
    sent.push_back(std::move(e));
  }
  std::vector<kmr::KeyEvent> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }

  std::set<std::string> toggles;
  int64_t version = 0;
  std::mutex mu;
  std::vector<kmr::KeyEvent> sent;

 private:
  std::string platform_;
  std::string mode_;
};

class FakeSessions final : public marivolte::keyboard::Sessions {
 public:
  using Id = marivolte::keyboard::SessionId;
  static Id id(uint8_t n) {
    Id i{};
    i[15] = n;
    return i;
  }
  std::optional<Id> current_id() const override {
    std::lock_guard lk(mu);
    return current;
  }
  void set_current_id(const Id& i) override {
    std::lock_guard lk(mu);
    current = i;
  }
  std::shared_ptr<marivolte::keyboard::KeySession> find(const Id& i) const override {
    std::lock_guard lk(mu);
    auto it = sessions.find(i);
    return it == sessions.end() ? nullptr : it->second;
  }
  void push_event(const Id& i, std::string_view name, std::string_view fields) override {
    std::lock_guard lk(mu);
    pushed.push_back({i, std::string(name), std::string(fields)});
  }
  struct Pushed {
    Id id;
    std::string name, fields;
    friend bool operator==(const Pushed&, const Pushed&) = default;
  };
  std::vector<Pushed> take_pushed() {
    std::lock_guard lk(mu);
    return std::exchange(pushed, {});
  }

  mutable std::mutex mu;
  std::optional<Id> current;
  std::map<Id, std::shared_ptr<FakeKeySession>> sessions;
  std::vector<Pushed> pushed;
};

class FakeKeyState final : public marivolte::keyboard::LocalKeyState {
 public:
  bool key_down(const vorix::InputKey& key) override {
    std::lock_guard lk(mu);
    return key.kind() == vorix::InputKey::Kind::kNamed && down.count(key.named_key()) > 0;
  }
  std::mutex mu;
  std::set<vorix::NamedKey> down;
};

}  // namespace fakes
