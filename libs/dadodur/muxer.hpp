// Container writers over libavformat for the session recorder (the
// writers of variz/record/containers.hpp, reached through the record module).
//
// The MP4 muxer stores H.264/H.265 access units as they come (Annex B, the
// parameter sets taken from the first key frame) behind a four-function native
// interface, and Muxer owns one and stamps frames with the time since its
// creation. Files are fragmented at key frames (and every 2 s), so a crash
// loses at most the last fragment. The WebM file (VP8, VP9, AV1) is written
// with libavformat's Matroska muxer, stamped with the frames' own pts.
//
// Every file is created with mode 0600 before the muxer opens it. One thread
// at a time uses one muxer; different muxers are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kmr_common/base/result.hpp"
#include "variz/record/containers.hpp"

extern "C" {
void* dadodur_new_muxer(const char* filename, int32_t width, int32_t height, int32_t is265, int32_t framerate);
// 0 written; -1 write failed; -2 first frame not a key frame; -3 framerate below 1.
int32_t dadodur_write_video_frame(void* muxer, const uint8_t* data, int32_t length, int64_t pts_ms, int32_t key);
int32_t dadodur_write_tail(void* muxer);
void dadodur_free_muxer(void* muxer);
}

namespace dadodur {

using variz::record::Mp4Writer;
using variz::record::MuxerConfig;
using variz::record::real_steady_clock;
using variz::record::SteadyClock;
using variz::record::WebmCodec;
using variz::record::WebmWriter;

class Muxer final : public Mp4Writer {
 public:
  static std::optional<Muxer> create(MuxerConfig cfg, SteadyClock clock = real_steady_clock());
  Muxer(Muxer&& o) noexcept;
  Muxer& operator=(Muxer&&) = delete;
  Muxer(const Muxer&) = delete;
  ~Muxer() override;

  kmr_common::Status write_video(std::span<const uint8_t> data, bool key) override;
  kmr_common::Status write_tail() override;

 private:
  Muxer(MuxerConfig cfg, SteadyClock clock, void* native);
  MuxerConfig cfg_;
  SteadyClock clock_;
  std::chrono::steady_clock::time_point created_;
  void* native_ = nullptr;
};

// Length of a WebM cluster: a copy of an open file (after a crash) reads up
// to about this much before its end.
inline constexpr int64_t kWebmClusterMs = 1000;

// One WebM file; pts in milliseconds. Each cluster reaches the file as it closes.
class WebmFile final : public WebmWriter {
 public:
  static kmr_common::Result<std::unique_ptr<WebmFile>> create(const std::string& path, uint32_t width,
                                                              uint32_t height, WebmCodec codec);
  ~WebmFile() override;
  bool write(std::span<const uint8_t> data, int64_t pts_ms, bool key) override;
  // Writes the trailer and closes the file (also done by the destructor).
  void finish() override;

 private:
  struct Impl;
  explicit WebmFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Creates (or truncates) path with mode 0600.
kmr_common::Status create_private_file(const std::string& path);

}  // namespace dadodur
