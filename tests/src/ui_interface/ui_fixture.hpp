// The IPC fixture's fresh home and application name, plus a background
// server child that runs the real main listener (ipc::start("")), and a
// bounded wait for conditions that other processes make true.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>

#include "ipc/client.hpp"
#include "ipc/server.hpp"
#include "tests/src/ipc/ipc_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace marivolte::ui_interface::test {

class UiFixture : public ipc::test::IpcFixture {
 protected:
  // A child serving the main socket; returns once it answers (or -1).
  pid_t spawn_main_server() {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto r = ipc::start("");
      std::_Exit(r.ok() ? 0 : 3);
    }
    children_.push_back(pid);
    const bool up = eventually([] { return ipc::get_config("id").ok(); }, std::chrono::seconds(10));
    return up ? pid : -1;
  }

  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds max = std::chrono::milliseconds(5000)) {
    return marivolte::testing::eventually(pred, max, std::chrono::milliseconds(5));
  }
};

}  // namespace marivolte::ui_interface::test
