// The terminal session of a connection: the peer's terminal actions go to its
// terminal service, which the first action attaches to (creating it when it
// is new); the service's output reaches the peer through the connection's
// queue. The attachment ends with the connection.
#include "kmr_common/log/log.hpp"
#include "protocol/random.hpp"
#include "protocol/terminal_rules.hpp"
#include "server/connection/connection.hpp"
#include "server/terminal_service/terminal_service.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace ts = terminal_service;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

kmr::Message wrap(kmr::TerminalResponse r) {
  kmr::Message m;
  m.set_terminal_response(std::move(r));
  return m;
}

}  // namespace

// The connection's attachment to one terminal service.
struct TerminalLink {
  TerminalLink(std::shared_ptr<ts::Registry> r, std::string id, services::ConnService s)
      : registry(std::move(r)), service_id(std::move(id)), service(std::move(s)) {}
  ~TerminalLink() { stop(); }
  void stop() {
    if (!service) return;
    service->join();
    service.reset();
    // Also when the service's loop never ran a pass before the end.
    registry->release(service_id);
  }

  std::shared_ptr<ts::Registry> registry;
  std::string service_id;
  std::optional<services::ConnService> service;
};

asio::awaitable<bool> Connection::on_terminal_action(const kmr::TerminalAction& action) {
  if (kind_ != protocol::SessionKind::kTerminal || !login_request_) co_return true;
  if (!terminal_ || !terminal_->service) {
    auto registry = env_.terminals ? env_.terminals : ts::Registry::process();
    std::string id = login_request_->has_terminal() ? login_request_->terminal().service_id : std::string();
    if (id.empty()) {
      id = protocol::make_terminal_service_id(protocol::system_random());
      login_request_->mut_terminal().service_id = id;
    }
    const std::string peer = terminal_owner();
    auto attached = registry->service_flag(id, peer).value_or(false)
                        ? kmr_common::Result<services::ConnService>(kmr_common::make_error(std::string(ts::kUserMismatch)))
                        : registry->get_or_create_service(id, choices_.terminal_persistent, peer);
    if (!attached.ok() && attached.error() == ts::kUserMismatch) {
      KMR_LOG_ERROR(logger,
                    "Terminal service user mismatch: ip={} conn_id={} service_is_user=true has_service_token=false. "
                    "The service ID may have been manually changed in the configuration, causing validation to fail.",
                    args_.peer_ip.to_string(), args_.id);
      co_await send_login_error(ts::kUserMismatch);
      co_await pause(1000ms);
      on_close(ts::kUserMismatch, true);
      co_return false;
    }
    if (!attached.ok()) {
      co_await send(wrap(protocol::terminal_error(attached.error())));
      co_return true;
    }
    attached->on_subscribe(*inner_);
    terminal_ = std::make_shared<TerminalLink>(std::move(registry), std::move(id), std::move(attached).value());
  }
  const auto proxy = terminal_->registry->is_persistent(terminal_->service_id, choices_.terminal_persistent);
  auto r = terminal_->registry->handle_action(proxy, action);
  if (!r.ok()) {
    co_await send(wrap(protocol::action_failed(r.error())));
  } else if (*r) {
    co_await send(wrap(std::move(**r)));
  }
  co_return true;
}

void Connection::on_terminal_persistent(bool persistent) {
  // No service yet: the flag is used when the first action attaches.
  if (terminal_) (void)terminal_->registry->set_persistent(terminal_->service_id, persistent);
}

void Connection::stop_terminal_service() {
  if (terminal_) terminal_->stop();
}

}  // namespace marivolte::server::connection
