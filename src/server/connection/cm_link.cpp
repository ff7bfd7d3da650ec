#include "server/connection/cm_link.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/process.hpp"
#include "kmr_common/log/log.hpp"
#include "platform_base/console.hpp"
#include "server/connection/hand_off.hpp"
#include "server/connection/workers.hpp"

namespace marivolte::server::connection {
namespace {

namespace asio = boost::asio;
using kmr_common::Result;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

// False when the awaiting operation was cancelled during the pause.
asio::awaitable<bool> pause(kmr_common::Timers& timers, uint64_t ms) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await timers.wait(ms);
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<Result<ipc::IpcConnection>> open_link(CmLinkEnv& env, kmr_common::Timers& timers) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (env.console_is_root()) {
    if (env.status) env.status->set(std::string(kCmWaitingForConsole));
    if (!co_await pause(timers, kCmConsoleWaitMs)) co_return kmr_common::make_error("cancelled");
  }
  if (env.status) env.status->set(std::nullopt);
  auto c = co_await env.connect();
  if (c.ok()) co_return c;
  std::optional<pid_t> started;
  if (env.running_as_root()) {
    kmr_common::Status last = kmr_common::ok_status();
    bool ran = false;
    for (int i = 0; i < kCmRootStartAttempts && !ran; ++i) {
      KMR_LOG_DEBUG(logger, "Start cm");
      auto child = env.start();
      if (child.ok()) {
        if (*child && env.children) {
          env.children->push(**child);
          started = *child;
        }
        ran = true;
        break;
      }
      KMR_LOG_ERROR(logger, "Failed to run cm: {}", child.error());
      last = kmr_common::make_error(child.error());
      if (!co_await pause(timers, 1000)) co_return kmr_common::make_error("cancelled");
    }
    if (!ran) co_return kmr_common::make_error(last.error());
  } else {
    KMR_LOG_DEBUG(logger, "Start cm");
    auto child = env.start();
    if (!child.ok()) co_return kmr_common::make_error(child.error());
    if (*child && env.children) {
      env.children->push(**child);
      started = *child;
    }
  }
  for (int i = 0; i < kCmConnectAttempts; ++i) {
    if (!co_await pause(timers, kCmConnectPauseMs)) co_return kmr_common::make_error("cancelled");
    auto again = co_await env.connect();
    if (again.ok()) co_return again;
    // A manager that already ended (it could not start) will never listen.
    if (started && !env.children->contains(*started)) break;
  }
  co_return kmr_common::make_error(std::string(kCmConnectFailed));
}

asio::awaitable<void> keep_ipc(ipc::IpcConnection& c, std::optional<Result<std::optional<ipc::Data>>>& out) {
  out.emplace(co_await c.next());
}

asio::awaitable<void> keep_item(DataQueue& ch, std::optional<ipc::Data>& out, bool& ended) {
  auto [ec, v] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    if (v) {
      out.emplace(std::move(*v));
    } else {
      ended = true;
    }
  } else if (ec == asio::experimental::error::channel_closed) {
    ended = true;
  }
}

// Why a relay ended; `manager_gone`: the manager closed its socket or a write
// to it failed while the connection goes on.
struct RelayEnd {
  std::string reason;
  bool manager_gone = false;
};

// `login`: the last announcement of the connection taken for the manager.
asio::awaitable<RelayEnd> relay(ipc::IpcConnection& c, DataQueue& to_cm, DataQueue& from_cm,
                                const InputTimes& times, std::optional<ipc::Data>& login) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    std::optional<Result<std::optional<ipc::Data>>> in;
    std::optional<ipc::Data> out;
    bool ended = false;
    auto won = co_await (keep_ipc(c, in) || keep_item(to_cm, out, ended));
    if (out && std::holds_alternative<ipc::data::Login>(*out)) login = *out;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      // The connection is ending: what it queued before its end mark still
      // goes out, the manager is not read any more.
      co_await asio::this_coro::reset_cancellation_state();
      for (;;) {
        if (out) {
          auto sent = co_await c.send(*out);
          if (!sent.ok()) co_return RelayEnd{sent.error()};
          out.reset();
        }
        if (ended) co_return RelayEnd{std::string(kCmLinkExpected)};
        co_await keep_item(to_cm, out, ended);
      }
    }
    // A read cut short by the other branch is no error of the socket.
    if (in && !in->ok() && won.index() != 0) in.reset();
    if (in) {
      if (!in->ok()) co_return RelayEnd{in->error(), true};
      if (auto& d = **in) {
        if (std::holds_alternative<ipc::data::ClickTime>(*d)) {
          const ipc::Data click{ipc::data::ClickTime{times.click()}};
          auto sent = co_await c.send(click);
          if (!sent.ok()) co_return RelayEnd{sent.error(), true};
        } else if (!from_cm.try_send(boost::system::error_code{}, std::optional<ipc::Data>(std::move(*d)))) {
          co_return RelayEnd{"the connection's queue is closed"};
        }
      }
    }
    if (out) {
      auto sent = co_await c.send(*out);
      if (!sent.ok()) co_return RelayEnd{sent.error(), true};
    }
    if (ended) co_return RelayEnd{std::string(kCmLinkExpected)};
  }
}

}  // namespace

std::shared_ptr<DataQueue> make_data_queue(const asio::any_io_executor& ex) {
  return std::make_shared<DataQueue>(ex, std::numeric_limits<size_t>::max());
}

CmLinkEnv process_cm_link_env() {
  CmLinkEnv e;
  e.connect = [] { return ipc::connect(kCmConnectTimeoutMs, "_cm"); };
  e.running_as_root = [] { return common::is_root(); };
  e.start = []() -> Result<std::optional<pid_t>> {
    if (common::is_root()) {
      KMR_TRY_ASSIGN(pid_t pid, platform::run_as_console_user({"--cm"}));
      return std::optional<pid_t>(pid);
    }
    auto pid = common::run_me({"--cm"});
    if (!pid.ok()) return kmr_common::make_error(pid.error());
    return std::optional<pid_t>(*pid);
  };
  e.console_is_root = [] { return platform::console_is_root(); };
  e.children = &server::ChildList::global();
  return e;
}

asio::awaitable<std::string> run_cm_link(CmLinkEnv env, std::shared_ptr<DataQueue> to_cm,
                                         std::shared_ptr<DataQueue> from_cm, kmr_common::Timers& timers) {
  // Our own end comes as the end mark or as a cancellation we look at; an
  // operation started after the cancellation must still run.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::string reason;
  bool linked = false, open = false;
  auto ex = co_await asio::this_coro::executor;
  auto outgoing = make_hand_off<DataQueue>(ex);
  std::optional<ipc::Data> login;
  for (int relinks = 0;; ++relinks) {
    auto c = co_await open_link(env, timers);
    open = c.ok();
    if (!open) {
      reason = c.error();
      break;
    }
    if (!linked) asio::co_spawn(ex, pump(to_cm, outgoing), asio::detached);
    linked = true;
    if (env.status) env.status->set_linked();
    RelayEnd end;
    // A manager that replaces one that went away shows the connection again.
    if (auto sent = login ? co_await c->send(*login) : kmr_common::ok_status(); !sent.ok()) {
      end = RelayEnd{sent.error(), true};
    } else {
      end = co_await relay(*c, *outgoing, *from_cm, env.times ? *env.times : InputTimes::global(), login);
    }
    reason = std::move(end.reason);
    // The manager went while the session goes on: one quitting as this
    // connection reached it, or one that crashed. A session is not left
    // running without a window that shows it: another is reached or started.
    if (!end.manager_gone || relinks == kCmRelinks) break;
    KMR_LOG_WARN(logger, "the connection manager went away ({}); linking again", reason);
  }
  end_hand_off(*outgoing);
  if (env.status) {
    env.status->set(open ? "The connection manager exited: " + reason
                         : reason == kCmConnectFailed ? reason : "No connection manager: " + reason);
  }
  (void)from_cm->try_send(boost::system::error_code{}, std::optional<ipc::Data>());
  KMR_LOG_WARN(logger, "ipc to connection manager exit: {}", reason);
  co_return reason;
}

}  // namespace marivolte::server::connection
