// Clipboard traffic of a logged-in peer: its text and image clipboard into
// the local clipboard, its file-clipboard messages to the pasteboard context
// or the local file server, and the local file-clipboard events that may go
// out to it. The local events come from this connection's clipboard-file
// channel, drained by one bridge thread into the connection's main queue.
#include <utility>

#include "clipboard_file/clipboard_file.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/version.hpp"
#include "server/connection/connection.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using protocol::SessionKind;
using CC = kmr::Cliprdr::UnionCase;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

}  // namespace

bool supports_file_clipboard(std::string_view peer_version) {
  return protocol::version_at_least(peer_version, "1.3.8");
}

Connection::~Connection() { stop_clip_file_bridge(); }

void Connection::start_clip_file_bridge() {
  if (!env_.clip_channels || clip_bridge_.joinable()) return;
  auto ch = env_.clip_channels->get_or_create_server_clip_channel(args_.id);
  clip_bridge_ = std::thread([ch, inner = *inner_] {
    while (auto record = ch->recv()) {
      kmr::Message m;
      m.set_cliprdr(std::move(*record));
      inner.send(std::move(m));
    }
  });
}

void Connection::stop_clip_file_bridge() {
  if (!clip_bridge_.joinable()) return;
  // Closing the channel ends the bridge's wait.
  env_.clip_channels->remove_clipboard_channel(args_.id);
  clip_bridge_.join();
}

void Connection::on_clipboard(kmr::Message msg) {
  if (kind_ != SessionKind::kRemoteDesktop || !perms_.clipboard || choices_.disable_clipboard) return;
  if (!env_.update_clipboard) {
    KMR_LOG_DEBUG(logger, "#{} no local clipboard to write to", args_.id);
    return;
  }
  std::vector<kmr::Clipboard> items;
  if (msg.has_clipboard()) {
    items.push_back(std::move(msg.mut_clipboard()));
  } else {
    items = std::move(msg.mut_multi_clipboards().clipboards);
  }
  env_.update_clipboard(std::move(items));
}

asio::awaitable<void> Connection::on_cliprdr(kmr::Cliprdr c) {
  const CC kind = c.union_case();
  if (kind == CC::kFiles) {
    KMR_LOG_DEBUG(logger, "#{} file audit: {} clipboard files from the peer", args_.id, c.files().files.size());
    co_return;
  }
  // With one-way transfer the peer may not pull data from this clipboard.
  if ((kind == CC::kFormatDataRequest || kind == CC::kFileContentsRequest) && one_way().file_transfer) co_return;
  if (!login_request_ || !supports_file_clipboard(login_request_->version) || !perms_.file ||
      !choices_.enable_file_transfer || !env_.file_clipboard_context || !env_.local_files) {
    co_return;
  }
  auto answers = clipboard_file::dispatch_peer_clip_file(clipboard_file::ClipboardSide::Host, args_.id, c,
                                                         *env_.file_clipboard_context, *env_.local_files);
  for (auto& a : answers) {
    if (a.has_cliprdr() && a.cliprdr().has_files()) {
      KMR_LOG_DEBUG(logger, "#{} file audit: {} clipboard files to the peer", args_.id,
                    a.cliprdr().files().files.size());
      continue;
    }
    co_await send(a);
  }
}

asio::awaitable<bool> Connection::handle_local_clipboard(const kmr::Cliprdr& c) {
  if (!login_request_ || !supports_file_clipboard(login_request_->version)) co_return false;
  if (!authorized_) {
    KMR_LOG_DEBUG(logger, "Discarding file clipboard message before authorization");
    co_return false;
  }
  const CC kind = c.union_case();
  const bool stopping_allowed = kind == CC::kReady || kind == CC::kFormatList || kind == CC::kFormatDataRequest;
  const bool file_transfer_enabled = perms_.file && choices_.enable_file_transfer;
  const bool stop = stopping_allowed && !file_transfer_enabled;
  KMR_LOG_DEBUG(logger,
                "Process clipboard message from clip, stop: {}, is_stopping_allowed: {}, file_transfer_enabled: {}",
                stop, stopping_allowed, file_transfer_enabled);
  if (stop) co_return false;
  // With one-way transfer this side never announces its own files.
  if ((kind == CC::kReady || kind == CC::kFormatList) && one_way().file_transfer) co_return false;
  co_return true;
}

}  // namespace marivolte::server::connection
