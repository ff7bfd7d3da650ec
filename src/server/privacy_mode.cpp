#include "server/privacy_mode.hpp"

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/privacy_blackout.hpp"

namespace marivolte::server {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::privacy_mode"};

class RegistryLayer final : public connection::PrivacyModeLayer {
 public:
  RegistryLayer(privacy_mode::Registry& r, connection::SharedState& shared) : r_(r), shared_(shared) {}

  bool supported() override { return privacy_mode::Registry::available(); }

  TurnOn turn_on(std::string_view impl_key, int32_t conn_id) override {
    auto r = r_.turn_on(impl_key, conn_id);
    if (!r) return {TurnOn::Kind::kNotSupported, false, ""};
    if (!r->ok()) return {TurnOn::Kind::kError, false, r->error()};
    return {TurnOn::Kind::kDone, **r, ""};
  }

  bool is_on() override { return r_.is_on(); }
  std::optional<std::string> held_key(int32_t conn_id) override {
    if (r_.holder() != conn_id) return std::nullopt;
    return r_.current_key();
  }
  std::optional<kmr_common::Status> turn_off(int32_t conn_id) override { return r_.turn_off(conn_id); }
  void turn_off_before_lock(int32_t conn_id) override { r_.turn_off_before_lock(conn_id); }

  void close_others(int32_t conn_id) override {
    std::vector<privacy_mode::AuthorizedEntry> entries;
    for (auto& c : shared_.authorized_connections()) {
      entries.push_back({c.id, c.kind == connection::AuthorizedConnType::kRemote,
                         [close = c.close]() -> kmr_common::Status {
                           if (!close) return kmr_common::make_error("no sender");
                           close();
                           return {};
                         }});
    }
    r_.close_others(conn_id, entries);
  }

 private:
  privacy_mode::Registry& r_;
  connection::SharedState& shared_;
};

class RegistryHolder final : public platform::PrivacyMode {
 public:
  explicit RegistryHolder(privacy_mode::Registry& r) : r_(r) {}
  std::optional<int32_t> privacy_mode_conn_id() override { return r_.holder(); }

 private:
  privacy_mode::Registry& r_;
};

}  // namespace

std::function<void(int32_t)> tell_holder_lost(connection::SharedState& shared) {
  return [&shared](int32_t id) {
    KMR_LOG_WARN(logger, "privacy mode of connection {} went off: a display could not be hidden", id);
    shared.tell_privacy_lost(id);
  };
}

privacy_mode::Registry& process_privacy_registry() {
  static privacy_mode::Registry registry{privacy_mode::Registry::Env{
      .configured_key = [] { return kmr_common::config::Config::get_option("privacy-mode-impl-key"); },
      // This executable's "--privacy-keeper" restores the screens should the server die with privacy mode on.
      .make_blackout =
          [] {
            return platform::make_privacy_blackout({}, kmr_common::config::process_clock(),
                                                   {"/proc/self/exe", "--privacy-keeper"});
          },
      .holder_lost = tell_holder_lost(connection::SharedState::global()),
  }};
  return registry;
}

std::shared_ptr<connection::PrivacyModeLayer> privacy_layer(privacy_mode::Registry& registry,
                                                            connection::SharedState& shared) {
  return std::make_shared<RegistryLayer>(registry, shared);
}

std::shared_ptr<platform::PrivacyMode> privacy_holder(privacy_mode::Registry& registry) {
  return std::make_shared<RegistryHolder>(registry);
}

}  // namespace marivolte::server
