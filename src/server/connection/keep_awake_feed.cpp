#include "server/connection/keep_awake_feed.hpp"

#include "kmr_common/config/config.hpp"

namespace marivolte::server::connection {

KeepAwakeFeed::KeepAwakeFeed(SharedState& shared, std::function<std::unique_ptr<WakeLock>()> make_lock)
    : shared_(shared), make_lock_(std::move(make_lock)) {
  shared_.set_wake_lock_sink(
      [this](size_t connections, size_t remote) {
        std::lock_guard lock(mu_);
        if (!thread_) {
          thread_ = std::make_unique<KeepAwakeThread>(make_lock_(), [] {
            return kmr_common::config::Config::get_bool_option("keep-awake-during-incoming-sessions");
          });
        }
        thread_->send(connections, remote);
      },
      [this]() -> std::optional<bool> {
        std::lock_guard lock(mu_);
        return thread_ ? thread_->applied_option() : std::nullopt;
      });
}

KeepAwakeFeed::~KeepAwakeFeed() {
  shared_.set_wake_lock_sink(nullptr);
  std::lock_guard lock(mu_);
  thread_.reset();
}

void KeepAwakeFeed::flush() {
  std::lock_guard lock(mu_);
  if (thread_) thread_->flush();
}

}  // namespace marivolte::server::connection
