/*
 * Builds the one decoder for a stream's format and turns each batch of encoded frames into at most
 * one RGB picture. handle_video_frame() goes by the message's union case: VP8, VP9 and AV1 run
 * through decode_software(), which decodes the whole batch, flushes and converts the newest
 * picture, while H.264 and H.265 batches go to the hardware decoder as they are. A converted
 * software picture stays in last_ as pointers into the decoder's buffers or held_, which lets
 * convert_again() redraw without decoding. The next software batch drops last_ before it touches
 * those buffers.
 */
#include "variz/common/video_decoder.hpp"

#include <cstring>

#include "kmr_common/log/log.hpp"

namespace variz {
namespace {

const kmr_common::log::Logger logger{"variz::common::codec"};

std::string luid_text(const std::optional<int64_t>& luid) {
  return luid ? fmt::format("Some({})", *luid) : "None";
}

}  // namespace

// The hardware layer of the process is used during construction only; no reference to it is kept.
VideoDecoder::VideoDecoder(CodecFormat format, std::optional<int64_t> luid)
    : VideoDecoder(format, luid, process_codec_context()->hw()) {}

VideoDecoder::VideoDecoder(CodecFormat format, std::optional<int64_t> luid, HwCodecLayer& hw) : format_(format) {
  const std::string_view name = codec_format_name(format);
  KMR_LOG_INFO(logger, "try create new decoder, format: {}, _luid: {}", name, luid_text(luid));
  bool created = false;
  auto report = [&](const std::string& what, const kmr_common::Error& e) {
    KMR_LOG_ERROR(logger, "create {} decoder failed: {}", what, e.text);
  };
  switch (format) {
    case CodecFormat::VP8:
    case CodecFormat::VP9:
    case CodecFormat::AV1: {
      // Called on the spot so that an early return from KMR_TRY_ASSIGN ends up in d. A constructor
      // has no result to return, so a module that cannot be opened and a decoder that cannot be
      // created are both reported below.
      auto d = [&]() -> kmr_common::Result<std::unique_ptr<YuvDecoderApi>> {
        KMR_TRY_ASSIGN(const SoftwareCodecs* codecs, software_codecs(format));
        return codecs->new_decoder(format);
      }();
      if (d.ok()) {
        (format == CodecFormat::VP8 ? vp8_ : format == CodecFormat::VP9 ? vp9_ : av1_) = std::move(d).value();
        created = true;
      } else {
        report(format == CodecFormat::AV1 ? std::string("AV1") : std::string(name), d.error_value());
      }
      break;
    }
    case CodecFormat::H264:
    case CodecFormat::H265: {
      auto d = hw.new_decoder(format);
      if (d.ok()) {
        (format == CodecFormat::H264 ? h264_ : h265_) = std::move(d).value();
        created = true;
      } else {
        report(std::string(name) + " ram", d.error_value());
      }
      break;
    }
    // Leaves `created` false, so the facade exists but valid() is false and handle_video_frame()
    // answers with an error.
    case CodecFormat::Unknown:
      KMR_LOG_ERROR(logger, "unknown codec format, cannot create decoder");
      break;
  }
  if (created) {
    KMR_LOG_INFO(logger, "create {} decoder success", name);
    valid_ = true;
  } else {
    KMR_LOG_ERROR(logger, "failed to create {} decoder", name);
  }
}

// Every frame has to go through the decoder, since later frames may refer to earlier ones, but
// only the newest picture is worth converting. Returns false when neither the frames nor the flush
// gave a picture.
kmr_common::Result<bool> VideoDecoder::decode_software(YuvDecoderApi& dec, const kmr::EncodedVideoFrames& frames,
                                                       ImageRgb& rgb, kmr::Chroma* chroma) {
  std::optional<YuvPicture> last;
  // A picture lives in the decoder's buffers until its next decode call.
  auto hold = [&](YuvPicture& pic) {
    // Chroma of 4:2:0 is half the size, rounded up so that an odd edge keeps its samples: 1365 x
    // 767 gives chroma planes of 683 x 384. In 4:4:4 all three planes have the full size.
    const uint32_t cw = pic.pixfmt == Pixfmt::I444 ? pic.w : (pic.w + 1) / 2;
    const uint32_t ch = pic.pixfmt == Pixfmt::I444 ? pic.h : (pic.h + 1) / 2;
    for (int i = 0; i < 3; ++i) {
      const uint32_t w = i == 0 ? pic.w : cw, h = i == 0 ? pic.h : ch;
      held_[i].resize(size_t{w} * h);
      for (uint32_t y = 0; y < h; ++y) {
        // Copied row by row because the decoder's stride may exceed the width. The copy is packed,
        // so pic's pointers and strides are redirected to held_ with the stride equal to the
        // width.
        std::memcpy(held_[i].data() + size_t{y} * w, pic.planes[i] + size_t{y} * pic.strides[i], w);
      }
      pic.planes[i] = held_[i].data();
      pic.strides[i] = static_cast<int>(w);
    }
  };
  auto convert = [&](const YuvPicture& pic) -> kmr_common::Result<bool> {
    // Written only when there is a picture to convert, so a batch without one leaves the caller's
    // value untouched.
    if (chroma) *chroma = pic.pixfmt == Pixfmt::I444 ? kmr::Chroma::I444 : kmr::Chroma::I420;
    auto done = picture_to_rgb(pic, rgb, &scaled_);
    // Copies the description of the picture, not its samples. It is kept only after a conversion
    // that returned true, so convert_again() repeats nothing that failed or gave no picture.
    if (done.ok() && *done) last_ = pic;
    return done;
  };
  // The decoder is about to reuse its buffers.
  last_.reset();
  // What was decoded before a failing frame still reaches the UI.
  auto fail = [&](const kmr_common::Error& e) -> kmr_common::Result<bool> {
    if (last) (void)convert(*last);
    return e;
  };

  for (size_t i = 0; i < frames.frames.size(); ++i) {
    auto pic = dec.decode(frames.frames[i].data.span());
    if (!pic.ok()) return fail(pic.error_value());
    if (*pic) {
      last = **pic;
      // The next decode may reuse the buffers. A flush only marks the decoder
      // flushed, so the picture of the last frame needs no copy.
      if (i + 1 < frames.frames.size()) hold(*last);
    }
  }
  // A picture that comes out only now is newer than those from the loop and replaces them.
  auto flushed = dec.flush();
  if (!flushed.ok()) return fail(flushed.error_value());
  if (*flushed) last = **flushed;
  if (!last) return false;
  return convert(*last);
}

// Software pictures come from last_, which is empty after a batch that gave no picture; the result
// is then false. The hardware decoders are asked to convert again themselves.
kmr_common::Result<bool> VideoDecoder::convert_again(ImageRgb& rgb) {
  if (vp8_ || vp9_ || av1_) return last_ ? picture_to_rgb(*last_, rgb, &scaled_) : false;
  if (h264_) return h264_->convert_again(rgb);
  if (h265_) return h265_->convert_again(rgb);
  return false;
}

// Dispatches on what the message carries, not on format_. As the constructor fills at most one
// decoder pointer, a message of another codec finds a null pointer and gets an error instead of a
// new decoder.
kmr_common::Result<bool> VideoDecoder::handle_video_frame(const kmr::VideoFrame& frame, ImageRgb& rgb,
                                                          kmr::Chroma* chroma) {
  using Case = kmr::VideoFrame::UnionCase;
  switch (frame.union_case()) {
    case Case::kVp9s:
      if (!vp9_) return kmr_common::make_error("vp9 decoder not available");
      return decode_software(*vp9_, frame.vp9s(), rgb, chroma);
    case Case::kVp8s:
      if (!vp8_) return kmr_common::make_error("vp8 decoder not available");
      return decode_software(*vp8_, frame.vp8s(), rgb, chroma);
    case Case::kAv1s:
      if (!av1_) return kmr_common::make_error("av1 decoder not available");
      return decode_software(*av1_, frame.av1s(), rgb, chroma);
    case Case::kH264s:
      // Hardware decoding is reported as 4:2:0 up front, so chroma is set even when the call then
      // fails.
      if (chroma) *chroma = kmr::Chroma::I420;
      if (!h264_) return kmr_common::make_error("don't support h264!");
      return h264_->decode(frame.h264s(), rgb);
    case Case::kH265s:
      if (chroma) *chroma = kmr::Chroma::I420;
      if (!h265_) return kmr_common::make_error("don't support h265!");
      return h265_->decode(frame.h265s(), rgb);
    default:
      return kmr_common::make_error("unsupported video frame type!");
  }
}

kmr::SupportedDecoding VideoDecoder::supported_decodings(std::optional<std::string_view> peer_id,
                                                         bool use_texture_render, std::optional<int64_t> luid,
                                                         const std::vector<CodecFormat>& mark_unsupported) {
  // Keeps the context alive while its options and hardware layer are in use by the call below.
  auto ctx = process_codec_context();
  return variz::supported_decodings(peer_id, use_texture_render, luid, mark_unsupported, ctx->options(), ctx->hw());
}

}  // namespace variz
