#include "ipc/connection.hpp"

#include <sodium.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "ipc/auth.hpp"
#include "ipc/ipc_fs.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/timers.hpp"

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

std::optional<Data> decode_frame(const Bytes& frame) {
  auto d = deserialize_ipc_data(frame.view());
  if (!d.ok()) return std::nullopt;
  return std::move(d).value();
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
  auto fs = kmr_common::FramedStream::from_stream(std::make_unique<LocalByteStream>(std::move(s)),
                                                  kmr_common::SocketAddr{});
  IpcConnection c(std::move(fs), fd);
  c.set_frame_cap(ipc::frame_cap(postfix));
  return c;
}

asio::awaitable<Status> IpcConnection::send(const Data& d) {
  KMR_CO_TRY_ASSIGN(std::string text, try_serialize_ipc_data(d));
  auto st = co_await stream_.send_bytes(Bytes::from_string(text));
  if (carries_secret(d) && !text.empty()) sodium_memzero(text.data(), text.size());
  co_return st;
}

asio::awaitable<Result<std::optional<Data>>> IpcConnection::next() {
  KMR_CO_TRY_ASSIGN(std::optional<Bytes> frame, co_await stream_.next());
  if (!frame) co_return make_error(std::string(kResetByPeer));
  co_return decode_frame(*frame);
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

}  // namespace

asio::awaitable<Result<IpcConnection>> connect_path(std::string path, uint64_t timeout_ms, std::string_view postfix) {
  KMR_CO_TRY_ASSIGN(local_socket s,
                    co_await kmr_common::timeout(kmr_common::steady_timers(), timeout_ms, connect_socket(path)));
  co_return IpcConnection::from_socket(std::move(s), postfix);
}

asio::awaitable<Result<IpcConnection>> connect_service(uint64_t timeout_ms) {
  KMR_CO_TRY_ASSIGN(IpcConnection c,
                    co_await connect_path(kmr_common::config::ConfigPaths::ipc_path("_service"), timeout_ms,
                                          "_service"));
  auto uid = peer_uid(c);
  if (!uid || *uid != 0) co_return make_error("Unix IPC service peer is not root");
  co_return std::move(c);
}

asio::awaitable<Result<IpcConnection>> connect(uint64_t timeout_ms, std::string postfix) {
  using kmr_common::config::ConfigPaths;
  if (postfix == "_service") co_return co_await connect_service(timeout_ms);
  if (::geteuid() == 0 && use_user_main_ipc() && postfix.empty()) {
    KMR_CO_TRY_ASSIGN(uint32_t uid, find_server_process_uid());
    KMR_CO_TRY_ASSIGN(IpcConnection c, co_await connect_path(ConfigPaths::ipc_path_for_uid(uid, ""), timeout_ms));
    KMR_CO_TRY(verify_main_ipc_server(c, uid));
    co_return std::move(c);
  }
  co_return co_await connect_path(ConfigPaths::ipc_path(postfix), timeout_ms, postfix);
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
