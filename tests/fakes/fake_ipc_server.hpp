// A small IPC server for tests: listens on a Unix socket, reads Data frames
// and answers each with what the handler returns (nothing: no answer).
// It plays the background server's main socket or a main window's URL-link
// socket. One owned thread serves connections one at a time; the destructor
// stops and joins it and removes the socket.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/data.hpp"

namespace marivolte::testing {

class FakeIpcServer {
 public:
  using Handler = std::function<std::optional<marivolte::ipc::Data>(const marivolte::ipc::Data&)>;
  // Creates the socket's folder (0700) when missing and starts listening.
  FakeIpcServer(std::string path, Handler handler);
  ~FakeIpcServer();
  FakeIpcServer(const FakeIpcServer&) = delete;
  FakeIpcServer& operator=(const FakeIpcServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  // Every message received so far.
  std::vector<marivolte::ipc::Data> received() const;
  // Waits (bounded by the given number of 10 ms polls) until n messages arrived.
  bool wait_for(size_t n, int polls = 500) const;

 private:
  void serve();
  void serve_one(int fd);
  std::string path_;
  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<marivolte::ipc::Data> received_;
  std::thread thread_;
};

}  // namespace marivolte::testing
