#include "privacy_mode/registry.hpp"

#include <utility>

#include "kmr_common/log/log.hpp"

namespace marivolte::privacy_mode {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::privacy_mode"};

// Stands in when the machine has no blackout: turning on fails with its reason.
class UnavailableBlackout final : public Blackout {
 public:
  explicit UnavailableBlackout(std::string why) : why_(std::move(why)) {}
  kmr_common::Status set_privacy_mode(bool on) override {
    if (on) return kmr_common::make_error(why_);
    return {};
  }

 private:
  std::string why_;
};

}  // namespace

Registry::Registry(Env env) : env_(std::move(env)) {}

Registry::~Registry() {
  {
    std::lock_guard lk(mu_);
    active_.reset();  // restores the screens while the blackout still exists
  }
  blackout_.reset();  // joins its threads; a late forced-off finds no backend
}

const std::string& Registry::default_impl_key() {
  static const std::string key(kMacImplKey);
  return key;
}

bool Registry::supported(std::string_view key) { return key == kMacImplKey; }

Blackout& Registry::blackout_locked() {
  if (!blackout_) {
    auto made = env_.make_blackout ? env_.make_blackout()
                                   : kmr_common::Result<std::unique_ptr<Blackout>>(
                                         kmr_common::make_error("no screen blackout in this process"));
    if (made.ok() && *made) {
      blackout_ = std::move(made).value();
    } else {
      const std::string why = made.ok() ? std::string("no screen blackout") : made.error();
      KMR_LOG_WARN(logger, "privacy mode cannot hide the screen: {}", why);
      blackout_ = std::make_unique<UnavailableBlackout>(why);
    }
    blackout_->on_forced_off([this] { forced_off(); });
  }
  return *blackout_;
}

void Registry::init_locked() {
  if (initialised_) return;
  initialised_ = true;
  creators_.emplace(std::string(kMacImplKey), [this](const std::string& key) {
    return std::make_unique<MacPrivacyModeImpl>(key, blackout_locked());
  });
  std::string key = env_.configured_key ? env_.configured_key() : std::string();
  if (!supported(key)) key = default_impl_key();
  if (auto it = creators_.find(key); it != creators_.end()) active_ = it->second(key);
}

std::optional<kmr_common::Result<bool>> Registry::turn_on(std::string_view impl_key, int32_t conn_id) {
  std::lock_guard lk(mu_);
  init_locked();
  std::string key(impl_key);
  if (!supported(key)) key = env_.configured_key ? env_.configured_key() : std::string();
  if (!supported(key)) key = default_impl_key();
  if (active_) {
    const std::string active_key = active_->impl_key();
    auto held = active_->check_turn_on(conn_id);
    if (!held.ok()) return kmr_common::Result<bool>(kmr_common::make_error(held.error()));
    if (*held && active_key == key) return kmr_common::Result<bool>(true);
  }
  if (!active_ || active_->impl_key() != key) {
    auto it = creators_.find(key);
    if (it == creators_.end()) return kmr_common::Result<bool>(kmr_common::make_error("Unsupported privacy mode: " + key));
    if (active_) active_->clear();
    active_ = it->second(key);
  }
  if (!active_) return std::nullopt;
  return active_->turn_on(conn_id);
}

std::optional<kmr_common::Status> Registry::turn_off(int32_t conn_id) {
  std::lock_guard lk(mu_);
  init_locked();
  if (!active_) return std::nullopt;
  return active_->turn_off(conn_id);
}

void Registry::close_others(int32_t conn_id, const std::vector<AuthorizedEntry>& authorized) {
  std::lock_guard lk(mu_);
  init_locked();
  if (!active_ || active_->owner_conn_id() != conn_id) return;
  for (const auto& e : authorized) {
    if (e.id == conn_id || !e.remote_control || !e.close) continue;
    if (auto st = e.close(); !st.ok()) {
      KMR_LOG_DEBUG(logger, "Failed to close connection {} for privacy mode: {}", e.id, st.error());
    }
  }
}

std::optional<int32_t> Registry::holder() {
  std::lock_guard lk(mu_);
  init_locked();
  if (!active_) return std::nullopt;
  return active_->owner_conn_id();
}

bool Registry::is_on() { return holder().value_or(0) != 0; }

std::optional<std::string> Registry::current_key() {
  std::lock_guard lk(mu_);
  init_locked();
  if (!active_) return std::nullopt;
  return active_->impl_key();
}

bool Registry::is_current(std::string_view impl_key) {
  auto k = current_key();
  return k && *k == impl_key;
}

void Registry::on_ipc_key(const std::string& impl_key) {
  std::lock_guard lk(mu_);
  init_locked();
  if (active_ && active_->impl_key() == impl_key) return;
  auto it = creators_.find(impl_key);
  if (it == creators_.end()) return;
  auto fresh = it->second(impl_key);
  active_ = std::move(fresh);  // the old one restores the screens as it goes
}

void Registry::turn_off_before_lock(int32_t conn_id) {
  if (holder().value_or(0) != conn_id || conn_id == 0) return;
  if (auto r = turn_off(conn_id); r && !r->ok()) {
    KMR_LOG_ERROR(logger, "Failed to turn off privacy mode before locking: {}", r->error());
  }
}

void Registry::forced_off() {
  std::lock_guard lk(mu_);
  if (!active_ || active_->owner_conn_id() == 0) return;
  const int32_t was = active_->owner_conn_id();
  active_->forget_owner();
  KMR_LOG_WARN(logger, "privacy mode of connection {} ended by itself", was);
  if (env_.holder_lost) env_.holder_lost(was);
}

}  // namespace marivolte::privacy_mode
