// The peer's text and picture clipboard, written to the local clipboard.
#include "kmr_common/log/log.hpp"
#include "server/connection/connection.hpp"

namespace marivolte::server::connection {
namespace {
const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};
}

bool Connection::on_clipboard_in(kmr::Message& msg) {
  if (!msg.has_clipboard() && !msg.has_multi_clipboards()) return false;
  if (kind_ != protocol::SessionKind::kRemoteDesktop || !perms_.clipboard || choices_.disable_clipboard) {
    KMR_LOG_DEBUG(logger, "#{} clipboard of the peer dropped: not allowed", args_.id);
    return true;
  }
  std::vector<kmr::Clipboard> records;
  if (msg.has_clipboard()) {
    records.push_back(std::move(msg.mut_clipboard()));
  } else {
    records = std::move(msg.mut_multi_clipboards().clipboards);
  }
  if (auto server = args_.server.lock()) server->write_clipboard(std::move(records));
  return true;
}

}  // namespace marivolte::server::connection
