// A small IPC server for tests: listens on a Unix socket, reads one Data
// frame per connection and answers with what the handler returns. It stands
// in for the background server's main IPC socket until the IPC channels exist.
//
// The accept thread is owned by the server; the destructor stops and joins it.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "ipc/data.hpp"

namespace fakes {

class TestIpcServer {
 public:
  using Handler = std::function<std::optional<marivolte::ipc::Data>(const marivolte::ipc::Data&)>;
  TestIpcServer(std::string path, Handler handler);
  ~TestIpcServer();
  TestIpcServer(const TestIpcServer&) = delete;
  TestIpcServer& operator=(const TestIpcServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  int frames() const { return frames_.load(); }
  const std::string& path() const { return path_; }

 private:
  void run();
  std::string path_;
  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

}  // namespace fakes
