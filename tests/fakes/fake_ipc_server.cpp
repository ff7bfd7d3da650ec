#include "fake_ipc_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "kmr_common/transport/bytes_codec.hpp"

namespace marivolte::testing {

FakeIpcServer::FakeIpcServer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
  std::error_code ec;
  const auto dir = std::filesystem::path(path_).parent_path();
  std::filesystem::create_directories(dir, ec);
  chmod(dir.c_str(), 0700);
  unlink(path_.c_str());
  if (pipe(stop_pipe_) != 0) return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  listen_fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

FakeIpcServer::~FakeIpcServer() {
  if (stop_pipe_[1] >= 0) (void)!write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int f : stop_pipe_) {
    if (f >= 0) close(f);
  }
  unlink(path_.c_str());
}

std::vector<marivolte::ipc::Data> FakeIpcServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool FakeIpcServer::wait_for(size_t n, int polls) const {
  for (int i = 0; i < polls; ++i) {
    {
      std::lock_guard lock(mu_);
      if (received_.size() >= n) return true;
    }
    poll(nullptr, 0, 10);
  }
  return false;
}

void FakeIpcServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serve_one(c);
    close(c);
  }
}

void FakeIpcServer::serve_one(int fd) {
  kmr_common::BytesCodec codec;
  kmr_common::ReadBuffer buf;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A client that says nothing for 2 s is dropped so the loop never hangs.
    if (poll(fds, 2, 2000) <= 0 || fds[1].revents != 0) return;
    auto room = buf.prepare(4096);
    if (!room.ok()) return;
    ssize_t n = recv(fd, room->data(), room->size(), 0);
    if (n <= 0) return;
    buf.commit(static_cast<size_t>(n));
    for (;;) {
      auto frame = codec.decode(buf);
      if (!frame.ok()) return;
      if (!*frame) break;
      std::string_view text(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
      auto d = marivolte::ipc::deserialize_ipc_data(text);
      if (!d) continue;
      std::optional<marivolte::ipc::Data> reply = handler_ ? handler_(d.value()) : std::nullopt;
      {
        std::lock_guard lock(mu_);
        received_.push_back(d.value());
      }
      if (reply) {
        const std::string out = marivolte::ipc::serialize_ipc_data(*reply);
        std::vector<uint8_t> wire;
        if (!codec.encode(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()), wire).ok()) return;
        if (send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) return;
      }
    }
  }
}

}  // namespace marivolte::testing
