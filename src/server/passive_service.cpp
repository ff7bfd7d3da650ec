#include "server/passive_service.hpp"

namespace marivolte::server {

void PassiveService::on_subscribe(connection::ConnInner conn) {
  std::unique_lock lock(mu_);
  subscribers_.try_emplace(conn.id(), std::move(conn));
}

void PassiveService::on_unsubscribe(int32_t conn_id) {
  std::unique_lock lock(mu_);
  subscribers_.erase(conn_id);
}

bool PassiveService::is_subed(int32_t conn_id) const {
  std::shared_lock lock(mu_);
  return subscribers_.contains(conn_id);
}

void PassiveService::join() {
  std::unique_lock lock(mu_);
  active_ = false;
}

std::optional<std::string> PassiveService::get_option(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = options_.find(key);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PassiveService::set_option(std::string_view key, std::string_view value) {
  std::unique_lock lock(mu_);
  auto it = options_.find(key);
  if (it == options_.end()) {
    options_.emplace(std::string(key), std::string(value));
    return std::nullopt;
  }
  return std::exchange(it->second, std::string(value));
}

bool PassiveService::ok() const {
  std::shared_lock lock(mu_);
  return active_ && !subscribers_.empty();
}

}  // namespace marivolte::server
