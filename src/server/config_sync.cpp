#include "server/config_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <optional>
#include <string>

#include "common/process.hpp"
#include "ipc/auth.hpp"
#include "ipc/data.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/password_ops.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/own_strand.hpp"
#include "rendezvous_mediator/registration.hpp"
#include "rendezvous_mediator/restart_check.hpp"

namespace marivolte::server {
namespace {

namespace asio = boost::asio;
namespace cfg = kmr_common::config;
using cfg::SyncPair;
const kmr_common::log::Logger logger{"vuzadozedid::server"};
const kmr_common::log::Logger rejection_logger{"vuzadozedid::trusted_devices::config"};

constexpr std::string_view kNotConfirmed = "Host did not confirm configuration sync";

cfg::LogThrottle& process_rejections() {
  static cfg::LogThrottle t{std::chrono::seconds(30)};
  return t;
}

// A main record that can stand for a device: an id and a secret key.
bool has_identity(const cfg::Config& c) {
  return (!c.id.empty() || !c.enc_id.empty()) && !c.key_pair.secret_key.empty();
}

class Sync {
 public:
  Sync(ConfigSyncEnv env, std::shared_ptr<InitialSync> signal) : env_(std::move(env)), signal_(std::move(signal)) {
    if (env_.rejections == nullptr) env_.rejections = &process_rejections();
  }

  asio::awaitable<void> run() {
    last_synced_ = env_.local_pair();
    if (auto why = env_.not_admitted ? env_.not_admitted() : std::nullopt) {
      keep_own(*why);
      co_return;
    }
    KMR_LOG_DEBUG(logger, "#tries of ipc service connection: {}", env_.tries);
    const bool synced = co_await initial();
    if (refused_) co_return;
    if (!synced) {
      KMR_LOG_WARN(logger, "skipped config sync");
      fire();
      co_return;
    }
    co_await background();
  }

 private:
  void fire() {
    if (signal_) signal_->fire();
  }
  void keep_own(std::string_view why) {
    KMR_LOG_INFO(logger, "No root copy of the settings is in use ({}): this server keeps its own settings", why);
    refused_ = true;
    fire();
  }
  void reject(std::string_view reason) {
    const std::string text = "Configuration sync rejected: " + std::string(reason);
    if (auto n = env_.rejections->check(env_.clock->steady_now())) {
      KMR_LOG_ERROR(rejection_logger, "{}", cfg::with_occurrence_count(text, *n));
    }
  }
  asio::awaitable<kmr_common::Result<std::optional<ipc::Data>>> answer(ipc::IpcConnection& c) {
    co_return co_await kmr_common::within(*env_.answer_timers, kRootAnswerMs, c.next());
  }

  asio::awaitable<bool> initial() {
    for (int n = 1; n <= env_.tries; ++n) {
      co_await env_.timers->wait(static_cast<uint64_t>(n) * static_cast<uint64_t>(kSyncStep.count()));
      auto c = co_await env_.connect();
      if (!c.ok()) {
        KMR_LOG_INFO(logger, "#{} try: failed to connect to ipc_service", n);
        continue;
      }
      conn_.emplace(std::move(c).value());
      std::optional<SyncPair> root;
      std::optional<std::string> refusal;
      const ipc::Data pull{ipc::data::SyncConfig{}};
      // Named first: GCC 12 mishandles temporaries inside a co_await expression.
      const kmr_common::Status pulled = co_await conn_->send(pull);
      if (pulled.ok()) {
        auto got = co_await answer(*conn_);
        if (got.ok() && *got) {
          if (auto* s = std::get_if<ipc::data::SyncConfig>(&**got); s != nullptr && s->value) root = **s->value;
          if (auto* e = std::get_if<ipc::data::SecurityConfigError>(&**got)) refusal = e->value;
        }
      }
      // The copy is not ours to have: asking again would get the same answer.
      if (refusal) {
        conn_.reset();
        keep_own(*refusal);
        co_return false;
      }
      if (!root) {
        KMR_LOG_WARN(logger, "initial config sync from root failed, reconnecting to ipc_service");
        conn_.reset();
        continue;
      }
      if (env_.before_adopt) env_.before_adopt();
      bool done = false;
      if (has_identity(root->first)) {
        auto adopted = co_await env_.adopt(*root);
        if (adopted.ok()) {
          last_synced_ = std::move(*root);
          KMR_LOG_INFO(logger, "sync config from root");
          done = true;
        } else {
          reject(adopted.error());
        }
      } else {
        root_empty_ = true;
        done = true;
      }
      if (done) {
        synced_ = true;
        fire();
      }
      if (env_.after_adopt) env_.after_adopt();
      if (done) co_return true;
    }
    co_return false;
  }

  asio::awaitable<void> background() {
    std::chrono::milliseconds backoff{0};
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    std::optional<SyncPair> refused;
    for (;;) {
      co_await env_.timers->wait(static_cast<uint64_t>(kSyncStep.count()));
      SyncPair local = env_.local_pair();
      if (local == last_synced_ && !(root_empty_ && has_identity(local.first))) continue;
      // The pair the root just refused waits out its back-off; any change goes at once.
      if (refused && local == *refused && retry_at && env_.clock->steady_now() < *retry_at) continue;
      KMR_LOG_INFO(logger, "{}", root_empty_ ? "root config is empty, sync our config to root"
                                             : "config updated, sync to root");
      const ipc::Data push{ipc::data::SyncConfig{ipc::Box<SyncPair>(SyncPair(local))}};
      kmr_common::Status sent = kmr_common::make_error("not connected");
      if (conn_) sent = co_await conn_->send(push);
      if (!sent.ok()) {
        KMR_LOG_ERROR(logger, "sync config to root failed: {}", sent.error());
        conn_.reset();
        if (auto c = co_await env_.connect(); c.ok()) {
          KMR_LOG_INFO(logger, "reconnected to ipc_service");
          conn_.emplace(std::move(c).value());
        }
        continue;
      }
      auto got = co_await answer(*conn_);
      std::optional<std::string> refusal;
      if (got.ok() && *got) {
        if (auto* s = std::get_if<ipc::data::SyncConfig>(&**got); s != nullptr && !s->value) {
          last_synced_ = std::move(local);
          root_empty_ = false;
          refused.reset();
          retry_at.reset();
          backoff = std::chrono::milliseconds(0);
          continue;
        }
        if (auto* e = std::get_if<ipc::data::SecurityConfigError>(&**got)) refusal = e->value;
      }
      reject(refusal ? *refusal : std::string(kNotConfirmed));
      backoff = std::min<std::chrono::milliseconds>(backoff.count() == 0 ? 2 * kSyncStep : 2 * backoff,
                                                    kRejectedRetryMax);
      refused = std::move(local);
      retry_at = env_.clock->steady_now() + backoff;
    }
  }

  ConfigSyncEnv env_;
  std::shared_ptr<InitialSync> signal_;
  std::optional<ipc::IpcConnection> conn_;
  SyncPair last_synced_;
  bool root_empty_ = false;
  bool synced_ = false;
  bool refused_ = false;
};

// A coroutine of its own, never a lambda capturing the caller's parameter:
// GCC 12 binds such a capture to the parameter the caller already destroyed.
asio::awaitable<kmr_common::Status> adopt_pair(SyncPair pair) {
  co_return cfg::apply_synced_config_pair(std::move(pair.first), std::move(pair.second));
}

}  // namespace

void InitialSync::fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool InitialSync::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return fired_; });
}

int config_sync_tries() { return common::is_server() ? 30 : 3; }

asio::awaitable<void> start_config_sync(ConfigSyncEnv env, std::shared_ptr<InitialSync> signal) {
  // Owned by a shared pointer the frame keeps: GCC 12 loses `this` of a
  // member coroutine awaited on an object in the caller's frame.
  auto s = std::make_shared<Sync>(std::move(env), std::move(signal));
  // Its answers are read against a time-out: a race, kept on a strand of
  // its own on the server's multi-threaded runtime.
  const auto strand = kmr_common::own_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, s->run(), asio::use_awaitable);
}

ConfigSyncEnv process_config_sync_env() {
  ConfigSyncEnv env;
  env.tries = config_sync_tries();
  env.connect = [] { return ipc::connect_service(kRootAnswerMs); };
  env.local_pair = [] { return SyncPair{cfg::Config::get(), cfg::Config2::get()}; };
  env.not_admitted = []() -> std::optional<std::string> {
    const auto me = static_cast<uint32_t>(::geteuid());
    const auto console = ipc::ipc_auth::service_console_uid();
    if (ipc::ipc_auth::service_admits_uid(me, console)) return std::nullopt;
    if (!console || *console == 0) return "no user is logged in at the console";
    return "uid " + std::to_string(me) + " is not the console user";
  };
  env.adopt = [](SyncPair pair) -> asio::awaitable<kmr_common::Status> {
    // File work and the trusted-device lock stay off the runtime's threads.
    asio::thread_pool pool(1);
    auto r = co_await asio::co_spawn(pool, adopt_pair(std::move(pair)), asio::use_awaitable);
    pool.join();
    co_return r;
  };
  // The options guard and the cached key live across one adoption attempt.
  struct Around {
    std::optional<rendezvous_mediator::RestartCheck> guard;
    std::optional<std::vector<uint8_t>> cached_pk;
  };
  auto around = std::make_shared<Around>();
  env.before_adopt = [around] {
    around->guard.emplace();
    around->cached_pk = cfg::Config::get_cached_public_key();
  };
  env.after_adopt = [around] {
    (void)rendezvous_mediator::on_pk_changed(around->cached_pk);
    around->guard.reset();
  };
  return env;
}

}  // namespace marivolte::server
