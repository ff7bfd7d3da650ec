// A session for the controlling side's tests: it holds the login
// configuration and records the boxes and quality reports it is given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/session_interface.hpp"

namespace marivolte::client::testing {

// Equality goes member by member, so a test compares a whole list of boxes in one check, and gtest
// uses the stream operator to print both lists when they differ.
struct Box {
  std::string type, title, text, link;
  friend bool operator==(const Box&, const Box&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "(" << b.type << ", " << b.title << ", " << b.text << ", " << b.link << ")";
  }
};

class RecordingSession final : public SessionInterface {
 public:
  explicit RecordingSession(std::string id) { shared_.lc.peer_id = std::move(id); }
  SharedLoginConfig& login_config() override { return shared_; }
  // The views may end with the call, so the box keeps strings of its own.
  void msgbox(std::string_view type, std::string_view title, std::string_view text, std::string_view link) override {
    boxes.push_back({std::string(type), std::string(title), std::string(text), std::string(link)});
  }
  void update_quality_status(const QualityStatus& q) override { qualities.push_back(q); }
  // Notes the value first and then calls the base version, so the base class's own handling still
  // runs under test. update_received works the same way.
  void update_direct(std::optional<bool> d) override {
    directs.push_back(d);
    SessionInterface::update_direct(d);
  }
  void update_received(bool r) override {
    received.push_back(r);
    SessionInterface::update_received(r);
  }
  std::chrono::steady_clock::time_point steady_now() const override { return now; }
  LoginConfigHandler& lc() { return shared_.lc; }

  std::vector<Box> boxes;
  std::vector<QualityStatus> qualities;
  std::vector<std::optional<bool>> directs;
  std::vector<bool> received;
  // Stands still until a test writes it. Starting at 1000 hours leaves room to subtract long spans
  // without falling below the clock's zero.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};

 private:
  SharedLoginConfig shared_;
};

}  // namespace marivolte::client::testing
