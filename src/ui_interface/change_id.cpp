#include "ui_interface/change_id.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stop_token>

#include "common/server_addr.hpp"
#include "common/signed_text.hpp"
#include "common/text.hpp"
#include "common/thread_entries.hpp"
#include "ipc/block_on.hpp"
#include "ipc/client.hpp"
#include "ipc/copy_owner.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/util.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "rendezvous_link/secure_link.hpp"

namespace marivolte::ui_interface {

namespace asio = boost::asio;
using kmr_common::config::Config;

static const kmr_common::log::Logger logger{"vuzadozedid::ui_interface"};

namespace {

std::mutex g_status_mu;
std::string g_status;

void set_status(std::string s) {
  std::lock_guard lock(g_status_mu);
  g_status = std::move(s);
}

// One change at a time; the count tells a finishing change whether a later
// one is waiting, which then owns the status.
std::mutex g_change_mu;
std::atomic<int> g_changes_waiting{0};

asio::awaitable<std::string> ask_server(std::string server, std::string old_id, std::string new_id,
                                        std::vector<uint8_t> uuid, kmr_common::Timers& timers) {
  const std::string host = common::host_with_port(server, common::kRendezvousPort);
  auto stream = co_await kmr_common::connect_tcp(host, rendezvous_link::kRendezvousTimeoutMs, timers);
  if (!stream.ok()) co_return "Failed to connect to rendezvous server";
  // The answer decides the device's identity: only a server that proves its key is asked.
  const std::string key = common::get_server_key(true, {});
  auto secured = co_await rendezvous_link::secure_connection(*stream, key, false);
  if (!secured.ok()) {
    KMR_LOG_WARN(logger, "ID change at {}: {}", host, secured.error());
    co_return "Failed to connect to rendezvous server";
  }
  kmr::RendezvousMessage m;
  kmr::RegisterPk pk;
  pk.id = new_id;
  pk.uuid = kmr_common::Bytes(std::move(uuid));
  pk.old_id = old_id;
  pk.no_register_device = false;
  m.set_register_pk(std::move(pk));
  if (!(co_await stream->send(m)).ok()) co_return "Unknown error";
  auto answer = co_await rendezvous_link::recv_rendezvous_message_timeout(*stream);
  if (!answer || !answer->has_register_pk_response()) co_return protocol::id_change_status(std::nullopt);
  co_return protocol::id_change_status(answer->register_pk_response());
}

std::string debug_base64(const std::string& s) {
  return common::base64_encode(std::vector<uint8_t>(s.begin(), s.end()), common::Base64Kind::kStandard);
}

asio::awaitable<std::string> change_id_once(std::string new_id, std::string old_id, kmr_common::Timers& timers) {
  if (!kmr_common::is_valid_id(new_id)) {
    KMR_LOG_DEBUG(logger, "debugging invalid id: \"{}\", len: {}, base64: \"{}\"", new_id, new_id.size(),
                  debug_base64(new_id));
    std::string_view rest = new_id;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    KMR_LOG_DEBUG(logger, "bom: {}", kmr_common::is_valid_id(rest) ? "true" : "false");
    co_return "Invalid format";
  }
  const std::string device = ipc::copy_owner::registration_uuid();
  std::vector<uint8_t> uuid(device.begin(), device.end());
  if (uuid.empty()) {
    KMR_LOG_ERROR(logger, "Failed to change id, uuid is_empty");
    co_return "Unknown error";
  }
  std::vector<std::string> servers;
  auto listed = co_await ipc::get_config_async("rendezvous_servers", 1000);
  if (listed.ok() && *listed) servers = common::split(**listed, ",");
  else servers = Config::get_rendezvous_servers();

  auto slot = std::make_shared<ChangeIdSlot>();
  auto ex = co_await asio::this_coro::executor;
  std::vector<decltype(asio::co_spawn(ex, change_id_job("", "", "", {}, slot, timers), asio::deferred))> jobs;
  for (const auto& s : servers) jobs.push_back(asio::co_spawn(ex, change_id_job(s, old_id, new_id, uuid, slot, timers),
                                                              asio::deferred));
  if (!jobs.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(jobs));
    (void)co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  {
    std::lock_guard lock(slot->mu);
    if (!slot->error.empty()) co_return slot->error;
    // Success needs every listed server's confirmation, not the absence of a refusal.
    if (servers.empty() || slot->confirmed != servers.size()) co_return "Unknown error";
  }
  if (auto saved = co_await ipc::set_config_async("id", new_id); !saved.ok()) {
    KMR_LOG_ERROR(logger, "The rendezvous servers took the new ID but the host did not store it: {}", saved.error());
    co_return "Failed to save the new ID: " + saved.error();
  }
  co_return std::string();
}

}  // namespace

asio::awaitable<void> change_id_job(std::string server, std::string old_id, std::string new_id,
                                    std::vector<uint8_t> uuid, std::shared_ptr<ChangeIdSlot> slot,
                                    kmr_common::Timers& timers) {
  std::string text = co_await ask_server(std::move(server), std::move(old_id), std::move(new_id), std::move(uuid),
                                         timers);
  std::lock_guard lock(slot->mu);
  if (text.empty()) ++slot->confirmed;
  else slot->error = std::move(text);
}

asio::awaitable<std::string> change_id_async(std::string new_id, std::string old_id, kmr_common::Timers& timers) {
  ++g_changes_waiting;
  std::unique_lock running(g_change_mu);  // held across the change: its own thread and runtime
  --g_changes_waiting;
  std::string result = co_await change_id_once(std::move(new_id), std::move(old_id), timers);
  if (g_changes_waiting.load() == 0) set_status(result);
  co_return result;
}

std::string change_id_blocking(const std::string& new_id, const std::string& old_id) {
  return ipc::block_on(change_id_async(new_id, old_id));
}

void change_id_thread(const std::string& new_id, const std::string& old_id) {
  // As change_id_blocking, but given up at the owned threads' stop signal (exit).
  asio::io_context ctx;
  asio::co_spawn(ctx, change_id_async(new_id, old_id), asio::detached);
  std::stop_callback stop(common::owned_threads_stop_token(), [&ctx] { ctx.stop(); });
  ctx.run();
}

std::string main_get_async_status() {
  std::lock_guard lock(g_status_mu);
  return g_status;
}

void main_change_id(const std::string& new_id) {
  set_status(" ");
  const std::string old_id = ipc::get_id();
  if (!common::spawn_owned_thread([new_id, old_id] { change_id_thread(new_id, old_id); })) {
    KMR_LOG_ERROR(logger, "failed to spawn thread");
    std::abort();
  }
}

}  // namespace marivolte::ui_interface
