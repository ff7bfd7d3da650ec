#include "server/services/service_tmpl.hpp"

#include <algorithm>

namespace marivolte::server::services {

const kmr_common::log::Logger& service_logger() {
  static const kmr_common::log::Logger logger{"vuzadozedid::server::service"};
  return logger;
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::chrono::nanoseconds pass_length) {
  if (pass_length > kBackoffResetAfter) return kFirstBackoff;
  return std::min(current * 2, std::chrono::milliseconds(kMaxBackoff));
}

void CursorSubscriber::send(const SharedMessage& msg) {
  if (!msg->has_cursor_data()) {
    conn_.send(msg);
    return;
  }
  // A shape this connection has seen goes again as its id only.
  const uint64_t id = msg->cursor_data().id;
  if (sent_.needs_full(id)) {
    conn_.send(msg);
    return;
  }
  kmr::Message short_form;
  short_form.set_cursor_id(id);
  conn_.send(std::make_shared<const kmr::Message>(std::move(short_form)));
}

}  // namespace marivolte::server::services
