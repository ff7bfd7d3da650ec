/*
 * Writes already encoded video frames into container files through libavformat. Muxer goes through
 * the C functions at the end, which pick the format from the file name and shift timestamps to
 * start at zero; WebmFile drives a WebM context itself and keeps the caller's timestamps. Both
 * create the file with private permissions before libavformat opens it, and lend frame data to a
 * reused packet for one write. The header is written at creation, except for AV1, where it waits
 * for a key frame. The trailer comes from write_tail for Muxer, and from finish or the destructor
 * for WebmFile.
 */
#include "dadodur/muxer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "dadodur/log_bridge.hpp"
#include "kmr_common/log/log.hpp"

namespace dadodur {
namespace {

const kmr_common::log::Logger logger{"dadodur::mux"};
constexpr std::string_view kTag = "MUX";

void mux_error(const std::string& m) { native_error(kTag, m); }

// An output context with one video stream, the file opened; null on failure
// (logged). Frees everything it made on the way out.
AVFormatContext* open_output(const char* filename, const char* format_name, AVCodecID codec, int width, int height,
                             AVStream** stream) {
  AVFormatContext* oc = nullptr;
  // A null format_name makes libavformat choose the container from the file name's extension.
  int ret = avformat_alloc_output_context2(&oc, nullptr, format_name, filename);
  if (ret < 0 || !oc) {
    mux_error("avformat_alloc_output_context2 failed, ret = " + std::to_string(ret));
    return nullptr;
  }
  AVStream* st = avformat_new_stream(oc, nullptr);
  if (!st) {
    mux_error("avformat_new_stream failed");
    avformat_free_context(oc);
    return nullptr;
  }
  st->id = static_cast<int>(oc->nb_streams) - 1;
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = codec;
  st->codecpar->width = width;
  st->codecpar->height = height;
  // Formats flagged AVFMT_NOFILE do their own I/O and must not be given a pb; close_output makes
  // the same test.
  if (!(oc->oformat->flags & AVFMT_NOFILE)) {
    ret = avio_open(&oc->pb, filename, AVIO_FLAG_WRITE);
    if (ret < 0) {
      mux_error("avio_open failed, ret = " + std::to_string(ret));
      avformat_free_context(oc);
      return nullptr;
    }
  }
  *stream = st;
  return oc;
}

// Nulls the caller's pointer, so a second call does nothing; ~Impl relies on that after finish has
// closed the file.
void close_output(AVFormatContext*& oc) {
  if (!oc) return;
  // avformat_free_context does not close the file, so pb has to go first.
  if (!(oc->oformat->flags & AVFMT_NOFILE) && oc->pb) avio_closep(&oc->pb);
  avformat_free_context(oc);
  oc = nullptr;
}

// Writes a packet stamped in milliseconds whose data the caller lends; the
// packet lets go of the data again. The result is av_write_frame's.
int write_lent_packet(AVFormatContext* oc, AVStream* st, AVPacket* pkt, bool key) {
  // Writing the header may change the stream's time base, so it is read again for each packet.
  // With a base of 1/90000, 40 ms becomes 3600 ticks.
  av_packet_rescale_ts(pkt, AVRational{1, 1000}, st->time_base);
  // The packet is reused, so a key flag left from the previous frame must be cleared as well as
  // set.
  pkt->flags = key ? (pkt->flags | AV_PKT_FLAG_KEY) : (pkt->flags & ~AV_PKT_FLAG_KEY);
  pkt->stream_index = st->index;
  const int ret = av_write_frame(oc, pkt);
  // The bytes belong to the caller and may be gone after this call, so the reused packet must not
  // go on pointing at them.
  pkt->data = nullptr;
  pkt->size = 0;
  return ret;
}

// State behind the opaque handle of the C functions. Times are in milliseconds: start is the
// caller's stamp of the first frame, last_pts is relative to it. Deleting it closes the file but
// writes no trailer.
struct NativeMuxer {
  AVStream* stream = nullptr;
  AVPacket* pkt = nullptr;
  AVFormatContext* oc = nullptr;
  int32_t framerate = 0;
  int64_t start = 0;
  int64_t last_pts = 0;
  int32_t first_written = 0;

  ~NativeMuxer() {
    av_packet_free(&pkt);
    close_output(oc);
  }
};

}  // namespace

kmr_common::Status create_private_file(const std::string& path) {
  // The mode applies as the file is created, so a new file is never open to others in between.
  // O_NOFOLLOW fails on a path whose last component is a symbolic link, and O_TRUNC empties an
  // existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kmr_common::make_error("open " + path + ": " + std::strerror(errno));
  // An existing file keeps its mode on open; recordings are private either way.
  const int r = fchmod(fd, 0600);
  ::close(fd);
  if (r != 0) return kmr_common::make_error("chmod " + path + ": " + std::strerror(errno));
  return {};
}

// ------------------------------------------------------------------ Muxer

std::optional<Muxer> Muxer::create(MuxerConfig cfg, SteadyClock clock) {
  // c_str() would end at an embedded NUL and name a different file.
  if (cfg.filename.find('\0') != std::string::npos) return std::nullopt;
  if (cfg.width > INT32_MAX || cfg.height > INT32_MAX || cfg.framerate > INT32_MAX) return std::nullopt;
  // Must come before the native muxer opens the path: avio_open then finds an existing file, which
  // keeps its 0600 mode.
  if (!create_private_file(cfg.filename).ok()) return std::nullopt;
  void* native = dadodur_new_muxer(cfg.filename.c_str(), static_cast<int32_t>(cfg.width),
                                   static_cast<int32_t>(cfg.height), cfg.is265 ? 1 : 0,
                                   static_cast<int32_t>(cfg.framerate));
  if (!native) return std::nullopt;
  return Muxer(std::move(cfg), std::move(clock), native);
}

// Members are initialised in declaration order, so clock_ must stay declared ahead of created_,
// which calls it.
Muxer::Muxer(MuxerConfig cfg, SteadyClock clock, void* native)
    : cfg_(std::move(cfg)), clock_(std::move(clock)), created_(clock_()), native_(native) {}

Muxer::Muxer(Muxer&& o) noexcept
    : cfg_(std::move(o.cfg_)), clock_(std::move(o.clock_)), created_(o.created_), native_(o.native_) {
  // Leaves the moved-from object without a handle, so the native muxer is freed once.
  o.native_ = nullptr;
}

// Frees the handle without writing a trailer; write_tail has to be called before this.
Muxer::~Muxer() {
  if (!native_) return;
  dadodur_free_muxer(native_);
  native_ = nullptr;
  KMR_LOG_TRACE(logger, "Muxer dropped");
}

kmr_common::Status Muxer::write_video(std::span<const uint8_t> data, bool key) {
  // A frame is stamped with the time of this call since creation; the native side then subtracts
  // the first frame's stamp.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - created_).count();
  if (data.size() > INT32_MAX) return kmr_common::make_error("frame too large");
  const int32_t r = dadodur_write_video_frame(native_, data.data(), static_cast<int32_t>(data.size()),
                                              static_cast<int64_t>(elapsed), key ? 1 : 0);
  if (r != 0) {
    // AV_LOG_ERROR is 16, so this logs when FFmpeg's own level admits errors. The error is
    // returned either way.
    if (av_log_get_level() > 15) KMR_LOG_ERROR(logger, "Error write_video: {}", r);
    return kmr_common::make_error("write_video: " + std::to_string(r));
  }
  return {};
}

kmr_common::Status Muxer::write_tail() {
  const int32_t r = dadodur_write_tail(native_);
  if (r != 0) {
    if (av_log_get_level() > 15) KMR_LOG_ERROR(logger, "Error write_tail: {}", r);
    return kmr_common::make_error("write_tail: " + std::to_string(r));
  }
  return {};
}

// ------------------------------------------------------------------ WebM

// The sequence header OBU (with its size field) of an AV1 temporal unit in
// low-overhead format; empty when there is none or the unit is malformed.
std::span<const uint8_t> av1_sequence_header(std::span<const uint8_t> tu) {
  size_t i = 0;
  while (i < tu.size()) {
    const size_t start = i;
    const uint8_t h = tu[i++];
    // The type sits in bits 3 to 6: header byte 0x0A has type 1, a sequence header, with the size
    // bit 0x02 set.
    const int type = (h >> 3) & 0x0F;
    if (h & 0x04) ++i;                // extension byte
    if (!(h & 0x02)) return {};       // no size field: not the low-overhead format
    uint64_t len = 0;
    // The size is LEB128, at most 8 bytes with seven bits each, lowest first: 0x96 0x01 gives 22 +
    // 128 = 150.
    for (int k = 0; k < 8; ++k) {
      if (i >= tu.size()) return {};
      const uint8_t b = tu[i++];
      len |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
      if (!(b & 0x80)) break;
    }
    // Compares against the bytes left instead of adding len to i, which a huge len could overflow.
    if (len > tu.size() - std::min(i, tu.size())) return {};
    i += static_cast<size_t>(len);
    // A unit starting 12 00 0A 05 skips the empty first OBU (type 2), then returns 7 bytes from
    // offset 2: header, size byte and 5 bytes of payload.
    if (type == 1) return tu.subspan(start, i - start);
  }
  return {};
}

// Owned by a unique_ptr from the start of create, so an early return there releases whatever was
// already made.
struct WebmFile::Impl {
  AVFormatContext* oc = nullptr;
  AVStream* stream = nullptr;
  AVPacket* pkt = nullptr;
  bool header_written = false;
  bool finished = false;

  // AV1 tracks carry their codec configuration, taken from the first key
  // frame's sequence header, so their header waits for that frame.
  bool write_header(std::span<const uint8_t> first) {
    if (stream->codecpar->codec_id == AV_CODEC_ID_AV1) {
      auto seq = av1_sequence_header(first);
      // The header stays unwritten, and write tries again with the next key frame.
      if (seq.empty()) return false;
      // Allocated with FFmpeg's allocator because the stream's parameters take ownership and free
      // it with the context. FFmpeg requires the zeroed padding behind extradata.
      auto* extra = static_cast<uint8_t*>(av_mallocz(seq.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!extra) return false;
      std::memcpy(extra, seq.data(), seq.size());
      stream->codecpar->extradata = extra;
      stream->codecpar->extradata_size = static_cast<int>(seq.size());
    }
    if (avformat_write_header(oc, nullptr) < 0) return false;
    // Puts the header in the file at once, without waiting for the first cluster.
    avio_flush(oc->pb);
    header_written = true;
    return true;
  }
  ~Impl() {
    av_packet_free(&pkt);
    close_output(oc);
  }
};

WebmFile::WebmFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebmFile::~WebmFile() { finish(); }

kmr_common::Result<std::unique_ptr<WebmFile>> WebmFile::create(const std::string& path, uint32_t width,
                                                               uint32_t height, WebmCodec codec) {
  KMR_TRY(create_private_file(path));
  if (width > INT32_MAX || height > INT32_MAX) return kmr_common::make_error("Failed to create webm mux");
  const AVCodecID id = codec == WebmCodec::VP8   ? AV_CODEC_ID_VP8
                       : codec == WebmCodec::VP9 ? AV_CODEC_ID_VP9
                                                 : AV_CODEC_ID_AV1;
  auto impl = std::make_unique<Impl>();
  impl->oc = open_output(path.c_str(), "webm", id, static_cast<int>(width), static_cast<int>(height), &impl->stream);
  if (!impl->oc) return kmr_common::make_error("Failed to create webm mux");
  impl->stream->time_base = AVRational{1, 1000};
  // The muxer keeps the open cluster in memory and writes it out when it
  // closes; FFmpeg's 5 s clusters left a crashed recording several seconds
  // short (or empty). One-second clusters, each flushed to the file as it
  // closes, keep all but the last second.
  if (av_opt_set_int(impl->oc->priv_data, "cluster_time_limit", kWebmClusterMs, 0) < 0)
    return kmr_common::make_error("Failed to create webm mux");
  impl->oc->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  impl->oc->flush_packets = 1;
  impl->pkt = av_packet_alloc();
  if (!impl->pkt) return kmr_common::make_error("Failed to create webm mux");
  // VP8 and VP9 need no configuration from the stream, so their header goes out now; for AV1,
  // write does it.
  if (codec != WebmCodec::AV1 && !impl->write_header({})) return kmr_common::make_error("Failed to create webm mux");
  return std::unique_ptr<WebmFile>(new WebmFile(std::move(impl)));
}

bool WebmFile::write(std::span<const uint8_t> data, int64_t pts_ms, bool key) {
  if (impl_->finished || data.size() > INT32_MAX) return false;
  // Only AV1 gets here without a header: its frames are refused until a key frame supplies a
  // sequence header.
  if (!impl_->header_written && (!key || !impl_->write_header(data))) return false;
  AVPacket* pkt = impl_->pkt;
  pkt->data = const_cast<uint8_t*>(data.data());
  pkt->size = static_cast<int>(data.size());
  // Equal stamps assume that frames arrive in display order, with no reordering.
  pkt->pts = pkt->dts = pts_ms;
  // Zero means unknown to FFmpeg; it also clears what an earlier write left in the packet.
  pkt->duration = 0;
  const int ret = write_lent_packet(impl_->oc, impl_->stream, pkt, key);
  if (ret < 0) dadodur::native_debug(kTag, "webm av_write_frame failed, ret = " + dadodur::av_error_text(ret));
  return ret >= 0;
}

void WebmFile::finish() {
  if (!impl_ || impl_->finished) return;
  // Set first, so later writes are refused and the destructor's call after an explicit finish does
  // nothing.
  impl_->finished = true;
  // A trailer is valid only after a header. An AV1 file that never got its key frame stays empty.
  if (impl_->header_written) av_write_trailer(impl_->oc);
  close_output(impl_->oc);
}

}  // namespace dadodur

extern "C" {

// Returns a handle to be released with dadodur_free_muxer, or null on failure. Exceptions are
// caught here so that none crosses the C interface.
void* dadodur_new_muxer(const char* filename, int32_t width, int32_t height, int32_t is265, int32_t framerate) {
  using dadodur::NativeMuxer;
  try {
    if (!filename) return nullptr;
    auto* m = new NativeMuxer();
    m->oc = dadodur::open_output(filename, nullptr, is265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, width, height,
                                       &m->stream);
    if (!m->oc) {
      // The destructor copes with a partly built object: null pkt and oc are skipped.
      delete m;
      return nullptr;
    }
    m->pkt = av_packet_alloc();
    if (!m->pkt) {
      dadodur::mux_error("av_packet_alloc failed");
      delete m;
      return nullptr;
    }
    if (std::strcmp(m->oc->oformat->name, "mp4") == 0) {
      // Debian's libavformat 5.1 has no hybrid_fragmented: plain fragments at
      // key frames (and every 2 s) keep all but the last fragment after a crash.
      int ret = av_opt_set(m->oc->priv_data, "movflags", "frag_keyframe", 0);
      // frag_duration counts microseconds.
      if (ret >= 0) ret = av_opt_set_int(m->oc->priv_data, "frag_duration", 2000000, 0);
      if (ret < 0) {
        dadodur::native_warn(dadodur::kTag, "Failed to configure MP4 fragments, ret = " + std::to_string(ret));
        // movflags may already be set when frag_duration fails. Resetting both leaves an ordinary
        // MP4, whose index is written only by the trailer.
        av_opt_set_defaults(m->oc->priv_data);
      } else {
        m->oc->flags |= AVFMT_FLAG_FLUSH_PACKETS;
      }
    }
    if (avformat_write_header(m->oc, nullptr) < 0) {
      dadodur::mux_error("avformat_write_header failed");
      delete m;
      return nullptr;
    }
    m->framerate = framerate;
    return m;
  } catch (const std::exception& e) {
    dadodur::mux_error(std::string("new muxer exception: ") + e.what());
  } catch (...) {
    dadodur::mux_error("dadodur_new_muxer: unknown exception");
  }
  return nullptr;
}

// Returns 0 on success, -1 for a null handle, a failed write or an exception, -2 while the first
// frame is not a key frame, and -3 for a frame rate below 1.
int32_t dadodur_write_video_frame(void* muxer, const uint8_t* data, int32_t length, int64_t pts_ms, int32_t key) {
  try {
    if (!muxer) return -1;
    auto* m = static_cast<dadodur::NativeMuxer*>(muxer);
    if (m->framerate < 1) return -3;
    // Whole milliseconds: 30 frames per second gives 33.
    const int64_t interval = 1000 / m->framerate;
    int64_t pts;
    if (!m->first_written) {
      if (!key) return -2;
      m->start = pts_ms;
      pts = 0;
    } else {
      pts = pts_ms - m->start;
      // Keeps timestamps rising when frames share a millisecond or the clock steps back. At 30
      // frames per second, stamps 1000, 1033, 1033 become 0, 33, 66.
      if (pts <= m->last_pts) pts = m->last_pts + interval;
    }
    m->first_written = 1;
    AVPacket* pkt = m->pkt;
    pkt->pts = pkt->dts = pts;
    pkt->data = const_cast<uint8_t*>(data);
    pkt->size = length;
    // The next frame's time is not known yet, so the gap to the previous frame stands in for the
    // duration; the first frame, with a gap of 0, gets the interval.
    pkt->duration = pts - m->last_pts > 0 ? pts - m->last_pts : interval;
    m->last_pts = pts;
    const int ret = dadodur::write_lent_packet(m->oc, m->stream, pkt, key != 0);
    if (ret < 0) {
      dadodur::mux_error("av_write_frame failed, ret = " + std::to_string(ret));
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    dadodur::mux_error(std::string("write_video_frame exception: ") + e.what());
  } catch (...) {
    dadodur::mux_error("dadodur_write_video_frame: unknown exception");
  }
  return -1;
}

// Call after the last frame and before dadodur_free_muxer. The header was written at creation, so
// this works even if no frame followed.
int32_t dadodur_write_tail(void* muxer) {
  if (!muxer) return -1;
  // FFmpeg's errors are negative; the flush after a fragmented trailer may report a byte count.
  const int r = av_write_trailer(static_cast<dadodur::NativeMuxer*>(muxer)->oc);
  return r < 0 ? r : 0;
}

void dadodur_free_muxer(void* muxer) {
  try {
    delete static_cast<dadodur::NativeMuxer*>(muxer);
  } catch (const std::exception& e) {
    dadodur::mux_error(std::string("free_muxer exception: ") + e.what());
  } catch (...) {
    dadodur::mux_error("dadodur_free_muxer: unknown exception");
  }
}

}  // extern "C"
