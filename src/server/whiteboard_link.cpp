#include "server/whiteboard_link.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "common/process.hpp"
#include "ipc/auth.hpp"
#include "ipc/block_on.hpp"
#include "ipc/connection.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"
#include "platform_base/console.hpp"
#include "server/child_reaper.hpp"

namespace marivolte::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
const kmr_common::log::Logger logger{"vuzadozedid::whiteboard::client"};

constexpr uint64_t kConnectTimeoutMs = 1000;
constexpr int kConnectAttempts = 20;
constexpr int kRootStartAttempts = 10;
constexpr auto kConnectPause = 300ms;

asio::awaitable<kmr_common::Status> send_one(ipc::IpcConnection& c, ipc::Data d) { co_return co_await c.send(d); }

class ChannelLink final : public whiteboard::Link {
 public:
  // As root: the console user's socket, and only when the listener is that
  // user running our executable (a socket planted by anyone else gets nothing).
  static kmr_common::Result<std::unique_ptr<whiteboard::Link>> connect(std::optional<uint32_t> console_uid) {
    auto link = std::unique_ptr<ChannelLink>(new ChannelLink);
    auto c = console_uid ? ipc::block_on(link->io_, ipc::connect_path(kmr_common::config::ConfigPaths::ipc_path_for_uid(
                                                                    *console_uid, "_whiteboard"),
                                                                kConnectTimeoutMs, "_whiteboard", *console_uid))
                         : ipc::block_on(link->io_, ipc::connect(kConnectTimeoutMs, "_whiteboard"));
    if (!c.ok()) return kmr_common::make_error(c.error());
    if (console_uid) {
      if (ipc::peer_uid(*c) != console_uid) return kmr_common::make_error("the whiteboard listener is not the console user's");
      KMR_TRY(ipc::ipc_auth::verify_ipc_peer(ipc::peer_pid(*c), "_whiteboard"));
    }
    link->conn_.emplace(std::move(c).value());
    return std::unique_ptr<whiteboard::Link>(std::move(link));
  }
  kmr_common::Status send(const ipc::Data& d) override { return ipc::block_on(io_, send_one(*conn_, d)); }

 private:
  ChannelLink() = default;
  asio::io_context io_;
  std::optional<ipc::IpcConnection> conn_;
};

class InputAdapter final : public input_service::Whiteboard {
 public:
  void handle_input(const std::string& key, const Cursor& c) override {
    auto x = ipc::FiniteFloat::make(static_cast<float>(c.x));
    auto y = ipc::FiniteFloat::make(static_cast<float>(c.y));
    if (!x.ok() || !y.ok()) return;
    process_whiteboard().handle_input(
        key, ipc::Newtype<"Cursor", ipc::Cursor>{
                 ipc::Cursor{*x, *y, c.argb, static_cast<int32_t>(c.btns), c.text}});
  }
};

}  // namespace

kmr_common::Result<std::unique_ptr<whiteboard::Link>> connect_console_whiteboard(uint32_t console_uid) {
  return ChannelLink::connect(console_uid);
}

kmr_common::Result<std::unique_ptr<whiteboard::Link>> open_whiteboard_link() {
  // The login window owns the console: wait for a user.
  while (platform::console_uid() == std::optional<uint32_t>(0)) std::this_thread::sleep_for(1s);
  const bool root = ::geteuid() == 0;
  const auto console = [root]() -> std::optional<uint32_t> { return root ? platform::console_uid() : std::nullopt; };
  if (root && !console()) return kmr_common::make_error("no console user for the whiteboard");
  if (auto l = ChannelLink::connect(console()); l.ok()) return l;
  if (root) {
    kmr_common::Result<pid_t> child = kmr_common::make_error("not started");
    for (int i = 0; i < kRootStartAttempts; ++i) {
      KMR_LOG_DEBUG(logger, "Start whiteboard");
      child = platform::run_as_console_user({"--whiteboard"});
      if (child.ok()) break;
      KMR_LOG_ERROR(logger, "Failed to run whiteboard: {}", child.error());
      std::this_thread::sleep_for(1s);
    }
    if (!child.ok()) return kmr_common::make_error(child.error());
    ChildList::global().push(*child);
  } else {
    KMR_LOG_DEBUG(logger, "Start whiteboard");
    KMR_TRY_ASSIGN(const pid_t child, common::run_me({"--whiteboard"}));
    ChildList::global().push(child);
  }
  for (int i = 0; i < kConnectAttempts; ++i) {
    std::this_thread::sleep_for(kConnectPause);
    if (auto l = ChannelLink::connect(console()); l.ok()) return l;
  }
  return kmr_common::make_error("none stream");
}

whiteboard::Client& process_whiteboard() {
  // Never destroyed: see the header.
  static auto* client = [] {
    whiteboard::Client::Env env;
    env.open = open_whiteboard_link;
    return new whiteboard::Client(std::move(env));
  }();
  return *client;
}

void whiteboard_show(int32_t conn_id, bool on) {
  const std::string key = std::to_string(conn_id) + "-cursor";
  if (on) {
    process_whiteboard().register_client(key);
  } else {
    process_whiteboard().unregister_client(key);
  }
}

input_service::Whiteboard& process_whiteboard_input() {
  static InputAdapter adapter;
  return adapter;
}

}  // namespace marivolte::server
