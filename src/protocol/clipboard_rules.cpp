#include "protocol/clipboard_rules.hpp"

#include <algorithm>

#include "kmr_common/compress/compress.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/version.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::clipboard"};

using kmr_common::make_error;
using F = kmr::ClipboardFormat;

bool known_format(F f) {
  switch (f) {
    case F::Text:
    case F::Rtf:
    case F::Html:
    case F::ImageRgba:
    case F::ImagePng:
    case F::ImageSvg:
    case F::Special: return true;
  }
  return false;
}

}  // namespace

kmr::Clipboard make_clipboard_item(F format, const kmr_common::Bytes& content, const CompressFn& compress,
                                   int32_t width, int32_t height, std::string special_name) {
  kmr::Clipboard c;
  c.format = format;
  c.width = width;
  c.height = height;
  c.special_name = std::move(special_name);
  // A PNG file is compressed already.
  MaybeCompressed m = format == F::ImagePng ? MaybeCompressed{content, false} : compress_if_shorter(content, compress);
  c.content = std::move(m.data);
  c.compress = m.compressed;
  return c;
}

bool peer_takes_multi_clipboards(std::string_view version, std::string_view platform) {
  if (!version_at_least(version, kVersionMultiClipboards)) return false;
  if (platform.empty() || platform == "iOS") return false;
  if (platform == "Android") return version_at_least(version, kVersionMultiClipboardsAndroid);
  return true;
}

std::optional<kmr::Message> clipboard_message_for_peer(const std::vector<kmr::Clipboard>& items,
                                                       std::string_view version, std::string_view platform) {
  kmr::Message msg;
  if (peer_takes_multi_clipboards(version, platform)) {
    if (items.empty()) return std::nullopt;
    kmr::MultiClipboards multi;
    multi.clipboards = items;
    msg.set_multi_clipboards(std::move(multi));
    return msg;
  }
  for (const kmr::Clipboard& c : items) {
    if (c.format == F::Text) {
      msg.set_clipboard(c);
      return msg;
    }
  }
  return std::nullopt;
}

kmr_common::Result<kmr::Clipboard> usable_clipboard_item(const kmr::Clipboard& item, const DecompressFn& decompress) {
  if (!known_format(item.format)) {
    return make_error("unknown clipboard format " + std::to_string(kmr_proto::to_i32(item.format)));
  }
  KMR_TRY_ASSIGN(kmr_common::Bytes content,
                 decompress_payload(item.content, item.compress, decompress, "clipboard content"));
  if (item.format == F::ImageRgba) {
    const bool sized = item.width > 0 && item.height > 0 &&
                       content.size() == static_cast<uint64_t>(item.width) * static_cast<uint64_t>(item.height) * 4;
    if (!sized) return make_error("RGBA clipboard image does not match its size");
  }
  kmr::Clipboard out = item;
  out.content = std::move(content);
  out.compress = false;
  return out;
}

std::vector<kmr::Clipboard> usable_clipboard_items(const kmr::MultiClipboards& multi,
                                                   const BoundedDecompressFn& decompress, size_t budget) {
  std::vector<kmr::Clipboard> out;
  size_t left = budget;
  const size_t total = multi.clipboards.size();
  for (size_t i = 0; i < total; ++i) {
    const kmr::Clipboard& c = multi.clipboards[i];
    bool over = !c.compress && c.content.size() > left;
    // The decoder stops at what the items before this one left.
    const DecompressFn within = [&](std::span<const uint8_t> d) -> kmr_common::Bytes {
      auto r = decompress(d, left);
      if (r.ok()) return std::move(r).value();
      over = r.error() == kmr_common::kDecompressedSizeExceeded;
      return {};
    };
    auto u = over ? kmr_common::Result<kmr::Clipboard>(make_error("over budget")) : usable_clipboard_item(c, within);
    if (over) {
      KMR_LOG_WARN(logger, "Refused {} of {} clipboard item(s): past the {} byte budget of one message", total - i,
                   total, budget);
      break;
    }
    if (u.ok()) {
      left -= u->content.size();
      out.push_back(std::move(*u));
    } else {
      KMR_LOG_WARN(logger, "Dropped clipboard item: {}", u.error());
    }
  }
  return out;
}

kmr::Cliprdr file_format_list() {
  kmr::CliprdrServerFormatList list;
  kmr::CliprdrFormat a;
  a.id = kFileGroupDescriptorWId;
  a.format = std::string(kFileGroupDescriptorW);
  kmr::CliprdrFormat b;
  b.id = kFileContentsId;
  b.format = std::string(kFileContents);
  list.formats = {a, b};
  kmr::Cliprdr c;
  c.set_format_list(std::move(list));
  return c;
}

kmr::Cliprdr file_contents_failure(int32_t stream_id) {
  kmr::CliprdrFileContentsResponse r;
  r.msg_flags = kCliprdrFail;
  r.stream_id = stream_id;
  kmr::Cliprdr c;
  c.set_file_contents_response(std::move(r));
  return c;
}

}  // namespace marivolte::protocol
