/*
 * Turns encoded video messages into recording files, one open at a time. write_message passes a
 * video frame to write_frame, which picks out the codec, has ensure_file open a file matching
 * codec and size, and runs each frame through check_pts before the writer gets it. A change of
 * size or codec, or a timestamp running backwards, starts another file. Destroying a writer is
 * what finishes its file and decides whether it stays, so writer_.reset() is the closing step
 * throughout.
 */
#include "variz/record/recorder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kmr_common/log/log.hpp"

namespace variz::record {
namespace {

const kmr_common::log::Logger logger{"variz::common::record"};

// Does nothing when tx is null or holds an empty callback, so recording also works with nobody
// listening.
void send(const RecordingContext& ctx, RecordEvent::Kind kind, std::string path = {}) {
  if (ctx.tx && *ctx.tx) (*ctx.tx)(RecordEvent{kind, std::move(path)});
}

// Makes the id usable inside a file name: a control or reserved character becomes one underscore,
// so a/b gives a_b and a slash can't add a folder. Other bytes pass unchanged.
std::string sanitize_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  // Decodes UTF-8 far enough to spot the C1 controls U+0080..U+009F (C2 80..C2 9F).
  for (size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F || std::strchr("\"*/:<>?\\|", static_cast<char>(c)) != nullptr) {
      out += '_';
    } else if (c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(id[i + 1]) <= 0x9F) {
      out += '_';
      // The two bytes are one character, so the second is skipped: C2 85 gives one underscore,
      // while C2 A9 is copied whole.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string codec_word(CodecFormat f) {
  switch (f) {
    case CodecFormat::VP8: return "vp8";
    case CodecFormat::VP9: return "vp9";
    case CodecFormat::AV1: return "av1";
    case CodecFormat::H264: return "h264";
    case CodecFormat::H265: return "h265";
    default: return "unknown";
  }
}

bool is_mp4(CodecFormat f) { return f == CodecFormat::H264 || f == CodecFormat::H265; }

// mkdir -p with 0700 for every folder it creates; the recording folder itself
// ends up 0700 also when it existed.
kmr_common::Status make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    // EEXIST also comes back for a plain file of that name; for the last part, the is_directory
    // check below catches it.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return kmr_common::make_error("create " + cur.string() + ": " + std::strerror(errno));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return kmr_common::make_error(dir.string() + " is not a folder");
  // A folder made earlier (by hand, or by an older build) is made private too.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return kmr_common::make_error("stat " + dir.string() + ": " + std::strerror(errno));
  // 077 masks the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0 and is not
  // touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return kmr_common::make_error("chmod " + dir.string() + ": " + std::strerror(errno));
  return {};
}

// Both times come from ctx.steady, so setting the wall clock can't change the outcome; exactly
// 1000 ms counts as lived.
bool lived_a_second(const RecordingContext& ctx, std::chrono::steady_clock::time_point created) {
  return ctx.steady() - created >= std::chrono::seconds(1);
}

// The container side of a recording file. finish() writes the trailer;
// close() lets the file go before it is removed.
struct WebmSink {
  std::unique_ptr<WebmWriter> webm;
  bool write(const kmr::EncodedVideoFrame& f) { return webm->write(f.data.span(), f.pts, f.key); }
  void finish() {
    webm->finish();
    webm.reset();
  }
  // Nothing is left to do: finish() runs first and has already released the writer.
  void close() {}
};

struct Mp4Sink {
  std::unique_ptr<Mp4Writer> muxer;
  // MP4 time comes from the muxer's clock; pts only orders the stream.
  bool write(const kmr::EncodedVideoFrame& f) { return muxer->write_video(f.data.span(), f.key).ok(); }
  // The muxer outlives this call, unlike in WebmSink, so close() has to release it before the file
  // is removed.
  void finish() { (void)muxer->write_tail(); }
  void close() { muxer.reset(); }
};

// One recording file, written from its first key frame on. It stays when
// something was written and it lived a second; otherwise it is removed.
template <class Sink>
class FileRecordWriter final : public RecordWriter {
 public:
  FileRecordWriter(const RecordingContext& ctx, RecordingFile file, Sink sink)
      : ctx_(ctx), file_(std::move(file)), sink_(std::move(sink)), created_(ctx.steady()) {}
  ~FileRecordWriter() override {
    sink_.finish();
    if (written_ && lived_a_second(ctx_, created_)) {
      send(ctx_, RecordEvent::Kind::FileFinished);
    } else {
      sink_.close();
      std::error_code ec;
      std::filesystem::remove(file_.path, ec);
      send(ctx_, RecordEvent::Kind::FileRemoved);
    }
  }
  bool write_video(const kmr::EncodedVideoFrame& f) override {
    if (f.key) key_seen_ = true;
    if (!key_seen_) return false;
    if (!sink_.write(f)) return false;
    // Set only after a successful write, so a file that got nothing but failed writes or frames
    // before a key is removed, however long it was open.
    written_ = true;
    return true;
  }

 private:
  // Own copies: ensure_file replaces ctx2_ before it drops the old writer, whose destructor must
  // still remove its own path.
  RecordingContext ctx_;
  RecordingFile file_;
  Sink sink_;
  std::chrono::steady_clock::time_point created_;
  bool key_seen_ = false;
  bool written_ = false;
};

kmr_common::Result<std::unique_ptr<RecordWriter>> new_webm_writer(const RecordingContext& ctx,
                                                                  const RecordingFile& file) {
  // The AV1 fallback is reached by AV1 alone: ensure_file sends H.264 and H.265 to new_mp4_writer,
  // and frames_of yields no other format.
  const WebmCodec codec = file.format == CodecFormat::VP8   ? WebmCodec::VP8
                          : file.format == CodecFormat::VP9 ? WebmCodec::VP9
                                                            : WebmCodec::AV1;
  KMR_TRY_ASSIGN(const Containers* files, containers());
  KMR_TRY_ASSIGN(auto webm, files->new_webm(file.path, file.width, file.height, codec));
  return std::unique_ptr<RecordWriter>(new FileRecordWriter<WebmSink>(ctx, file, WebmSink{std::move(webm)}));
}

kmr_common::Result<std::unique_ptr<RecordWriter>> new_mp4_writer(const RecordingContext& ctx,
                                                                 const RecordingFile& file) {
  KMR_TRY_ASSIGN(const Containers* files, containers());
  auto m = files->new_mp4(MuxerConfig{file.path, file.width, file.height, file.format == CodecFormat::H265, 30},
                          ctx.steady);
  if (!m) return kmr_common::make_error("Failed to create hardware muxer");
  return std::unique_ptr<RecordWriter>(new FileRecordWriter<Mp4Sink>(ctx, file, Mp4Sink{std::move(m)}));
}

// The result points into vf and is valid only as long as vf is. The comma operator sets f before
// the address is returned; on null, f keeps its value.
const kmr::EncodedVideoFrames* frames_of(const kmr::VideoFrame& vf, CodecFormat& f) {
  if (vf.has_vp8s()) return f = CodecFormat::VP8, &vf.vp8s();
  if (vf.has_vp9s()) return f = CodecFormat::VP9, &vf.vp9s();
  if (vf.has_av1s()) return f = CodecFormat::AV1, &vf.av1s();
  if (vf.has_h264s()) return f = CodecFormat::H264, &vf.h264s();
  if (vf.has_h265s()) return f = CodecFormat::H265, &vf.h265s();
  return nullptr;
}

}  // namespace

std::string record_file_name(const RecordingContext& ctx, CodecFormat format,
                             std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  // Milliseconds are padded, 42 to 042, and tell apart files started within one second. A negative
  // remainder, from a time before 1970, is brought into range: -1 becomes 999.
  return fmt::format("{}_{}_{}{:03d}_{}{}_{}{}", ctx.server ? "incoming" : "outgoing", sanitize_id(ctx.id), stamp,
                     static_cast<int>(ms < 0 ? ms + 1000 : ms), ctx.camera ? "camera" : "display", ctx.display,
                     codec_word(format), is_mp4(format) ? ".mp4" : ".webm");
}

kmr_common::Result<std::string> make_record_path(const RecordingContext& ctx, CodecFormat format) {
  KMR_TRY(make_private_dirs(ctx.dir));
  return (std::filesystem::path(ctx.dir) / record_file_name(ctx, format, ctx.wall())).string();
}

Recorder::~Recorder() { writer_.reset(); }

// Makes the failure last: write_frame refuses frames while check_failed_ is set, so a folder or
// file that can't be made isn't retried on each message.
kmr_common::Status Recorder::fail(const kmr_common::Error& e) {
  check_failed_ = true;
  KMR_LOG_ERROR(logger, "check failed: {}", e.text);
  return e;
}

kmr_common::Status Recorder::write_message(const kmr::Message& msg, uint32_t width, uint32_t height) {
  if (!msg.has_video_frame()) return {};
  const auto& vf = msg.video_frame();
  if (vf.union_case() == kmr::VideoFrame::UnionCase::kNone) return {};
  return write_frame(vf, width, height);
}

kmr_common::Status Recorder::write_frame(const kmr::VideoFrame& vf, uint32_t width, uint32_t height) {
  if (check_failed_) return kmr_common::make_error("check failed");
  CodecFormat format = CodecFormat::Unknown;
  const kmr::EncodedVideoFrames* frames = frames_of(vf, format);
  if (!frames) return kmr_common::make_error("unsupported frame type");
  if (auto s = ensure_file(width, height, format); !s.ok()) return fail(s.error_value());
  for (const auto& f : frames->frames) {
    // Must come before the write, as it may swap writer_ for a new file's. Its error for a missing
    // first key frame bypasses fail(), so the open file waits and a later message with a key frame
    // can start it.
    KMR_TRY(check_pts(f.pts, f.key, width, height, format));
    if (writer_) (void)writer_->write_video(f);
  }
  // One event a message, not one a frame; the early returns above send none.
  send(ctx_, RecordEvent::Kind::FramesWritten);
  return {};
}

kmr_common::Status Recorder::ensure_file(uint32_t w, uint32_t h, CodecFormat format) {
  if (!ctx2_ || ctx2_->width != w || ctx2_->height != h || ctx2_->format != format) {
    KMR_TRY_ASSIGN(auto path, make_record_path(ctx_, format));
    ctx2_ = RecordingFile{std::move(path), w, h, format};
    // Ends the old file before the new one opens, so its finished or removed event precedes
    // FileStarted.
    writer_.reset();
  }
  if (writer_) return {};
  auto w2 = is_mp4(format) ? new_mp4_writer(ctx_, *ctx2_) : new_webm_writer(ctx_, *ctx2_);
  if (!w2.ok()) return w2.error_value();
  writer_ = std::move(w2).value();
  // With no previous pts, check_pts demands a key frame as the new file's first.
  last_pts_.reset();
  send(ctx_, RecordEvent::Kind::FileStarted, ctx2_->path);
  return {};
}

// Equal timestamps pass. After 900, a pts of 500 moves on to a new file; with no previous pts the
// floor is 0, so a first key frame at -5 does too.
kmr_common::Status Recorder::check_pts(int64_t pts, bool key, uint32_t w, uint32_t h, CodecFormat format) {
  if (!last_pts_ && !key) return kmr_common::make_error("first frame is not key frame");
  const std::optional<int64_t> prev = last_pts_;
  last_pts_ = pts;
  if (pts >= prev.value_or(0)) return {};
  KMR_LOG_INFO(logger, "pts {} -> {}, change record filename", prev ? fmt::format("Some({})", *prev) : "None", pts);
  writer_.reset();
  // Otherwise ensure_file would see the same size and codec and open the finished file's path
  // again.
  ctx2_.reset();
  if (auto s = ensure_file(w, h, format); !s.ok()) return fail(s.error_value());
  // ensure_file cleared it. With it set, the next frame is compared with this pts and needs no key
  // here; the new writer itself drops frames until one comes.
  last_pts_ = pts;
  return {};
}

}  // namespace variz::record
