#include "clipboard_file/clipboard_file.hpp"

#include <chrono>

#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/clipboard_rules.hpp"

namespace marivolte::clipboard_file {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::clipboard_file::unix_file_clip"};
const kmr_common::log::Logger context_logger{"clipboard::context_send"};

kmr_common::config::LogThrottle read_failures{std::chrono::seconds(5)};

kmr::Cliprdr format_data_response(int32_t flags, kmr_common::Bytes data) {
  kmr::CliprdrServerFormatDataResponse r;
  r.msg_flags = flags;
  r.format_data = std::move(data);
  kmr::Cliprdr c;
  c.set_format_data_response(std::move(r));
  return c;
}

}  // namespace

std::string_view side_text(ClipboardSide side) { return side == ClipboardSide::Host ? "host" : "client"; }

kmr::Message convert_clipboard_data(kmr::Cliprdr record) {
  kmr::Message m;
  m.set_cliprdr(std::move(record));
  return m;
}

std::optional<kmr::Cliprdr> convert_clipboard_message(const kmr::Cliprdr& msg) {
  using C = kmr::Cliprdr::UnionCase;
  switch (msg.union_case()) {
    case C::kReady:
    case C::kFormatList:
    case C::kFormatListResponse:
    case C::kFormatDataRequest:
    case C::kFormatDataResponse:
    case C::kFileContentsRequest:
    case C::kFileContentsResponse:
    case C::kTryEmpty:
      return msg;
    default:
      return std::nullopt;
  }
}

std::vector<kmr::Message> handle_clip_file_msg(ClipboardSide side, const kmr::Cliprdr& record, int32_t conn_id,
                                               ::clipboard::LocalFileServer& server) {
  using C = kmr::Cliprdr::UnionCase;
  KMR_LOG_DEBUG(logger, "got clipfile from client peer, side: {}", side_text(side));
  std::vector<kmr::Message> out;
  switch (record.union_case()) {
    case C::kReady:
      KMR_LOG_DEBUG(logger, "client is ready for clipboard");
      break;
    case C::kFormatDataRequest: {
      KMR_LOG_DEBUG(logger, "requested format id: {}", record.format_data_request().requested_format_id);
      kmr_common::Bytes block = server.file_list_descriptor_for_conn(conn_id);
      const int32_t flags = block.empty() ? protocol::kCliprdrFail : protocol::kCliprdrOk;
      out.push_back(convert_clipboard_data(format_data_response(flags, std::move(block))));
      break;
    }
    case C::kFileContentsRequest: {
      const kmr::CliprdrFileContentsRequest& r = record.file_contents_request();
      KMR_LOG_DEBUG(logger,
                    "file contents request: stream_id: {}, list_index: {}, dw_flags: {}, n_position_low: {}, "
                    "n_position_high: {}, cb_requested: {}",
                    r.stream_id, r.list_index, r.dw_flags, r.n_position_low, r.n_position_high, r.cb_requested);
      for (auto& result : server.handle_file_contents_request(conn_id, ::clipboard::ContentsRequest::from(r))) {
        if (result) {
          out.push_back(convert_clipboard_data(std::move(*result)));
          continue;
        }
        // Answered as failed, so the peer's paste ends instead of waiting.
        out.push_back(convert_clipboard_data(protocol::file_contents_failure(r.stream_id)));
        if (auto line = read_failures.line("failed to read file contents: " + result.error())) {
          KMR_LOG_ERROR(logger, "{}", *line);
        }
      }
      break;
    }
    default:
      break;
  }
  return out;
}

kmr_common::Status FileClipboardContext::recreate_file_clipboard_context() {
  std::lock_guard lock(mu_);
  if (context_) return {};
  KMR_TRY_ASSIGN(context_, factory_());
  KMR_LOG_INFO(context_logger, "clipboard context for file transfer recreated.");
  return {};
}

kmr_common::Status FileClipboardContext::send_clip_file_to_context(int32_t conn_id, const kmr::Cliprdr& record) {
  std::lock_guard lock(mu_);
  if (!context_) return {};
  return context_->handle_clip_file(conn_id, record);
}

kmr_common::Status FileClipboardContext::empty_clipboard(int32_t conn_id) {
  std::lock_guard lock(mu_);
  if (!context_ || context_->empty_clipboard(conn_id)) return kmr_common::ok_status();
  return kmr_common::make_error("Failed to empty clipboard files for conn_id " + std::to_string(conn_id));
}

std::vector<kmr::Message> dispatch_peer_clip_file(ClipboardSide side, int32_t conn_id, const kmr::Cliprdr& msg,
                                                  FileClipboardContext& context, ::clipboard::LocalFileServer& server) {
  using C = kmr::Cliprdr::UnionCase;
  const std::optional<kmr::Cliprdr> record = convert_clipboard_message(msg);
  if (!record) {
    KMR_LOG_DEBUG(logger, "clipboard file message without a record form dropped");
    return {};
  }
  switch (record->union_case()) {
    case C::kFormatList:
    case C::kFormatDataResponse:
    case C::kFileContentsResponse:
    case C::kTryEmpty: {
      kmr_common::Status s = context.recreate_file_clipboard_context();
      if (s) s = context.send_clip_file_to_context(conn_id, *record);
      if (!s) KMR_LOG_ERROR(logger, "clipboard file from {} conn {}: {}", side_text(side), conn_id, s.error());
      return {};
    }
    default:
      return handle_clip_file_msg(side, *record, conn_id, server);
  }
}

}  // namespace marivolte::clipboard_file
