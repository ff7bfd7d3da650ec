#include "variz/common/encoder_api.hpp"

namespace variz {

kmr_common::Result<std::span<const uint8_t>> yuv_bytes(const EncodeInput& input) {
  if (const auto* bytes = std::get_if<std::span<const uint8_t>>(&input)) return *bytes;
  return kmr_common::make_error("not pixelfbuffer frame");
}

kmr::VideoFrame video_frame_of(CodecFormat format, const std::vector<EncodedPacket>& packets) {
  kmr::EncodedVideoFrames frames;
  frames.frames.reserve(packets.size());
  for (const auto& p : packets) {
    kmr::EncodedVideoFrame f;
    f.data = p.data;
    f.key = p.key;
    f.pts = p.pts;
    frames.frames.push_back(std::move(f));
  }
  kmr::VideoFrame vf;
  switch (format) {
    case CodecFormat::VP8: vf.set_vp8s(std::move(frames)); break;
    case CodecFormat::VP9: vf.set_vp9s(std::move(frames)); break;
    case CodecFormat::AV1: vf.set_av1s(std::move(frames)); break;
    case CodecFormat::H264: vf.set_h264s(std::move(frames)); break;
    case CodecFormat::H265: vf.set_h265s(std::move(frames)); break;
    case CodecFormat::Unknown: break;
  }
  return vf;
}

}  // namespace variz
