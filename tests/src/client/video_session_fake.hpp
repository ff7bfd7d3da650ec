// A session for the video tests: it records what the video code asks of it
// and lets a test wait for those calls (decoder threads make them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/video_router.hpp"

namespace marivolte::client::testing {

// Calls that tests wait for go through record(), which changes the lists under the lock and then
// wakes wait_for. The plain getters lock without waking anyone.
class FakeVideoSession final : public VideoRouterSession {
 public:
  void refresh_video(int display) override { record([&] { refreshes.push_back(display); }); }
  void send(kmr::Message msg) override { record([&] { sent.push_back(std::move(msg)); }); }
  std::string peer_id() override { return "123456789"; }
  // The callback runs with mu held and may change both flags in place. It must not call a method
  // here that locks mu, because std::mutex is not recursive and the thread would block on itself.
  void with_recording_flags(const std::function<void(bool&, bool&)>& f) override {
    std::lock_guard lk(mu);
    f(record_request, record_permission);
  }
  void with_unsupported_decodings(const std::function<void(std::vector<variz::CodecFormat>&)>& f) override {
    std::lock_guard lk(mu);
    f(unsupported);
  }
  kmr::Message supported_decodings_message() override {
    kmr::Misc misc;
    misc.set_option(kmr::OptionMessage{});
    kmr::Message m;
    m.set_misc(std::move(misc));
    return m;
  }
  SessionVideoUi& video_ui() override { return ui; }
  // A key that was not set reads as an empty string, so a test fills in only the options it is
  // about.
  std::string peer_option(std::string_view key) override {
    std::lock_guard lk(mu);
    auto it = options.find(std::string(key));
    return it == options.end() ? "" : it->second;
  }
  PeerVideoFacts peer_facts() override {
    std::lock_guard lk(mu);
    return facts;
  }
  void push_session_event(std::string_view name, std::vector<std::pair<std::string, std::string>> fields) override {
    record([&] { events.emplace_back(std::string(name), std::move(fields)); });
  }

  // Waits (bounded) until pred holds under the session's lock.
  bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The predicate runs with mu already held, so it reads the fields directly and must not lock
    // again. A false result means the limit passed with the predicate still false.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
  // For state a test keeps outside this class: change it under mu first, then call this, or a
  // waiter can miss the change.
  void notify() { cv.notify_all(); }

  // Public so that tests can read the lists below directly; while decoder threads run, they take
  // this lock first.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> refreshes;
  std::vector<kmr::Message> sent;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> events;
  bool record_request = false;
  bool record_permission = false;
  std::vector<variz::CodecFormat> unsupported;
  std::map<std::string, std::string> options;
  PeerVideoFacts facts{"1.5.5", "Linux", false, "", false};
  SessionVideoUi ui;

 private:
  template <class F>
  void record(F&& f) {
    {
      // The lock ends before the wake-up, so a woken waiter does not run straight into a mutex
      // still held here.
      std::lock_guard lk(mu);
      f();
    }
    cv.notify_all();
  }
};

}  // namespace marivolte::client::testing
