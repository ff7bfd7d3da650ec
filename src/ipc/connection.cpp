#include "ipc/connection.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "ipc/auth.hpp"
#include "ipc/ipc_fs.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmr_common/transport/close_on_exec.hpp"

namespace marivolte::ipc {

namespace asio = boost::asio;
using boost::system::error_code;
using kmr_common::Bytes;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Result;
using kmr_common::Status;
using local_socket = asio::local::stream_protocol::socket;

namespace {

thread_local bool g_use_user_main_ipc = false;

class LocalByteStream final : public kmr_common::ByteStream {
 public:
  explicit LocalByteStream(local_socket s) : socket_(std::move(s)) {}
  asio::awaitable<std::tuple<error_code, size_t>> read_some(std::span<uint8_t> into) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    co_return std::make_tuple(ec, n);
  }
  asio::awaitable<error_code> write_all(std::span<const uint8_t> a, std::span<const uint8_t> b) override {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    auto [ec, n] = co_await asio::async_write(socket_, bufs, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

 private:
  local_socket socket_;
};

// The block that travels in the frame after the message, if the message has one.
Bytes* block_of(Data& d) {
  if (auto* b = std::get_if<data::FileBlockFromCM>(&d)) return &b->data;
  if (auto* f = std::get_if<data::FS>(&d)) {
    if (auto* w = std::get_if<fs::WriteBlock>(&f->value)) return &w->data;
  }
  return nullptr;
}

}  // namespace

size_t frame_cap(std::string_view postfix) {
  // Configuration sync is a few KiB; 1 MiB leaves room for many trusted devices.
  if (is_service_scoped(postfix)) return size_t{1} << 20;
  // File blocks and directory listings of the connection manager.
  if (postfix == "_cm") return size_t{64} << 20;
  return size_t{16} << 20;
}

bool use_user_main_ipc() { return g_use_user_main_ipc; }
void set_use_user_main_ipc(bool v) { g_use_user_main_ipc = v; }

IpcConnection IpcConnection::from_socket(local_socket s, std::string_view postfix) {
  const int fd = s.native_handle();
  kmr_common::close_on_exec(fd);
  auto fs = kmr_common::FramedStream::from_stream(std::make_unique<LocalByteStream>(std::move(s)),
                                                  kmr_common::SocketAddr{});
  IpcConnection c(std::move(fs), fd, postfix == "_cm");
  c.set_frame_cap(ipc::frame_cap(postfix));
  return c;
}

asio::awaitable<Status> IpcConnection::send_text(const Data& d) {
  KMR_CO_TRY_ASSIGN(std::string text, try_serialize_ipc_data(d));
  auto st = co_await stream_.send_bytes(Bytes::from_string(text));
  if (carries_secret(d) && !text.empty()) sodium_memzero(text.data(), text.size());
  co_return st;
}

asio::awaitable<Status> IpcConnection::send(const Data& d) {
  Data head = d;
  Bytes* block = block_of(head);
  if (!block) co_return co_await send_text(d);
  // The JSON goes without the bytes ("data":[] for a WriteBlock), the bytes in the next frame.
  Bytes bytes = std::move(*block);
  *block = Bytes();
  KMR_CO_TRY(co_await send_text(head));
  co_return co_await send_raw(std::move(bytes));
}

asio::awaitable<Result<std::optional<Data>>> IpcConnection::next() {
  if (!pending_head_) {
    KMR_CO_TRY_ASSIGN(std::optional<Bytes> frame, co_await stream_.next());
    if (!frame) co_return make_error(std::string(kResetByPeer));
    auto decoded = deserialize_ipc_data(frame->view());
    if (!decoded.ok()) {
      // Had a block's head been dropped, its bytes would be read as the next command.
      if (close_on_undecodable_)
        co_return make_error("undecodable frame on the link: " + decoded.error().message());
      co_return std::optional<Data>();
    }
    Data d = std::move(decoded).value();
    if (!block_of(d)) co_return std::optional<Data>(std::move(d));
    // Kept across a time-out until its block has come.
    pending_head_ = std::move(d);
  }
  // Whatever the JSON held, the bytes are those of the next frame.
  KMR_CO_TRY_ASSIGN(Bytes block, co_await next_raw());
  Data d = std::move(*pending_head_);
  pending_head_.reset();
  *block_of(d) = std::move(block);
  co_return std::optional<Data>(std::move(d));
}

asio::awaitable<Result<std::optional<Data>>> IpcConnection::next_timeout(uint64_t ms) {
  co_return co_await kmr_common::timeout(kmr_common::steady_timers(), ms, next());
}

asio::awaitable<Status> IpcConnection::send_raw(Bytes bytes) { co_return co_await stream_.send_bytes(std::move(bytes)); }

asio::awaitable<Result<Bytes>> IpcConnection::next_raw() {
  auto r = co_await stream_.next();
  if (!r.ok() || !r.value()) co_return make_error(std::string(kResetByPeer));
  co_return std::move(*r.value());
}

std::optional<uint32_t> peer_uid(const IpcConnection& c) { return c.peer().uid; }
std::optional<int32_t> peer_pid(const IpcConnection& c) { return c.peer().pid; }

namespace {

asio::awaitable<Result<local_socket>> connect_socket(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  local_socket s(ex);
  auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(path),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return std::move(s);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The socket at `path` as a descriptor, taken without following a link in
// its folder or at its name, once it is a socket of `owner` (of the folder's
// owner without one): a link planted at a socket's name leads nowhere else.
Result<int> open_socket(const std::string& path, std::optional<uint32_t> owner) {
  const std::filesystem::path p(path);
  const int dir = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return make_error(std::strerror(errno));
  FdCloser dir_closer{dir};
  struct stat folder {}, st {};
  if (::fstat(dir, &folder) != 0) return make_error(std::strerror(errno));
  const int fd = ::openat(dir, p.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  FdCloser closer{fd};
  if (::fstat(fd, &st) != 0) return make_error(std::strerror(errno));
  if (!S_ISSOCK(st.st_mode)) return make_error(path + " is not a socket" + (S_ISLNK(st.st_mode) ? " but a link" : ""));
  const uint32_t want = owner.value_or(folder.st_uid);
  if (st.st_uid != want)
    return make_error(path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(want));
  return std::exchange(closer.fd, -1);
}

}  // namespace

asio::awaitable<Result<IpcConnection>> connect_path(std::string path, uint64_t timeout_ms, std::string_view postfix,
                                                    std::optional<uint32_t> owner) {
  KMR_CO_TRY_ASSIGN(int fd, open_socket(path, owner));
  FdCloser closer{fd};
  // The checked inode itself, reached through its descriptor.
  KMR_CO_TRY_ASSIGN(local_socket s, co_await kmr_common::timeout(kmr_common::steady_timers(), timeout_ms,
                                                                 connect_socket("/proc/self/fd/" + std::to_string(fd))));
  co_return IpcConnection::from_socket(std::move(s), postfix);
}

namespace {

// A user channel carries passwords, links and settings: the listener must be
// this user or root, in a folder that no other user can have planted or can
// change. The folder is pinned by descriptor, so what was checked is what is
// connected to.
asio::awaitable<Result<IpcConnection>> connect_user_channel(std::string path, uint64_t timeout_ms,
                                                            std::string postfix) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const std::string name = std::filesystem::path(path).filename().string();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) co_return make_error(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const uid_t euid = ::geteuid();
  struct stat st {};
  if (::fstat(fd, &st) != 0) co_return make_error(std::strerror(errno));
  if ((st.st_uid != euid && st.st_uid != 0) || (st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    co_return make_error("unsafe ipc" + postfix + " listener folder: expected owner uid " + std::to_string(euid) +
                         " or 0 with mode 0700, got owner " + std::to_string(st.st_uid) + " with mode " + mode +
                         ": " + dir);
  }
  const std::string pinned = "/proc/self/fd/" + std::to_string(fd) + "/" + name;
  KMR_CO_TRY_ASSIGN(local_socket s,
                    co_await kmr_common::timeout(kmr_common::steady_timers(), timeout_ms, connect_socket(pinned)));
  IpcConnection c = IpcConnection::from_socket(std::move(s), postfix);
  const auto listener = peer_uid(c);
  if (!listener || (*listener != euid && *listener != 0))
    co_return make_error("unexpected ipc" + postfix + " listener uid: expected " + std::to_string(euid) +
                         " or 0, got " + ipc_auth::optional_text(listener ? std::optional<int64_t>(*listener)
                                                                           : std::nullopt) +
                         ": " + path);
  co_return std::move(c);
}

}  // namespace

asio::awaitable<Result<IpcConnection>> connect_service(uint64_t timeout_ms) {
  KMR_CO_TRY_ASSIGN(IpcConnection c,
                    co_await connect_path(kmr_common::config::ConfigPaths::ipc_path("_service"), timeout_ms,
                                          "_service", 0));
  auto uid = peer_uid(c);
  if (!uid || *uid != 0) co_return make_error("Unix IPC service peer is not root");
  co_return std::move(c);
}

asio::awaitable<Result<IpcConnection>> connect(uint64_t timeout_ms, std::string postfix) {
  using kmr_common::config::ConfigPaths;
  if (postfix == "_service") co_return co_await connect_service(timeout_ms);
  if (::geteuid() == 0 && use_user_main_ipc() && postfix.empty()) {
    KMR_CO_TRY_ASSIGN(uint32_t uid, find_server_process_uid());
    KMR_CO_TRY_ASSIGN(IpcConnection c, co_await connect_path(ConfigPaths::ipc_path_for_uid(uid, ""), timeout_ms, "", uid));
    KMR_CO_TRY(verify_main_ipc_server(c, uid));
    co_return std::move(c);
  }
  if (is_service_scoped(postfix)) co_return co_await connect_path(ConfigPaths::ipc_path(postfix), timeout_ms, postfix, 0);
  co_return co_await connect_user_channel(ConfigPaths::ipc_path(postfix), timeout_ms, postfix);
}

asio::awaitable<Status> check_main_ipc_status(IpcConnection& c, const Data& data, uint64_t timeout_ms) {
  const Data msg1_{data::OnlineStatus{}};
  KMR_CO_TRY(co_await c.send(msg1_));
  KMR_CO_TRY_ASSIGN(std::optional<Data> answer, co_await c.next_timeout(timeout_ms));
  if (answer) {
    if (auto* s = std::get_if<data::OnlineStatus>(&*answer); s && s->value) co_return co_await c.send(data);
  }
  co_return make_error("Unexpected status response from main IPC listener");
}

}  // namespace marivolte::ipc
