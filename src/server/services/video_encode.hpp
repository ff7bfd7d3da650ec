// The encoder of one video service pass: its configuration from the
// negotiated codec and the recording wishes, the VP9 fallback, the optional
// recorder of incoming connections, and the handling of one frame (the
// new-subscriber check, the encoding, the hand-over to the subscribers and
// the recorder, the failure count that can disable a hardware encoder).
//
// Threading: everything runs on the video service's thread; the recorder slot
// has its own lock, taken only to write one message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kmr_common/base/result.hpp"
#include "server/services/record_upload.hpp"
#include "server/services/service_tmpl.hpp"
#include "server/video_qos/video_qos.hpp"
#include "variz/common/codec_context.hpp"
#include "variz/common/video_encoder.hpp"
#include "variz/record/recorder.hpp"

namespace marivolte::server::services {

// With recording, a key frame at least this often.
inline constexpr uint64_t kRecordKeyframeInterval = 240;
// Failures in a row after which a hardware encoder is given up.
inline constexpr uint32_t kEncodeFailLimit = 3;

struct RecorderSlot {
  std::mutex mu;
  // Declared first so it goes last: the recorder's final events reach it.
  std::unique_ptr<RecordUploadWorker> uploader;
  std::unique_ptr<variz::record::Recorder> recorder;
};
// Makes the recorder of incoming connections for (index, camera), its events
// going to `tx` when there is one.
using RecorderFactory = std::function<std::unique_ptr<variz::record::Recorder>(
    uint32_t index, bool camera, std::optional<variz::record::RecordEventSender> tx)>;
// The product's recorder: local id, default video folder, server side.
RecorderFactory default_recorder_factory();

// Whether recordings are uploaded, and the worker a recorder's events then go to.
struct UploadDeps {
  std::function<bool()> enabled;
  std::function<std::unique_ptr<RecordUploadWorker>()> start_worker;
};
// The product's: `RecordUploader`, and the logging worker.
UploadDeps default_upload_deps();

struct EncoderRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string name;
  bool client_record = false;
  bool record_incoming = false;
  VideoSource source = VideoSource::kMonitor;
  uint32_t index = 0;
  float quality = video_qos::VideoQoS::kInitialRatio;
};

struct EncoderSetup {
  variz::VideoEncoder encoder;
  variz::EncoderCfg cfg;
  variz::CodecFormat codec_format = variz::CodecFormat::VP9;
  bool use_i444 = false;
  std::shared_ptr<RecorderSlot> recorder;
};

variz::EncoderCfg encoder_cfg_for(const EncoderRequest& r, variz::CodecFormat negotiated, variz::CodecContext& ctx);

kmr_common::Result<EncoderSetup> setup_encoder(const EncoderRequest& r, variz::CodecContext& ctx,
                                               const RecorderFactory& recorders, const UploadDeps& uploads);

// setup_encoder, once more with VP9 made the negotiated codec when it fails;
// then the encoder's bitrate and abilities go to the quality control.
kmr_common::Result<EncoderSetup> setup_encoder_with_fallback(const EncoderRequest& r, variz::CodecContext& ctx,
                                                             const RecorderFactory& recorders,
                                                             const UploadDeps& uploads,
                                                             video_qos::SharedVideoQoS& qos);

struct FrameCounters {
  uint32_t encode_fail_counter = 0;
  bool first_frame = true;
  bool produced_output = false;
};

struct OneFrame {
  std::set<int32_t> sent_to;
  bool no_output = false;  // the VP8/VP9 encoder took the frame without a packet
};

// The snapshot step of a video pass: newcomers beside live subscribers end
// the pass ("SWITCH"), newcomers alone just become live.
kmr_common::Status switch_for_newcomers(SnapshotScope<ConnInner>& scope);

// "SWITCH" when newcomers join live subscribers (all get the next encoder's
// first frame) and when a hardware encoder keeps failing.
kmr_common::Result<OneFrame> handle_one_frame(uint32_t index, ConnService& svc, const variz::EncodeInput& input,
                                              int64_t ms, variz::EncoderApi& encoder, RecorderSlot* recorder,
                                              FrameCounters& counters, uint32_t width, uint32_t height);

inline constexpr std::string_view kSwitch = "SWITCH";
inline kmr_common::Error switch_error() { return kmr_common::make_error(std::string(kSwitch)); }

}  // namespace marivolte::server::services
