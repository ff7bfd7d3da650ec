// Test support for the connection manager: a front end that collects the
// pushed events, a manager with a test environment, a runner for one
// awaitable on a private runtime, and the decoding of queued answers.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/message.hpp"
#include "ui_cm_interface/connection_manager.hpp"

namespace marivolte::ui_cm_interface::test {

class CollectingFrontEnd final : public CmFrontEnd {
 public:
  void deliver(std::string event_json) override {
    std::lock_guard lock(mu_);
    events_.push_back(nlohmann::ordered_json::parse(event_json));
    cv_.notify_all();
  }
  std::vector<nlohmann::ordered_json> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<nlohmann::ordered_json> named(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events()) {
      if (e["name"] == name) out.push_back(e);
    }
    return out;
  }
  // Waits (bounded) for the n-th event of that name; nothing when it never came.
  std::optional<nlohmann::ordered_json> wait_for(const std::string& name, size_t n = 1,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<nlohmann::ordered_json> found;
    cv_.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const auto& e : events_) {
        if (e["name"] == name && ++seen == n) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::ordered_json> events_;
};

using Settings = std::map<std::string, std::string>;

// A manager whose built-in settings come from a map and whose quit is counted.
struct TestManager {
  explicit TestManager(std::map<std::string, std::string> settings = {}) : settings_(std::move(settings)) {
    CmEnv e;
    e.builtin_setting = [this](std::string_view k) {
      auto it = settings_.find(std::string(k));
      return it == settings_.end() ? std::string() : it->second;
    };
    e.set_local_option = [this](const std::string& k, const std::string& v) { local_options_[k] = v; };
    e.home = [this] { return home_; };
    e.quit = [this] { ++quits_; };
    e.timers = &timers_;
    cm_.emplace(std::move(e));
    cm_->set_front_end(ui_);
  }
  ConnectionManager& operator*() { return *cm_; }
  ConnectionManager* operator->() { return &*cm_; }

  std::map<std::string, std::string> settings_;
  std::map<std::string, std::string> local_options_;
  std::string home_ = "/";
  std::atomic<int> quits_{0};
  kmr_common::ManualTimers timers_;
  std::shared_ptr<CollectingFrontEnd> ui_ = std::make_shared<CollectingFrontEnd>();
  std::optional<ConnectionManager> cm_;
};

// Runs an awaitable to completion on `io` (from the test thread).
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
                        [](std::exception_ptr e) {
                          if (e) std::rethrow_exception(e);
                        });
  io.restart();
  while (!out && io.run_one() > 0) {
  }
  return std::move(*out);
}
inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> a) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
}

// Everything queued so far.
inline std::vector<ipc::Data> drain(DataQueue& q) {
  std::vector<ipc::Data> out;
  while (q.try_receive([&](boost::system::error_code, ipc::Data d) { out.push_back(std::move(d)); })) {
  }
  return out;
}

// The peer message inside a RawMessage.
inline std::optional<kmr::Message> raw_message(const ipc::Data& d) {
  const auto* raw = std::get_if<ipc::data::RawMessage>(&d);
  if (!raw) return std::nullopt;
  auto m = kmr::Message::parse_from_bytes(raw->value);
  if (!m.ok()) return std::nullopt;
  return std::move(m).value();
}

inline ipc::data::Login login(int32_t id, std::string peer_id, bool authorized = false) {
  ipc::data::Login l;
  l.id = id;
  l.peer_id = std::move(peer_id);
  l.name = "peer-" + std::to_string(id);
  l.authorized = authorized;
  l.keyboard = true;
  return l;
}

}  // namespace marivolte::ui_cm_interface::test
