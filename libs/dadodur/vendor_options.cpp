#include "dadodur/vendor_options.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "dadodur/log_bridge.hpp"

namespace dadodur {
namespace {

constexpr std::string_view kTag = "UTIL";

bool has(std::string_view name, std::string_view word) { return name.find(word) != std::string_view::npos; }

void fail(std::string_view what, int ret) { native_error(kTag, std::string(what) + av_error_text(ret)); }

// Sets an integer option of the encoders whose name holds `word`; false (and
// one error line) when the encoder refuses it.
bool set_int_for(void* priv_data, std::string_view name, std::string_view word, const char* option, int64_t value,
                 std::string_view failure) {
  if (!has(name, word)) return true;
  int ret = av_opt_set_int(priv_data, option, value, 0);
  if (ret < 0) {
    fail(failure, ret);
    return false;
  }
  return true;
}

struct LatencyRow {
  std::string_view substring;
  const char* option;
  const char* text;  // null: integer option
  int64_t integer;
  std::string_view failure;
};

constexpr std::array<LatencyRow, 10> kLatencyRows = {{
    {"nvenc", "delay", "0", 0, "nvenc set_lantency_free failed, ret = "},
    {"amf", "query_timeout", "1000", 0, "amf set_lantency_free failed, ret = "},
    {"qsv", "async_depth", "1", 0, "qsv set_lantency_free failed, ret = "},
    {"vaapi", "async_depth", "1", 0, "vaapi set_lantency_free failed, ret = "},
    {"videotoolbox", "realtime", nullptr, 1, "videotoolbox set realtime failed, ret = "},
    {"videotoolbox", "prio_speed", nullptr, 1, "videotoolbox set prio_speed failed, ret = "},
    // No lookahead and no frame threads: one frame in, one packet out.
    {"libx264", "tune", "zerolatency", 0, "libx264 set tune failed, ret = "},
    {"libx264", "preset", "ultrafast", 0, "libx264 set preset failed, ret = "},
    {"libx265", "tune", "zerolatency", 0, "libx265 set tune failed, ret = "},
    {"libx265", "preset", "ultrafast", 0, "libx265 set preset failed, ret = "},
}};

struct RcRow {
  std::string_view vendor;
  const char* option;
  std::array<const char*, 3> values;  // codes 1, 2, 3
};

constexpr std::array<RcRow, 3> kRcRows = {{
    {"nvenc", "rc", {"cbr", "vbr", nullptr}},
    {"amf", "rc", {"cbr", "vbr_latency", nullptr}},
    {"mediacodec", "bitrate_mode", {"cbr", "vbr", "cq"}},
}};

// libx264 and libx265 keep to a bit rate only with a VBV: without one their
// ABR averages over the whole stream, so a rate change takes effect after
// minutes. Half a second of buffer follows a change within a second.
void set_software_vbv(AVCodecContext* c, std::string_view name) {
  if (!has(name, "libx264") && !has(name, "libx265")) return;
  c->rc_max_rate = c->bit_rate;
  c->rc_buffer_size = static_cast<int>(std::min<int64_t>(c->bit_rate / 2, INT_MAX));
}

}  // namespace


void set_av_codec_ctx(AVCodecContext* c, std::string_view name, int kbs, int gop, int fps) {
  c->has_b_frames = 0;
  c->max_b_frames = 0;
  if (gop >= 1 && gop <= 32766) {
    c->gop_size = gop;
  } else if (has(name, "vaapi")) {
    c->gop_size = 32767;
  } else if (has(name, "qsv")) {
    c->gop_size = 65535;
  } else {
    c->gop_size = INT_MAX;
  }
  c->keyint_min = INT_MAX;
  if (kbs >= 1) {
    c->bit_rate = static_cast<int64_t>(kbs) * 1000;
    if (has(name, "qsv")) {
      c->bit_rate -= 1;
      c->rc_max_rate = static_cast<int64_t>(kbs) * 1000;
    }
    set_software_vbv(c, name);
  }
  c->time_base = AVRational{1, 1000};
  c->framerate = AVRational{fps, 1};
  c->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
  c->slices = 1;
  c->thread_count = 1;
  c->thread_type = FF_THREAD_SLICE;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_range = AVCOL_RANGE_MPEG;
  if (is_h264_name(name)) {
    c->profile = FF_PROFILE_H264_HIGH;
  } else if (is_hevc_name(name)) {
    c->profile = FF_PROFILE_HEVC_MAIN;
  }
}

bool set_lantency_free(void* priv_data, std::string_view name) {
  for (const auto& row : kLatencyRows) {
    if (!has(name, row.substring)) continue;
    int ret = row.text ? av_opt_set(priv_data, row.option, row.text, 0)
                       : av_opt_set_int(priv_data, row.option, row.integer, 0);
    if (ret < 0) {
      fail(row.failure, ret);
      return false;
    }
  }
  if (has(name, "libx265")) {
    // x265 prints its banner and statistics on stderr unless told otherwise.
    int ret = av_opt_set(priv_data, "x265-params", "log-level=error", 0);
    if (ret < 0) {
      fail("libx265 set x265-params failed, ret = ", ret);
      return false;
    }
  }
  return true;
}

bool set_rate_control(AVCodecContext* c, std::string_view name, int rc, int q) {
  if (has(name, "qsv")) c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  const RcRow* row = nullptr;
  for (const auto& r : kRcRows) {
    if (has(name, r.vendor)) {
      row = &r;
      break;
    }
  }
  if (!row) return true;
  if (rc < 1 || rc > 3) return true;
  const char* value = row->values[static_cast<size_t>(rc - 1)];
  if (!value) return true;
  int ret = av_opt_set(c->priv_data, row->option, value, 0);
  if (ret < 0) {
    native_error(kTag, std::string(row->vendor) + " set opt " + row->option + " " + value + " failed, ret = " +
                           av_error_text(ret));
    return false;
  }
  if (has(name, "mediacodec") && rc == 3 && static_cast<unsigned>(q) < 52) c->global_quality = q;
  return true;
}

bool set_gpu(void* priv_data, std::string_view name, int gpu) {
  return gpu < 0 || set_int_for(priv_data, name, "nvenc", "gpu", gpu, "nvenc set gpu failed, ret = ");
}

bool set_hardware_only(void* priv_data, std::string_view name) {
  return set_int_for(priv_data, name, "_mf", "hw_encoding", 1, "mediafoundation set hw_encoding failed, ret = ") &&
         set_int_for(priv_data, name, "videotoolbox", "allow_sw", 0, "videotoolbox set allow_sw failed, ret = ");
}

bool set_encoder_hints(void* priv_data, std::string_view name) {
  return set_int_for(priv_data, name, "_mf", "scenario", 1, "mediafoundation set scenario failed, ret = ") &&
         set_int_for(priv_data, name, "vaapi", "idr_interval", INT_MAX, "vaapi set idr_interval failed, ret = ");
}

bool change_bit_rate(AVCodecContext* c, std::string_view name, int kbs) {
  if (kbs <= 0) return true;
  c->bit_rate = static_cast<int64_t>(kbs) * 1000;
  if (has(name, "qsv")) c->rc_max_rate = static_cast<int64_t>(kbs) * 1000;
  // libx264 applies a new rate and VBV on its next frame.
  set_software_vbv(c, name);
  return true;
}

}  // namespace dadodur
