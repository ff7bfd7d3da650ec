#include "ipc/running_servers.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "kmr_common/config/paths.hpp"

namespace marivolte::ipc {

namespace asio = boost::asio;
using kmr_common::make_error;
using kmr_common::Result;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

asio::awaitable<Result<std::optional<IpcConnection>>> connect_running_server(uint32_t uid) {
  const std::filesystem::path path = kmr_common::config::ConfigPaths::ipc_path_for_uid(uid, "");
  // Pinned by descriptor: the folder checked is the folder connected in.
  Fd dir{::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) co_return std::optional<IpcConnection>();
    co_return make_error(std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) co_return make_error(std::strerror(errno));
  if (st.st_uid != uid) co_return std::optional<IpcConnection>();
  // The socket itself, never what a link at its name points to (another
  // user's busy server, a socket that never answers).
  Fd entry{::openat(dir.fd, path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (entry.fd < 0) {
    if (errno == ENOENT) co_return std::optional<IpcConnection>();
    co_return make_error(std::strerror(errno));
  }
  if (::fstat(entry.fd, &st) != 0) co_return make_error(std::strerror(errno));
  if (!S_ISSOCK(st.st_mode)) co_return std::optional<IpcConnection>();
  const std::string pinned = "/proc/self/fd/" + std::to_string(entry.fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (pinned.size() >= sizeof addr.sun_path) co_return make_error("socket path too long: " + pinned);
  std::memcpy(addr.sun_path, pinned.c_str(), pinned.size() + 1);
  Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) co_return make_error(std::strerror(errno));
  // A local connect completes at once or fails at once (a full backlog is EAGAIN).
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Nobody accepting, or a backlog nobody takes from (a stopped process).
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) co_return std::optional<IpcConnection>();
    co_return make_error(std::strerror(errno));
  }
  asio::local::stream_protocol::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.assign(asio::local::stream_protocol(), sock.fd, ec);
  if (ec) co_return make_error(ec.message());
  sock.fd = -1;
  co_return std::optional<IpcConnection>(IpcConnection::from_socket(std::move(s), ""));
}

}  // namespace marivolte::ipc
