#include "client/online_query.hpp"

#include "protocol/rendezvous_rules.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/server_addr.hpp"
#include "common/thread_entries.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/port_number.hpp"
#include "rendezvous_link/secure_link.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using kmr_common::make_error;
const kmr_common::log::Logger logger{"vuzadozedid::client"};

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::string default_rendezvous_server() {
  auto choice = common::get_rendezvous_server(static_cast<int>(kOnlineServerQueryMs), [](int ms) {
    auto r = ipc::block_on(ipc::get_config_async("rendezvous_server", static_cast<uint64_t>(ms)));
    return r.ok() ? *r : std::nullopt;
  });
  return choice.current;
}

// The channel of one worker: at most one list waiting.
struct QueryChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::vector<std::string>> item;
  bool closed = false;

  bool try_send(std::vector<std::string> ids) {
    std::lock_guard g(mu);
    if (closed || item) return false;
    item = std::move(ids);
    cv.notify_all();
    return true;
  }
  void close() {
    std::lock_guard g(mu);
    closed = true;
    cv.notify_all();
  }
  std::optional<std::vector<std::string>> receive() {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return closed || item; });
    if (closed) return std::nullopt;
    auto out = std::move(item);
    item.reset();
    return out;
  }
};

std::mutex slot_mu;
std::shared_ptr<QueryChannel> tx_query_onlines;

}  // namespace

kmr_common::Result<OnlineStates> split_online_states(const std::vector<std::string>& ids,
                                                     const kmr_common::Bytes& states) {
  auto split = protocol::read_online_states(ids, states);
  if (!split.ok()) return kmr_common::Error{split.error_value()};
  return OnlineStates{std::move(split->online), std::move(split->offline)};
}

kmr_common::Result<std::string> online_query_target(std::string_view server) {
  const size_t colon = server.find(':');
  if (colon == std::string_view::npos || server.find(':', colon + 1) != std::string_view::npos) {
    return make_error("Invalid server address: " + std::string(server));
  }
  const std::string_view port_text = server.substr(colon + 1);
  const auto port = kmr_common::parse_port_number(port_text);
  if (!port) return make_error("invalid port number: " + std::string(port_text));
  if (*port == 0) return make_error("Invalid server address: " + std::string(server));
  return std::string(server.substr(0, colon)) + ":" + std::to_string(*port - 1);
}

asio::awaitable<std::optional<OnlineStates>> query_online_states(std::vector<std::string> ids, OnlineQueryEnv env) {
  kmr::RendezvousMessage request;
  auto& r = request.mut_online_request();
  r.id = env.own_id ? env.own_id() : kmr_common::config::Config::get_id();
  r.peers = ids;
  const std::string server =
      env.rendezvous_server ? env.rendezvous_server() : kmr_common::config::Config::get_rendezvous_server();
  const OnlineStates all_offline{{}, ids};

  auto target = online_query_target(server);
  if (!target.ok()) {
    KMR_LOG_DEBUG(logger, "Failed to create peers online stream, {}", target.error());
    co_return all_offline;
  }
  // GCC 12 mishandles temporaries inside a co_await expression: the
  // awaitable is made in a statement of its own.
  auto connecting = kmr_common::connect_tcp(*target, kOnlineConnectTimeoutMs, *env.timers);
  auto stream = co_await std::move(connecting);
  if (!stream.ok()) {
    KMR_LOG_DEBUG(logger, "Failed to create peers online stream, {}", stream.error());
    co_return all_offline;
  }
  if (auto sent = co_await stream->send(request); !sent.ok()) {
    KMR_LOG_DEBUG(logger, "Failed to send peers online states query, {}", sent.error());
    co_return all_offline;
  }
  kmr_common::Result<OnlineStates> result = make_error("Failed to query online states, no online response");
  for (int attempt = 0; attempt < kOnlineReadAttempts; ++attempt) {
    auto msg = co_await rendezvous_link::recv_rendezvous_message_timeout(*stream, kOnlineReadTimeoutMs);
    if (!msg) {
      result = make_error("Online stream receives None");
      break;
    }
    if (msg->has_online_response()) {
      result = split_online_states(ids, msg->online_response().states);
      break;
    }
  }
  if (!result.ok()) {
    KMR_LOG_DEBUG(logger, "query onlines, {}", result.error());
    co_return std::nullopt;
  }
  co_return std::move(result).value();
}

void report_online_query(const OnlineStates& states,
                         const std::function<void(std::string_view channel, std::string json)>& push) {
  if (!push) return;
  nlohmann::json event = {
      {"name", "callback_query_onlines"}, {"onlines", join(states.onlines)}, {"offlines", join(states.offlines)}};
  std::string text;
  try {
    text = event.dump();
  } catch (const nlohmann::json::exception&) {
    // An id that is not UTF-8 cannot be written; the UI gets an empty text.
  }
  push("main", std::move(text));
}

bool send_query_onlines(std::vector<std::string> ids) {
  std::shared_ptr<QueryChannel> ch;
  {
    std::lock_guard g(slot_mu);
    ch = tx_query_onlines;
  }
  return ch && ch->try_send(std::move(ids));
}

void close_query_onlines() {
  std::shared_ptr<QueryChannel> ch;
  {
    std::lock_guard g(slot_mu);
    ch = std::move(tx_query_onlines);
  }
  if (ch) ch->close();
}

void query_peer_online_states(OnlineQueryEnv env) {
  auto mine = std::make_shared<QueryChannel>();
  std::shared_ptr<QueryChannel> older;
  {
    std::lock_guard g(slot_mu);
    older = std::exchange(tx_query_onlines, mine);
  }
  if (older) older->close();
  // As an owned thread, the process's end stops it: nothing else wakes the wait.
  std::stop_callback on_stop(common::owned_threads_stop_token(), [mine] { mine->close(); });
  while (auto ids = mine->receive()) {
    OnlineQueryEnv e = env;
    if (!e.rendezvous_server) {
      // Asked here, off the query's runtime: the IPC question blocks.
      e.rendezvous_server = [s = default_rendezvous_server()] { return s; };
    }
    asio::io_context io;
    std::optional<OnlineStates> states;
    asio::co_spawn(
        io,
        [](std::vector<std::string> l, OnlineQueryEnv qe, std::optional<OnlineStates>& out) -> asio::awaitable<void> {
          out = co_await query_online_states(std::move(l), std::move(qe));
        }(std::move(*ids), std::move(e), states),
        asio::detached);
    io.run();
    if (states) report_online_query(*states, env.push_global_event);
  }
}

}  // namespace marivolte::client
