// PassiveService: a service that keeps its subscribers and options and
// publishes nothing. It stands in a registry slot whose publisher this build
// does not have, so subscriptions, options and the Retina count behave as
// with a real one.
//
// Threading: every slot from any thread, under the service's own lock.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "server/service.hpp"

namespace marivolte::server {

class PassiveService final : public Service {
 public:
  explicit PassiveService(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  void on_subscribe(connection::ConnInner conn) override;
  void on_unsubscribe(int32_t conn_id) override;
  bool is_subed(int32_t conn_id) const override;
  void join() override;
  std::optional<std::string> get_option(std::string_view key) const override;
  std::optional<std::string> set_option(std::string_view key, std::string_view value) override;
  bool ok() const override;

 private:
  const std::string name_;
  mutable std::shared_mutex mu_;
  std::map<int32_t, connection::ConnInner> subscribers_;
  std::map<std::string, std::string, std::less<>> options_;
  bool active_ = true;
};

}  // namespace marivolte::server
