// The session recorder: writes the encoded video of one display or camera to
// files without decoding it, VP8/VP9/AV1 into WebM and H.264/H.265 into MP4.
// A new file starts when the frame size or codec changes or when pts goes
// back; the first frame of a file must be a key frame. A file that got no
// frame or lived less than one second is deleted. Each file's life is
// reported to an optional listener.
//
// Files are named incoming|outgoing_<id>_<YYYYmmddHHMMSSmmm>_display|camera<N>_<codec>.webm|.mp4;
// the folder is created 0700 and each file 0600 (recordings show the screen).
//
// Not synchronised: the owner keeps a Recorder behind its lock and calls it
// from one thread at a time. Dropping the recorder closes the current file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/record/containers.hpp"

namespace variz::record {

struct RecordEvent {
  enum class Kind { FileStarted, FramesWritten, FileFinished, FileRemoved };
  Kind kind;
  std::string path;  // FileStarted only
  friend bool operator==(const RecordEvent&, const RecordEvent&) = default;
};
// Must not fail; a gone listener simply drops the event.
using RecordEventSender = std::function<void(RecordEvent)>;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct RecordingContext {
  std::optional<RecordEventSender> tx;
  std::string id;
  std::string dir;
  uint32_t display = 0;
  bool server = false;
  bool camera = false;
  // Injected clocks: the file's age and the time in its name.
  SteadyClock steady = real_steady_clock();
  WallClock wall = [] { return std::chrono::system_clock::now(); };
};

struct RecordingFile {
  std::string path;
  uint32_t width = 0;
  uint32_t height = 0;
  CodecFormat format = CodecFormat::Unknown;
};

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  virtual bool write_video(const kmr::EncodedVideoFrame& frame) = 0;
};

// The file name's parts, for a given local time.
std::string record_file_name(const RecordingContext& ctx, CodecFormat format, std::chrono::system_clock::time_point t);
// Creates dir (0700 for each folder made) and returns the new file's path.
kmr_common::Result<std::string> make_record_path(const RecordingContext& ctx, CodecFormat format);

class Recorder {
 public:
  explicit Recorder(RecordingContext ctx) : ctx_(std::move(ctx)) {}
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  kmr_common::Status write_message(const kmr::Message& msg, uint32_t width, uint32_t height);
  kmr_common::Status write_frame(const kmr::VideoFrame& vf, uint32_t width, uint32_t height);

  const std::optional<RecordingFile>& current_file() const { return ctx2_; }

 private:
  kmr_common::Status ensure_file(uint32_t w, uint32_t h, CodecFormat format);
  kmr_common::Status check_pts(int64_t pts, bool key, uint32_t w, uint32_t h, CodecFormat format);
  kmr_common::Status fail(const kmr_common::Error& e);

  RecordingContext ctx_;
  std::optional<RecordingFile> ctx2_;
  std::unique_ptr<RecordWriter> writer_;
  std::optional<int64_t> last_pts_;
  bool check_failed_ = false;
};

}  // namespace variz::record
