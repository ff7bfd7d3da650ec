#include "ipc/block_frames.hpp"

#include <sodium.h>

#include <string>

namespace marivolte::ipc {

namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The block that travels in the frame after the message, if the message has one.
const kmr_common::Bytes* block_of(const Data& d) {
  if (const auto* b = std::get_if<data::FileBlockFromCM>(&d)) return &b->data;
  if (const auto* f = std::get_if<data::FS>(&d)) {
    if (const auto* w = std::get_if<fs::WriteBlock>(&f->value)) return &w->data;
  }
  return nullptr;
}

kmr_common::Bytes* mutable_block_of(Data& d) { return const_cast<kmr_common::Bytes*>(block_of(d)); }

}  // namespace

UndecodableFrame undecodable_frame_policy(std::string_view channel_postfix) {
  return channel_postfix == "_cm" ? UndecodableFrame::kCloseLink : UndecodableFrame::kDrop;
}

kmr_common::Status send_data(FrameSink& sink, const Data& d) {
  KMR_TRY_ASSIGN(std::string text, try_serialize_ipc_data(d));
  kmr_common::Status st = sink.write_frame(as_bytes(text));
  if (carries_secret(d) && !text.empty()) sodium_memzero(text.data(), text.size());
  return st;
}

kmr_common::Status send_raw(FrameSink& sink, std::span<const uint8_t> bytes) { return sink.write_frame(bytes); }

kmr_common::Status write_message(FrameSink& sink, const Data& d) {
  const kmr_common::Bytes* block = block_of(d);
  if (!block) return send_data(sink, d);
  // The JSON goes without the bytes ("data":[] for a WriteBlock).
  Data head = d;
  *mutable_block_of(head) = kmr_common::Bytes();
  KMR_TRY(send_data(sink, head));
  return send_raw(sink, block->span());
}

kmr_common::Result<kmr_common::Bytes> read_raw(FrameSource& source) {
  KMR_TRY_ASSIGN(std::optional<kmr_common::Bytes> frame, source.read_frame());
  if (!frame) return kmr_common::make_error("reset by the peer");
  return std::move(*frame);
}

kmr_common::Result<std::optional<Data>> read_message(FrameSource& source, UndecodableFrame policy) {
  KMR_TRY_ASSIGN(kmr_common::Bytes frame, read_raw(source));
  auto decoded = deserialize_ipc_data(frame.view());
  if (!decoded.ok()) {
    if (policy == UndecodableFrame::kCloseLink) {
      return kmr_common::make_error("undecodable frame on the link: " + decoded.error().message());
    }
    return std::optional<Data>();
  }
  Data d = std::move(decoded).value();
  if (kmr_common::Bytes* block = mutable_block_of(d)) {
    // Whatever the JSON held, the bytes are those of the next frame.
    KMR_TRY_ASSIGN(*block, read_raw(source));
  }
  return std::optional<Data>(std::move(d));
}

}  // namespace marivolte::ipc
