#include "client/clipboard_session.hpp"

#include <boost/asio/post.hpp>

#include "clipboard/content.hpp"
#include "clipboard/local_file.hpp"
#include "clipboard_file/clipboard_file.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/version.hpp"

namespace marivolte::client {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};

using C = kmr::Cliprdr::UnionCase;

const char* text(bool b) { return b ? "true" : "false"; }

}  // namespace

bool allow_sync_clipboard_between_sessions() {
  constexpr std::string_view key = "allow-sync-clipboard-between-sessions";
  return kmr_common::config::option2bool(key, kmr_common::config::LocalConfig::get_option(key));
}

SessionClipboard::SessionClipboard(ClipboardSessionContext& session, SessionClipboardDeps deps)
    : session_(session), deps_(std::move(deps)) {}

SessionClipboard::~SessionClipboard() { worker_.join(); }

void SessionClipboard::try_empty_files() {
  if (deps_.access == nullptr) return;
  deps_.access->try_empty_clipboard_files(marivolte::clipboard::ClipboardSide::Client, session_.clip_conn_id(),
                                          deps_.file_context);
}

void SessionClipboard::sync_initial_clipboard() {
  if (!session_.has_peer_info()) {
    KMR_LOG_ERROR(logger, "Cannot start initial clipboard sync without peer information");
    return;
  }
  const std::string version = session_.peer_version();
  const std::string platform = session_.peer_platform();
  initial_clipboard_pending_ = true;
  boost::asio::post(worker_, [this, version, platform] {
    // Read first: a change after this point shows as a moved counter.
    const uint64_t sequence = deps_.sequence ? deps_.sequence() : 0;
    std::optional<kmr::Message> result;
    if (session_.is_clipboard_enabled()) {
      if (deps_.access == nullptr) {
        KMR_LOG_WARN(logger, "Failed to create clipboard context for initial sync: no clipboard");
      } else {
        result = deps_.access->initial_clipboard_message(version, platform);
      }
      // The user may have switched the clipboard off while it was read.
      if (result && !session_.is_clipboard_enabled()) result.reset();
    }
    if (!session_.queue_initial_clipboard(std::move(result), sequence)) {
      KMR_LOG_DEBUG(logger, "Failed to send initial clipboard result: channel closed");
    }
  });
}

std::optional<kmr::Message> SessionClipboard::on_initial_clipboard(std::optional<kmr::Message> message,
                                                                   uint64_t sequence) {
  if (!initial_clipboard_pending_) return std::nullopt;  // something newer went across already
  initial_clipboard_pending_ = false;
  if (!session_.is_clipboard_enabled()) return std::nullopt;
  if (deps_.sequence && sequence != deps_.sequence()) {
    // The clipboard changed while it was read: read the newer one.
    sync_initial_clipboard();
    return std::nullopt;
  }
  return message;
}

std::vector<kmr::Message> SessionClipboard::on_local_clip_file(const ClipboardFile& item) {
  if (const auto* notice = std::get_if<ClipboardNotice>(&item)) {
    session_.msgbox(notice->type, notice->title, notice->text, "");
    return {};
  }
  const kmr::Cliprdr& msg = std::get<kmr::Cliprdr>(item);
  if (!session_.has_peer_info()) {
    KMR_LOG_DEBUG(logger, "Discarding local file clipboard message before login");
    return {};
  }
  const auto kind = msg.union_case();
  const bool is_stopping_allowed = kind == C::kReady || kind == C::kFormatList || kind == C::kFormatDataRequest;
  const bool server_file_transfer_enabled = session_.server_file_transfer_enabled();
  const bool file_transfer_enabled = session_.file_copy_paste();
  const bool view_only = session_.view_only();
  const bool stop = is_stopping_allowed && (view_only || !server_file_transfer_enabled || !file_transfer_enabled);
  KMR_LOG_DEBUG(logger,
                "Process clipboard message from system, view_only: {}, stop: {}, is_stopping_allowed: {}, "
                "server_file_transfer_enabled: {}, file_transfer_enabled: {}",
                text(view_only), text(stop), text(is_stopping_allowed), text(server_file_transfer_enabled),
                text(file_transfer_enabled));
  if (stop) return {};
  KMR_LOG_DEBUG(logger, "Send system clipboard message to remote");
  if (kind == C::kFormatList) initial_clipboard_pending_ = false;
  std::vector<kmr::Message> out;
  out.push_back(clipboard_file::convert_clipboard_data(msg));
  return out;
}

void SessionClipboard::on_peer_clipboard(const kmr::Message& message, bool allow_between_sessions) {
  if (session_.peer_option("disable-clipboard") == "Y" || session_.peer_option("view-only") == "Y") return;
  if (session_.is_clipboard_enabled() && allow_between_sessions) {
    session_.sync_clipboard_to_sessions(message, false, session_.session_id());
  }
  initial_clipboard_pending_ = false;
  std::vector<kmr::Clipboard> records;
  if (message.has_clipboard()) {
    records.push_back(message.clipboard());
  } else if (message.has_multi_clipboards()) {
    records = message.multi_clipboards().clipboards;
  }
  if (records.empty() || deps_.access == nullptr) return;
  deps_.access->update_clipboard(std::move(records), marivolte::clipboard::ClipboardSide::Client);
}

std::vector<kmr::Message> SessionClipboard::on_peer_cliprdr(const kmr::Cliprdr& message) {
  if (!session_.has_peer_info()) {
    KMR_LOG_DEBUG(logger, "Discarding incoming file clipboard message before login");
    return {};
  }
  KMR_LOG_DEBUG(logger, "handling cliprdr msg from server peer");
  const auto kind = message.union_case();
  if (kind == C::kFormatList && session_.clip_conn_id() != session_.registered_clip_conn_id().value_or(0)) {
    return {};
  }
  const std::optional<kmr::Cliprdr> record = clipboard_file::convert_clipboard_message(message);
  if (!record) {
    KMR_LOG_WARN(logger, "failed to decode cliprdr msg from server peer");
    return {};
  }
  const bool is_stopping_allowed = kind == C::kReady || kind == C::kFormatList;
  const bool file_transfer_enabled = session_.is_file_clipboard_enabled();
  const bool stop = is_stopping_allowed && !file_transfer_enabled;
  KMR_LOG_DEBUG(logger, "Process clipboard message from server peer, stop: {}, is_stopping_allowed: {}, file_transfer_enabled: {}",
                text(stop), text(is_stopping_allowed), text(file_transfer_enabled));
  if (stop) return {};
  if (deps_.file_context != nullptr) {
    if (auto s = deps_.file_context->recreate_file_clipboard_context(); !s) {
      KMR_LOG_ERROR(logger, "failed to restart clipboard context: {}", s.error());
    }
  }
  if (!protocol::version_at_least(session_.peer_version(), protocol::kVersionFileClipboard)) return {};
  if (kind == C::kFormatList) initial_clipboard_pending_ = false;
  const int32_t conn = session_.clip_conn_id();
  switch (kind) {
    case C::kReady:
    case C::kFormatListResponse:
    case C::kFormatDataRequest:
    case C::kFileContentsRequest:
      if (deps_.files == nullptr) return {};
      return clipboard_file::handle_clip_file_msg(clipboard_file::ClipboardSide::Client, *record, conn, *deps_.files);
    default:
      if (deps_.file_context == nullptr) return {};
      if (auto s = deps_.file_context->send_clip_file_to_context(conn, *record); !s) {
        KMR_LOG_ERROR(logger, "failed to handle cliprdr msg: {}", s.error());
      }
      return {};
  }
}

}  // namespace marivolte::client
