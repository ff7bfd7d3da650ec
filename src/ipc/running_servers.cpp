#include "ipc/running_servers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"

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

std::optional<uint32_t> uid_of_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return uid;
}

}  // namespace

std::vector<uint32_t> server_folder_uids(const std::filesystem::path& tmp) {
  std::vector<uint32_t> uids;
  Fd dir{::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return uids;
  DIR* d = ::fdopendir(::dup(dir.fd));
  if (d == nullptr) return uids;
  const std::string prefix = kmr_common::config::APP_NAME().get() + "-";
  while (const dirent* e = ::readdir(d)) {
    const auto uid = uid_of_name(e->d_name, prefix);
    struct stat st {};
    if (!uid || ::fstatat(dir.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) && st.st_uid == *uid) uids.push_back(*uid);
  }
  ::closedir(d);
  std::sort(uids.begin(), uids.end());
  return uids;
}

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
  const std::string pinned = "/proc/self/fd/" + std::to_string(dir.fd) + "/" + path.filename().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (pinned.size() >= sizeof addr.sun_path) co_return make_error("socket path too long: " + pinned);
  std::memcpy(addr.sun_path, pinned.c_str(), pinned.size() + 1);
  Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) co_return make_error(std::strerror(errno));
  // A local connect completes at once or fails at once (a full backlog is EAGAIN).
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) co_return std::optional<IpcConnection>();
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
