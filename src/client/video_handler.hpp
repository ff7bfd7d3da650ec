// VideoHandler: what one remote display's decoder thread keeps for that
// display: the decoder for its codec, the RGBA picture it decodes into for
// the UI, the texture record, and the display's recording state.
//
// Created by the decoder thread on the display's first frame (or first frame
// after the thread started), reset when the codec changes or the user asks,
// dropped with the thread. Used by that one thread only; the recorder slot is
// shared and locked because a recorder may outlive a stop of recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "variz/common/codec_base.hpp"
#include "variz/common/convert.hpp"
#include "variz/common/video_decoder.hpp"
#include "variz/record/recorder.hpp"

namespace marivolte::client {

// Where a handler reads its settings; the defaults read this process's.
struct VideoHandlerDeps {
  std::function<std::string(std::string_view)> local_option;
  std::function<std::string()> save_directory;
  // Builds the decoder for a format (tests hand in a decoder over a fake
  // hardware layer); default: variz::VideoDecoder with no adapter.
  std::function<std::unique_ptr<variz::VideoDecoder>(variz::CodecFormat)> make_decoder;
  // The recorder's clocks, for tests; default the real ones.
  std::optional<variz::record::RecordingContext> context_template;

  static VideoHandlerDeps process_defaults();
};

struct TextureRecord {
  uintptr_t handle = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct RecorderSlot {
  std::mutex mu;
  std::optional<variz::record::Recorder> recorder;
};

// "Y" aligns rows to 64 bytes for texture upload; anything else packs them.
uint32_t rgba_row_alignment(std::string_view use_texture_render);

class VideoHandler {
 public:
  VideoHandler(variz::CodecFormat format, size_t display, VideoHandlerDeps deps);

  void reset(std::optional<variz::CodecFormat> format);
  void record_screen(bool start, std::string peer_id, size_t display, bool camera);

  variz::VideoDecoder& decoder() { return *decoder_; }
  variz::CodecFormat format() const { return decoder_->format(); }
  bool recording() const { return record_; }
  const std::shared_ptr<RecorderSlot>& recorder_slot() const { return recorder_; }

  // Decoded pictures are blue, green, red, alpha in memory (libyuv's ARGB):
  // the words of the UI's RGB32 images on a little-endian machine, painted
  // with no conversion.
  variz::ImageRgb rgb;
  TextureRecord texture;
  size_t display = 0;
  uint64_t fail_counter = 0;
  bool first_frame = true;

 private:
  VideoHandlerDeps deps_;
  std::unique_ptr<variz::VideoDecoder> decoder_;
  std::shared_ptr<RecorderSlot> recorder_ = std::make_shared<RecorderSlot>();
  bool record_ = false;
};

}  // namespace marivolte::client
