// The peer's connection manager core for UI end-to-end runs against a
// `veltrano --server` in "click" approve mode: a child forked as uid 65534
// (the server's user, whose IPC folder holds the "_cm" socket) with the
// server's HOME. It writes one line when it listens and one with the asking
// client's "peer_id"; told "accept", it lets that client in and writes
// "accepted". It leaves once the test closes its command pipe (or, when it
// was not to wait, right after the client's line).
// Lifecycle: the constructor starts it, finish() (or the destructor) ends and
// joins it. Threading: the test's GUI thread.
// The core and test headers before Qt's, whose keyword macros they would meet.
#pragma once

#include "kmr_common/config/config.hpp"
#include "tests/src/ui_cm_interface/cm_support.hpp"
#include "tests/support/run_as_nobody.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/ui/gui_wait.hpp"

namespace veltrano::ui::testing {

class PeerManagerChild {
 public:
  // With `waitForTheTest` the child stays (and may accept) until finish().
  PeerManagerChild(std::string serverHome, bool waitForTheTest) {
    if (::pipe(report_) != 0 || ::pipe(command_) != 0) return;
    thread_ = std::thread([this, home = std::move(serverHome), waitForTheTest] {
      status_ = marivolte::testing::run_as_nobody([&] { return run(home, waitForTheTest); });
    });
  }
  ~PeerManagerChild() { finish(); }
  PeerManagerChild(const PeerManagerChild&) = delete;
  PeerManagerChild& operator=(const PeerManagerChild&) = delete;

  // One line of the child, or "" when none came within the GUI loop's wait.
  std::string readLine(int ms) {
    std::string line;
    bool got = false;
    guiUntil(
        [&] {
          pollfd p{report_[0], POLLIN, 0};
          while (!got && ::poll(&p, 1, 0) > 0) {
            char c = 0;
            if (::read(report_[0], &c, 1) != 1 || c == '\n') got = true;  // a line, or the child is gone
            else line += c;
          }
          return got;
        },
        ms);
    return got ? line : std::string();
  }
  void tell(const std::string& line) {
    if (command_[1] >= 0) (void)!::write(command_[1], (line + "\n").data(), line.size() + 1);
  }
  // Ends the child and answers its exit status (0: it did all it was asked).
  int finish() {
    closeFd(command_[1]);
    if (thread_.joinable()) thread_.join();
    closeFd(report_[0]);
    closeFd(report_[1]);
    closeFd(command_[0]);
    return status_;
  }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // A line of the test's, or "" at the end of the pipe.
  std::string command() {
    std::string line;
    char c = 0;
    while (::read(command_[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int run(const std::string& home, bool waitForTheTest) {
    ::close(command_[1]);  // the test's end: its close is the child's end
    ::close(report_[0]);
    ::setenv("HOME", home.c_str(), 1);
    kmr_common::config::testing::reset_process_state();
    const int out = report_[1];
    const auto say = [out](const std::string& s) { return ::write(out, (s + "\n").data(), s.size() + 1); };
    marivolte::ui_cm_interface::test::TestManager manager;
    marivolte::ui_cm_interface::CmIpcThread thread(*manager);
    if (!thread.wait_listening()) return 2;
    say("listening");
    auto added = manager.ui_->wait_for("add_connection", 1, std::chrono::seconds(90));
    if (!added) return 3;
    const auto client = nlohmann::ordered_json::parse((*added)["client"].get<std::string>(), nullptr, false);
    say(client.is_object() ? client.value("peer_id", std::string()) : std::string("?"));
    if (waitForTheTest) {
      if (command() == "accept" && client.is_object()) {
        (*manager).cm_login_res(client.value("id", 0), true);
        say("accepted");
      }
      while (!command().empty()) {
      }
    }
    thread.stop();
    return 0;
  }

  int report_[2] = {-1, -1}, command_[2] = {-1, -1};
  int status_ = -1;
  std::thread thread_;
};

}  // namespace veltrano::ui::testing
