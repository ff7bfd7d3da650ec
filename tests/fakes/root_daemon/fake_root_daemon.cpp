#include "fake_root_daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <future>

#include "ipc/data.hpp"
#include "ipc/server.hpp"
#include "kmr_common/config/paths.hpp"

namespace marivolte::testing {

namespace asio = boost::asio;

FakeRootDaemon::FakeRootDaemon(kmr_common::config::SyncPair pair) : pair_(std::move(pair)) {
  socket_ = kmr_common::config::ConfigPaths::ipc_path("_service");
  std::optional<kmr_common::Result<ipc::Listener>> l;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { l.emplace(co_await ipc::new_listener("_service")); },
                 asio::detached);
  io_.run();
  io_.restart();
  if (!l || !l->ok()) return;
  listening_ = true;
  auto handler = [this](ipc::Data d, ipc::IpcConnection& c) -> asio::awaitable<void> {
    auto* sync = std::get_if<ipc::data::SyncConfig>(&d);
    if (sync == nullptr) co_return;
    std::optional<ipc::Data> reply;
    {
      std::lock_guard lock(mu_);
      if (!sync->value) {
        ++pulls_;
        reply = pull_refusal_ ? ipc::Data{ipc::data::SecurityConfigError{*pull_refusal_}}
                              : ipc::Data{ipc::data::SyncConfig{ipc::Box<kmr_common::config::SyncPair>(pair_)}};
      } else {
        pushes_.push_back(**sync->value);
        if (answer_ == Answer::kConfirm) {
          pair_ = **sync->value;
          reply = ipc::Data{ipc::data::SyncConfig{}};
        } else if (answer_ == Answer::kRefuse) {
          reply = ipc::Data{ipc::data::SecurityConfigError{reason_}};
        }
      }
    }
    cv_.notify_all();
    if (reply) (void)co_await c.send(*reply);
  };
  asio::co_spawn(io_, ipc::accept_loop(std::move(**l), "_service", handler), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeRootDaemon::~FakeRootDaemon() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  std::error_code ec;
  if (listening_) std::filesystem::remove(socket_, ec);
}

void FakeRootDaemon::answer_pushes(Answer a, std::string reason) {
  std::lock_guard lock(mu_);
  answer_ = a;
  reason_ = std::move(reason);
}

void FakeRootDaemon::refuse_pulls(std::string reason) {
  std::lock_guard lock(mu_);
  pull_refusal_ = std::move(reason);
}

size_t FakeRootDaemon::pulls() const {
  std::lock_guard lock(mu_);
  return pulls_;
}

std::vector<kmr_common::config::SyncPair> FakeRootDaemon::pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}

bool FakeRootDaemon::wait_pushes(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pushes_.size() >= n; });
}

}  // namespace marivolte::testing
