#include "server/input_injection.hpp"

#include "kmr_common/log/log.hpp"
#include "platform/input.hpp"
#include "platform/system_commands.hpp"

namespace marivolte::server {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server"};

class ServiceInjector final : public connection::InputInjector {
 public:
  explicit ServiceInjector(input_service::InputService& s) : s_(s) {}
  // The service's own injector marks its events and owns its event source.
  void set_event_marker(int64_t) override {}
  void recreate_event_source() override {}
  void mouse(const connection::MouseInput& m) override {
    s_.handle_mouse(m.event, m.conn_id, m.peer_name, m.cursor_colour, m.inject, m.show_cursor);
  }
  void key(const kmr::KeyEvent& e) override { s_.handle_key(e); }
  void pointer(const connection::PointerInput& p) override { s_.handle_pointer(p.event, p.conn_id); }

 private:
  input_service::InputService& s_;
};

}  // namespace

std::unique_ptr<input_service::InputService> make_input_service() {
  auto injector = platform::make_input_injector();
  if (!injector.ok()) {
    KMR_LOG_WARN(logger, "no input injection: {}", injector.error());
    return nullptr;
  }
  // Owned for the life of the process: the service keeps a plain pointer.
  static const std::unique_ptr<platform::SystemCommands> commands = platform::make_system_commands();
  input_service::InputServiceDeps deps;
  deps.injector = std::move(injector).value();
  deps.make_poster = []() -> std::unique_ptr<vorix::Injector> {
    auto p = platform::make_input_injector();
    return p.ok() ? std::move(p).value() : nullptr;
  };
  deps.commands = commands.get();
  if (auto crash = platform::make_crash_key_release(); crash.ok()) deps.crash_release = std::move(crash).value();
  auto service = std::make_unique<input_service::InputService>(std::move(deps));
  service->start();
  return service;
}

std::shared_ptr<connection::InputInjector> make_service_injector(input_service::InputService& service) {
  return std::make_shared<ServiceInjector>(service);
}

}  // namespace marivolte::server
