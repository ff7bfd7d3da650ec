#include "clipboard/content.hpp"

#include <cctype>
#include <thread>

#include "clipboard/errors.hpp"
#include "clipboard_file/clipboard_file.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/clipboard_rules.hpp"

namespace marivolte::clipboard {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::clipboard"};

using platform::ClipboardFormats;
using platform::ClipboardItem;
using Kind = platform::ClipboardItemKind;
using F = kmr::ClipboardFormat;

const ClipboardFormats& content_formats() {
  static const ClipboardFormats f{
      {Kind::Text, Kind::Rtf, Kind::Html, Kind::ImageRgba, Kind::ImagePng, Kind::ImageSvg, Kind::FileUrls},
      {std::string(kXmlSpreadsheet), std::string(kOwnerMarker)}};
  return f;
}

bool is_owner_marker(const ClipboardItem& i) {
  return i.kind == Kind::Special && i.special_name == kOwnerMarker;
}

// Texts may be empty here (an empty Text is dropped later, after the owner
// check); a file list or an image without bytes is no entry at all.
bool carries_content(const ClipboardItem& i) {
  switch (i.kind) {
    case Kind::FileUrls: return !i.urls.empty();
    case Kind::ImagePng:
    case Kind::ImageRgba: return !i.data.empty();
    default: return true;
  }
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<kmr::Clipboard> record_of(const ClipboardItem& i, const protocol::CompressFn& compress) {
  const auto text = [&](F f) { return protocol::make_clipboard_item(f, kmr_common::Bytes::from_string(i.text), compress); };
  switch (i.kind) {
    case Kind::Text: return text(F::Text);
    case Kind::Rtf: return text(F::Rtf);
    case Kind::Html: return text(F::Html);
    case Kind::ImageSvg: return text(F::ImageSvg);
    case Kind::ImagePng: return protocol::make_clipboard_item(F::ImagePng, i.data, compress);
    case Kind::ImageRgba:
      return protocol::make_clipboard_item(F::ImageRgba, i.data, compress, static_cast<int32_t>(i.width),
                                           static_cast<int32_t>(i.height));
    case Kind::Special: return protocol::make_clipboard_item(F::Special, i.data, compress, 0, 0, i.special_name);
    case Kind::FileUrls: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ClipboardItem> item_of(const kmr::Clipboard& r) {
  ClipboardItem i;
  const std::string_view bytes(reinterpret_cast<const char*>(r.content.data()), r.content.size());
  const auto text = [&](Kind k) -> std::optional<ClipboardItem> {
    if (!kmr_common::is_valid_utf8(bytes)) return std::nullopt;
    i.kind = k;
    i.text = std::string(bytes);
    return i;
  };
  switch (r.format) {
    case F::Text: return text(Kind::Text);
    case F::Rtf: return text(Kind::Rtf);
    case F::Html: return text(Kind::Html);
    case F::ImageSvg:
      i.kind = Kind::ImageSvg;
      if (kmr_common::is_valid_utf8(bytes)) i.text = std::string(bytes);
      return i;
    case F::ImagePng:
      i.kind = Kind::ImagePng;
      i.data = r.content;
      return i;
    case F::ImageRgba:
      i.kind = Kind::ImageRgba;
      i.width = static_cast<uint32_t>(r.width);
      i.height = static_cast<uint32_t>(r.height);
      i.data = r.content;
      return i;
    case F::Special:
      i.kind = Kind::Special;
      i.special_name = r.special_name;
      i.data = r.content;
      return i;
    default:
      return std::nullopt;
  }
}

ClipboardItem owner_marker(ClipboardSide side) {
  ClipboardItem m;
  m.kind = Kind::Special;
  m.special_name = std::string(kOwnerMarker);
  const uint8_t byte = side == ClipboardSide::Host ? 1 : 2;
  m.data = kmr_common::Bytes(&byte, 1);
  return m;
}

}  // namespace

std::string_view side_text(ClipboardSide side) { return side == ClipboardSide::Host ? "host" : "client"; }

bool is_paste_temp_file_url(const std::vector<std::string>& urls) {
  if (urls.size() != 1) return false;
  const std::string_view u = urls.front();
  for (std::string_view prefix : {std::string_view("file:///tmp/.veltrano_"), std::string_view("//tmp/.veltrano_"),
                                  std::string_view("file:////tmp/.veltrano_")}) {
    if (u.starts_with(prefix) && is_uuid(u.substr(prefix.size()))) return true;
  }
  return false;
}

ClipboardAccess::ClipboardAccess(Options options) : options_(std::move(options)) {
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

kmr_common::Result<std::vector<ClipboardItem>> ClipboardAccess::get_clipboard_formats_retry(
    const ClipboardFormats& formats) {
  const std::string occupied = ::clipboard::clipboard_occupied().text;
  for (int attempt = 1; attempt <= kOccupiedAttempts; ++attempt) {
    auto items = options_.pasteboard->read(formats);
    if (items) {
      std::vector<ClipboardItem> present;
      for (auto& i : *items) {
        if (!carries_content(i)) continue;
        present.push_back(std::move(i));
      }
      return present;
    }
    if (items.error() != occupied) {
      KMR_LOG_ERROR(logger, "Failed to get clipboard formats, {}", items.error());
      return items.error_value();
    }
    KMR_LOG_DEBUG(logger, "Failed to get clipboard formats, clipboard is occupied, retrying... {}", attempt);
    options_.sleep(kOccupiedWait);
  }
  return kmr_common::make_error("Failed to get clipboard formats, clipboard is occupied, " +
                                std::to_string(kOccupiedAttempts) + " retries failed");
}

kmr_common::Result<std::vector<ClipboardItem>> ClipboardAccess::get_clipboard_items(const ClipboardFormats& formats,
                                                                                    bool skip_owner_check) {
  std::lock_guard lock(access_mu_);
  KMR_TRY_ASSIGN(std::vector<ClipboardItem> items, get_clipboard_formats_retry(formats));
  if (!skip_owner_check) {
    for (const ClipboardItem& i : items) {
      if (is_owner_marker(i) && !i.data.empty() && (i.data.data()[0] & 0x03) != 0) return std::vector<ClipboardItem>{};
    }
  }
  std::vector<ClipboardItem> out;
  for (ClipboardItem& i : items) {
    if (is_owner_marker(i) || (i.kind == Kind::Text && i.text.empty())) continue;
    out.push_back(std::move(i));
  }
  return out;
}

std::optional<ClipboardContent> ClipboardAccess::get_clipboard_content(bool skip_owner_check) {
  auto items = get_clipboard_items(content_formats(), skip_owner_check);
  if (!items) {
    KMR_LOG_ERROR(logger, "Failed to get clipboard content. {}", items.error());
    return std::nullopt;
  }
  if (items->empty()) return std::nullopt;
  for (const ClipboardItem& i : *items) {
    if (i.kind == Kind::FileUrls) return std::nullopt;
  }
  ClipboardContent c;
  for (const ClipboardItem& i : *items) {
    if (auto r = record_of(i, options_.compress)) c.records.push_back(std::move(*r));
  }
  kmr::MultiClipboards multi;
  multi.clipboards = c.records;
  c.message.set_multi_clipboards(std::move(multi));
  return c;
}

std::optional<std::vector<std::string>> ClipboardAccess::get_clipboard_file_urls() {
  auto items = get_clipboard_items(ClipboardFormats{{Kind::FileUrls}, {std::string(kOwnerMarker)}}, false);
  if (!items) {
    KMR_LOG_ERROR(logger, "Failed to get clipboard file urls. {}", items.error());
    return std::nullopt;
  }
  for (ClipboardItem& i : *items) {
    if (i.kind == Kind::FileUrls) {
      if (i.urls.empty()) return std::nullopt;
      return std::move(i.urls);
    }
  }
  return std::nullopt;
}

std::optional<kmr::Message> ClipboardAccess::initial_clipboard_message(std::string_view version,
                                                                       std::string_view platform) {
  auto content = get_clipboard_content(true);
  if (!content || content->records.empty()) return std::nullopt;
  return protocol::clipboard_message_for_peer(content->records, version, platform);
}

void ClipboardAccess::update_clipboard(std::vector<kmr::Clipboard> records, ClipboardSide side) {
  writer_.post([this, records = std::move(records), side]() mutable { write_records(std::move(records), side); });
}

void ClipboardAccess::try_empty_clipboard_files(ClipboardSide side, int32_t conn_id,
                                                clipboard_file::FileClipboardContext* files) {
  writer_.post([this, side, conn_id, files] {
    if (options_.pasteboard != nullptr) {
      std::lock_guard lock(access_mu_);
      ClipboardFormats formats;
      formats.kinds.push_back(Kind::FileUrls);
      auto items = get_clipboard_formats_retry(formats);
      if (items) {
        for (const ClipboardItem& i : *items) {
          if (i.kind != Kind::FileUrls || !is_paste_temp_file_url(i.urls)) continue;
          ClipboardItem text;
          text.kind = Kind::Text;
          std::vector<ClipboardItem> replacement;
          replacement.push_back(std::move(text));
          replacement.push_back(owner_marker(side));
          (void)options_.pasteboard->write(replacement);
          break;
        }
      }
    }
    if (files == nullptr) return;
    if (auto s = files->empty_clipboard(conn_id); !s) {
      KMR_LOG_ERROR(logger, "Failed to empty clipboard files: {}", s.error());
    }
  });
}

void ClipboardAccess::drain_writes() { writer_.drain(); }

uint64_t ClipboardAccess::change_count() {
  return options_.pasteboard != nullptr ? options_.pasteboard->change_count() : 0;
}

void ClipboardAccess::write_records(std::vector<kmr::Clipboard> records, ClipboardSide side) {
  std::vector<ClipboardItem> items;
  kmr::MultiClipboards multi;
  multi.clipboards = std::move(records);
  for (kmr::Clipboard& usable : protocol::usable_clipboard_items(multi, options_.decompress)) {
    if (auto i = item_of(usable)) items.push_back(std::move(*i));
  }
  if (items.empty()) return;
  items.push_back(owner_marker(side));
  std::lock_guard lock(access_mu_);
  if (auto s = options_.pasteboard->write(items); !s) {
    KMR_LOG_DEBUG(logger, "Failed to set clipboard: {}", s.error());
  } else {
    KMR_LOG_DEBUG(logger, "clipboard updated on {}", side_text(side));
  }
}

}  // namespace marivolte::clipboard
