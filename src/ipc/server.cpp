#include "ipc/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/auth.hpp"
#include "ipc/handler.hpp"
#include "ipc/ipc_fs.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/transport/close_on_exec.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"

namespace marivolte::ipc {

namespace asio = boost::asio;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Result;
using kmr_common::Status;

namespace {
static const kmr_common::log::Logger logger{"vuzadozedid::ipc"};
static const kmr_common::log::Logger fs_logger{"vuzadozedid::ipc::ipc_fs"};
}  // namespace

asio::awaitable<bool> probe_listener(std::string postfix) {
  auto c = co_await connect(1000, postfix);
  if (!c.ok()) co_return false;
  if (postfix != "_service") co_return true;
  const Data msg1_{data::SyncConfig{}};
  if (!(co_await c->send(msg1_)).ok()) co_return false;
  auto answer = co_await c->next_timeout(1000);
  if (!answer.ok() || !*answer) co_return false;
  if (auto* s = std::get_if<data::SyncConfig>(&**answer)) co_return s->value.has_value();
  co_return std::holds_alternative<data::SecurityConfigError>(**answer);
}

namespace ipc_fs {

asio::awaitable<Status> clear_stale_socket(const PinnedDir& dir, std::string socket_path, std::string postfix) {
  const std::string name = std::filesystem::path(socket_path).filename().string();
  if (auto pid = read_pid_file_at(dir.fd(), name + ".pid")) {
    auto other = unix_credentials::process_info(static_cast<int32_t>(*pid));
    auto self = unix_credentials::process_info(static_cast<int32_t>(::getpid()));
    if (other && self && other->name == self->name && co_await probe_listener(postfix)) co_return ok_status();
  }
  if (co_await probe_listener(postfix)) co_return ok_status();
  if (auto r = remove_entry_at(dir.fd(), dir.path(), name); !r.ok())
    KMR_LOG_DEBUG(fs_logger, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}", postfix,
                  r.error());
  if (dir.repaired()) KMR_CO_TRY(scrub_parent_dir(dir, postfix));
  co_return ok_status();
}

}  // namespace ipc_fs

asio::awaitable<Result<Listener>> new_listener(std::string postfix) {
  const std::string path = kmr_common::config::ConfigPaths::ipc_path(postfix);
  const std::string name = std::filesystem::path(path).filename().string();
  // Every step after the folder check goes through the folder's descriptor:
  // another user who swaps /tmp entries meanwhile never gets us to bind, chmod
  // or write anywhere else.
  KMR_CO_TRY_ASSIGN(ipc_fs::PinnedDir dir, ipc_fs::ensure_parent_dir(path, postfix));
  // Held until the socket listens: a start meanwhile gives way.
  auto starting = ipc_fs::lock_start(dir, name);
  if (!starting.ok()) {
    KMR_LOG_ERROR(logger, "Failed to start ipc{} server at path {}: {}", postfix, path, starting.error());
    co_return make_error(starting.error());
  }
  KMR_CO_TRY(co_await ipc_fs::clear_stale_socket(dir, path, postfix));
  KMR_CO_TRY(dir.still_at_path());
  auto ex = co_await asio::this_coro::executor;
  Listener listener(ex);
  boost::system::error_code ec;
  listener.open(asio::local::stream_protocol(), ec);
  if (!ec) kmr_common::close_on_exec(listener.native_handle());
  if (!ec) listener.bind(asio::local::stream_protocol::endpoint(dir.entry_path(name)), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    KMR_LOG_ERROR(logger, "Failed to start ipc{} server at path {}: {}", postfix, path, ec.message());
    co_return make_error(ec.message());
  }
  if (postfix == "_service")
    KMR_LOG_INFO(logger, "Started protected ipc service server: postfix={}", postfix);
  else
    KMR_LOG_INFO(logger, "Started ipc{} server at path: {}", postfix, path);
  if (auto m = ipc_fs::chmod_entry(dir, name, is_service_scoped(postfix) ? 0666 : 0600); !m.ok()) {
    KMR_LOG_ERROR(logger, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path, m.error());
    (void)ipc_fs::remove_entry_at(dir.fd(), dir.path(), name);
    co_return make_error(m.error());
  }
  const std::string pid_path = path + ".pid";
  if (auto w = ipc_fs::write_pid_file_at(dir.fd(), name + ".pid", pid_path); !w.ok())
    KMR_LOG_WARN(fs_logger, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_path,
                 w.error());
  // A rename the owner started before we took the folder over can still land
  // after the first check; a listener nobody can reach is a failure.
  if (auto moved = dir.still_at_path(); !moved.ok()) {
    KMR_LOG_ERROR(logger, "Failed to start ipc{} server at path {}: {}", postfix, path, moved.error());
    co_return make_error(moved.error());
  }
  co_return std::move(listener);
}

bool admit_connection(const IpcConnection& c, std::string_view postfix) {
  if (is_service_scoped(postfix)) return ipc_auth::authorize_service_scoped_peer(c, postfix);
  // Every user channel carries something worth guarding ("_cm" holds
  // authorisations and file-system work), so each checks its peer.
  return ipc_auth::authorize_user_channel_peer(c, postfix);
}

asio::awaitable<void> serve_connection(IpcConnection c, std::string postfix, RequestHandler handler) {
  while (true) {
    auto r = co_await c.next();
    if (!r.ok()) {
      KMR_LOG_TRACE(logger, "ipc '{}' connection closed: {}", postfix, r.error());
      co_return;
    }
    if (!*r) {
      if (postfix == "_service") co_return;
      continue;
    }
    Data d = std::move(**r);
    if (postfix == "_service") {
      if (!std::holds_alternative<data::SyncConfig>(d)) {
        const auto uid = peer_uid(c);
        KMR_LOG_WARN(logger,
                     "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind={}, peer_uid={}",
                     postfix, d.index(),
                     ipc_auth::optional_text(uid ? std::optional<int64_t>(*uid) : std::nullopt));
        co_return;
      }
      auto v = co_await verify_sync_client(c);
      if (!v.ok()) {
        ipc_auth::reject_service_sync_client(v.error());
        co_return;
      }
    }
    co_await handler(std::move(d), c);
  }
}

asio::awaitable<bool> AcceptBackoff::after_error(boost::system::error_code ec, const Listener& listener,
                                                 std::string_view error_prefix, kmr_common::Timers& timers) {
  // A peer that holds connections can run us out of descriptors; retrying at
  // once would spin and log at full speed.
  constexpr uint64_t kFirstBackoffMs = 10;
  constexpr uint64_t kMaxBackoffMs = 1000;
  static kmr_common::config::LogThrottle accept_gate{std::chrono::seconds(5)};
  if (ec == asio::error::operation_aborted || !listener.is_open()) co_return false;
  if (auto line = accept_gate.line(std::string(error_prefix) + ec.message())) KMR_LOG_ERROR(logger, "{}", *line);
  if (ec.value() == EMFILE || ec.value() == ENFILE) {
    backoff_ms_ = backoff_ms_ == 0 ? kFirstBackoffMs : std::min(backoff_ms_ * 2, kMaxBackoffMs);
    co_await timers.wait(backoff_ms_);
  }
  co_return true;
}

asio::awaitable<void> accept_connections(Listener& listener, std::string postfix, ConnectionHandler handler,
                                         std::string error_prefix, kmr_common::Timers& timers) {
  auto ex = co_await asio::this_coro::executor;
  AcceptBackoff backoff;
  while (true) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!co_await backoff.after_error(ec, listener, error_prefix, timers)) co_return;
      continue;
    }
    backoff.reset();
    kmr_common::close_on_exec(socket.native_handle());
    IpcConnection c = IpcConnection::from_socket(std::move(socket), postfix);
    if (!admit_connection(c, postfix)) continue;  // dropping c closes it unanswered
    asio::co_spawn(ex, handler(std::move(c)), asio::detached);
  }
}

asio::awaitable<void> accept_loop(Listener listener, std::string postfix, RequestHandler handler,
                                  kmr_common::Timers& timers) {
  ConnectionHandler serve = [postfix, handler](IpcConnection c) {
    return serve_connection(std::move(c), postfix, handler);
  };
  co_await accept_connections(listener, postfix, std::move(serve), "Couldn't get client: ", timers);
}

Status start(const std::string& postfix) {
  asio::io_context ctx;
  Status failed = ok_status();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto l = co_await new_listener(postfix);
        if (!l.ok()) {
          failed = kmr_common::Error{l.error()};
          co_return;
        }
        co_await accept_loop(std::move(*l), postfix, [](Data d, IpcConnection& c) -> asio::awaitable<void> {
          co_await handle_main_request(std::move(d), c);
        });
      },
      asio::detached);
  ctx.run();
  return failed;
}

}  // namespace marivolte::ipc
