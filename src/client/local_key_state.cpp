#include "client/local_key_state.hpp"

#include <optional>

#include "kmr_common/log/log.hpp"
#include "platform/input.hpp"

namespace marivolte::client {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::client"};

std::optional<platform::LockKey> lock_key_of(const vorix::InputKey& key) {
  if (key.is(vorix::NamedKey::kCapsLock)) return platform::LockKey::kCapsLock;
  if (key.is(vorix::NamedKey::kNumLock)) return platform::LockKey::kNumLock;
  if (key.is(vorix::NamedKey::kScroll)) return platform::LockKey::kScrollLock;
  return std::nullopt;
}

}  // namespace

bool LocalKeys::key_down(const vorix::InputKey& key) {
  std::lock_guard g(mu_);
  if (auto lock = lock_key_of(key)) {
    if (!lock_keys_) {
      auto made = make_lock_keys_();
      if (!made.ok()) {
        if (!std::exchange(lock_error_logged_, true)) KMR_LOG_WARN(logger, "lock key state unavailable: {}", made.error());
        return false;
      }
      lock_keys_ = std::move(made).value();
    }
    auto on = lock_keys_->is_on(*lock);
    if (!on.ok()) {
      KMR_LOG_DEBUG(logger, "{}, {}:{}:{}", on.error(), logger.target(), __FILE__, __LINE__);
      // A broken connection is made again next time.
      lock_keys_.reset();
      return false;
    }
    return *on;
  }
  if (!injector_) {
    auto made = make_injector_();
    if (!made.ok()) {
      if (!std::exchange(injector_error_logged_, true)) KMR_LOG_WARN(logger, "key state unavailable: {}", made.error());
      return false;
    }
    injector_ = std::make_unique<vorix::Vorix>(std::move(made).value());
  }
  return injector_->key_state(key);
}

}  // namespace marivolte::client
