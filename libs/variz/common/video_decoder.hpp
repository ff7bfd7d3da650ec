// VideoDecoder: the decoder facade of a controlling-side session.
//
// The session's video thread owns one facade per stream, created for the
// stream's format; it holds the one matching decoder (VP8/VP9 over libvpx, AV1
// over libaom, both from the software codecs module; H.264/H.265 through the
// hardware codec layer), decodes every
// batch of a VideoFrame, keeps only the newest picture and converts it into the
// ImageRgb the UI reads (only the part the UI shows, at its size, when the
// ImageRgb names one). A facade and its ImageRgb are used by one thread at a
// time.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "variz/common/codec_context.hpp"
#include "variz/common/convert.hpp"
#include "variz/common/hw_codec.hpp"
#include "variz/common/software_codecs.hpp"

namespace variz {

class VideoDecoder {
 public:
  // Never fails: a decoder that cannot be created leaves valid() false. The
  // adapter id is only logged.
  VideoDecoder(CodecFormat format, std::optional<int64_t> luid);
  VideoDecoder(CodecFormat format, std::optional<int64_t> luid, HwCodecLayer& hw);

  CodecFormat format() const { return format_; }
  bool valid() const { return valid_; }

  // True when a new picture was written into rgb, false when the batch gave
  // none yet (not a failure of the format). On an error, the picture decoded
  // before the failing frame, if any, is already in rgb. chroma (optional)
  // receives the chroma of the picture.
  kmr_common::Result<bool> handle_video_frame(const kmr::VideoFrame& frame, ImageRgb& rgb, kmr::Chroma* chroma);

  // Converts the last picture written into an ImageRgb again, for the part
  // rgb names now (the window scrolled or zoomed while the peer's screen
  // stood still): true when a picture is there, false when none is kept.
  kmr_common::Result<bool> convert_again(ImageRgb& rgb);

  // What this side decodes and prefers, for the login request and option updates.
  static kmr::SupportedDecoding supported_decodings(std::optional<std::string_view> peer_id,
                                                    bool use_texture_render, std::optional<int64_t> luid,
                                                    const std::vector<CodecFormat>& mark_unsupported);

 private:
  kmr_common::Result<bool> decode_software(YuvDecoderApi& dec, const kmr::EncodedVideoFrames& frames, ImageRgb& rgb,
                                           kmr::Chroma* chroma);

  CodecFormat format_;
  bool valid_ = false;
  std::unique_ptr<YuvDecoderApi> vp8_;
  std::unique_ptr<YuvDecoderApi> vp9_;
  std::unique_ptr<YuvDecoderApi> av1_;
  std::unique_ptr<HwRamDecoderApi> h264_;
  std::unique_ptr<HwRamDecoderApi> h265_;
  // Holds a picture across decoder calls, which may reuse the decoder's buffers.
  std::vector<uint8_t> held_[3];
  // The planes of a picture scaled to the size the UI shows.
  std::vector<uint8_t> scaled_;
  // The last converted software picture: in the decoder's buffers (valid
  // until its next decode call) or in held_.
  std::optional<YuvPicture> last_;
};

}  // namespace variz
