// The recorder's container writers as it reaches them: the MP4 muxer and the
// WebM file of dadodur/muxer.hpp, made by one factory implemented in the module
// libmarivolte_record.so, which containers() opens on first use, so a process
// that records nothing maps no FFmpeg library.
//
// The factory is process-wide and used from any thread; one thread at a time
// uses a writer. No call throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "kmr_common/base/result.hpp"

namespace variz::record {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
SteadyClock real_steady_clock();

struct MuxerConfig {
  std::string filename;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is265 = false;
  uint32_t framerate = 30;
};

enum class WebmCodec { VP8, VP9, AV1 };

// An MP4 file of H.264/H.265 access units, stamped with the time since its creation.
class Mp4Writer {
 public:
  virtual ~Mp4Writer() = default;
  virtual kmr_common::Status write_video(std::span<const uint8_t> data, bool key) = 0;
  virtual kmr_common::Status write_tail() = 0;
};

// A WebM file; pts in milliseconds.
class WebmWriter {
 public:
  virtual ~WebmWriter() = default;
  virtual bool write(std::span<const uint8_t> data, int64_t pts_ms, bool key) = 0;
  // Writes the trailer and closes the file (also done by the destructor).
  virtual void finish() = 0;
};

class Containers {
 public:
  virtual ~Containers() = default;
  // Null where the file cannot be made (as Muxer::create).
  virtual std::unique_ptr<Mp4Writer> new_mp4(MuxerConfig cfg, SteadyClock clock) const = 0;
  virtual kmr_common::Result<std::unique_ptr<WebmWriter>> new_webm(const std::string& path, uint32_t width,
                                                                   uint32_t height, WebmCodec codec) const = 0;
};

inline constexpr const char* kContainersModule = "libmarivolte_record.so";
inline constexpr const char* kContainersEntry = "veltrano_record_containers";

kmr_common::Result<const Containers*> containers();

}  // namespace variz::record
