// AV1 over libaom: the realtime screen encoder and the decoder.
//
// AomEncoder follows VpxEncoder (same layout rules, base bitrate and answers)
// with libaom's realtime usage, CBR and a fixed list of screen-content
// controls; it has no flush step. Each object is used by one thread at a time;
// libaom runs its own workers with row multithreading on; the decoder decodes
// into frame buffers of its own pool.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/convert.hpp"
#include "variz/common/encoder_api.hpp"
#include "variz/common/encoder_cfg.hpp"
#include "variz/common/software_encoder.hpp"

struct aom_codec_ctx;
struct aom_codec_enc_cfg;

namespace variz {

struct AomCodecDeleter {
  void operator()(aom_codec_ctx* ctx) const;  // ends the process if libaom refuses
};
using AomCodecPtr = std::unique_ptr<aom_codec_ctx, AomCodecDeleter>;

// The encoder controls for a frame size and thread count, in the order they are
// applied: (control id, value).
std::vector<std::pair<int, int>> aom_encoder_controls(uint32_t width, uint32_t height, uint32_t threads);

class AomEncoder final : public SoftwareEncoder {
 public:
  static kmr_common::Result<std::unique_ptr<AomEncoder>> create(const EncoderCfg& cfg, bool i444,
                                                                std::optional<uint32_t> threads = {});
  ~AomEncoder() override;

  kmr_common::Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> yuv, int64_t ms) override;
  kmr_common::Status set_quality(float quality) override;
  uint32_t bitrate() const override;

 private:
  AomEncoder() = default;
  CodecFormat format() const override { return CodecFormat::AV1; }

  AomCodecPtr ctx_;
  std::unique_ptr<aom_codec_enc_cfg> cfg_;
};

// The buffers libaom decodes frames into. Each is a mapping of its own, so the
// pages the decoder never writes (most of the border above and below the
// picture) take no memory, and a buffer of a size the stream no longer uses
// goes back to the system as soon as libaom lets go of it. libaom calls it
// from the thread that decodes; a lock keeps it whole if a worker ever does.
class AomFramePool {
 public:
  AomFramePool() = default;
  AomFramePool(const AomFramePool&) = delete;
  AomFramePool& operator=(const AomFramePool&) = delete;
  ~AomFramePool();

  // A zeroed buffer of at least `min_size` bytes (its size in `size`), or
  // null when the system has no memory for it.
  uint8_t* take(size_t min_size, size_t& size);
  void give_back(uint8_t* data);

 private:
  struct Buffer {
    uint8_t* data;
    size_t size;
    bool used;
  };
  static void unmap(const Buffer& b);

  std::mutex mutex_;
  std::vector<Buffer> buffers_;
  size_t current_size_ = 0;  // the size of the latest request
};

class AomDecoder {
 public:
  static kmr_common::Result<std::unique_ptr<AomDecoder>> create(std::optional<uint32_t> threads = {});

  // The last picture this packet produced, valid until the next call on this decoder.
  kmr_common::Result<std::optional<YuvPicture>> decode(std::span<const uint8_t> packet);
  kmr_common::Result<std::optional<YuvPicture>> flush();

 private:
  AomDecoder() = default;
  kmr_common::Status open();  // a fresh libaom context in place of the current one
  kmr_common::Result<std::optional<YuvPicture>> last_picture();

  uint32_t threads_ = 1;
  uint64_t sized_for_ = 0;  // pixels of the largest frame the context was declared since it opened

  AomFramePool pool_;  // outlives the context, which hands its frames back as it goes
  AomCodecPtr ctx_;
};

}  // namespace variz
