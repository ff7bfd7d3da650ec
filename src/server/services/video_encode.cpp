#include "server/services/video_encode.hpp"

#include <fmt/format.h>

#include "common/app_identity.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::server::services {

static const kmr_common::log::Logger logger{"vuzadozedid::server::video_service"};

RecorderFactory default_recorder_factory() {
  return [](uint32_t index, bool camera, std::optional<variz::record::RecordEventSender> tx) {
    variz::record::RecordingContext ctx;
    ctx.tx = std::move(tx);
    ctx.id = kmr_common::config::Config::get_id();
    ctx.dir = common::default_video_save_directory();
    ctx.display = index;
    ctx.server = true;
    ctx.camera = camera;
    return std::make_unique<variz::record::Recorder>(std::move(ctx));
  };
}

UploadDeps default_upload_deps() {
  return {.enabled = [] { return RecordUploader::enabled(); }, .start_worker = start_record_upload_worker};
}

variz::EncoderCfg encoder_cfg_for(const EncoderRequest& r, variz::CodecFormat negotiated, variz::CodecContext& ctx) {
  using variz::CodecFormat;
  std::optional<uint64_t> keyframes;
  if (r.client_record || r.record_incoming) keyframes = kRecordKeyframeInterval;
  const auto vpx = [&](variz::VpxVideoCodecId id) {
    return variz::EncoderCfg{variz::VpxEncoderConfig{r.width, r.height, r.quality, id, keyframes}};
  };
  switch (negotiated) {
    case CodecFormat::VP8: return vpx(variz::VpxVideoCodecId::VP8);
    case CodecFormat::VP9: return vpx(variz::VpxVideoCodecId::VP9);
    case CodecFormat::AV1: return variz::AomEncoderConfig{r.width, r.height, r.quality, keyframes};
    case CodecFormat::H264:
    case CodecFormat::H265:
      if (auto hw = ctx.hw().try_get_encoder(negotiated)) {
        return variz::HwRamEncoderConfig{hw->name, hw->mc_name, r.width, r.height, r.quality, keyframes};
      }
      break;
    default: break;
  }
  return vpx(variz::VpxVideoCodecId::VP9);
}

kmr_common::Result<EncoderSetup> setup_encoder(const EncoderRequest& r, variz::CodecContext& ctx,
                                               const RecorderFactory& recorders, const UploadDeps& uploads) {
  auto& neg = ctx.negotiation();
  variz::EncoderCfg cfg = encoder_cfg_for(r, neg.negotiated_codec(), ctx);
  neg.set_fallback(cfg);
  const variz::CodecFormat codec = neg.negotiated_codec();
  auto slot = std::make_shared<RecorderSlot>();
  if (r.record_incoming && recorders) {
    std::optional<variz::record::RecordEventSender> tx;
    if (uploads.enabled && uploads.enabled() && uploads.start_worker) {
      slot->uploader = uploads.start_worker();
      if (slot->uploader) tx = slot->uploader->sender();
    }
    slot->recorder = recorders(r.index, r.source == VideoSource::kCamera, std::move(tx));
  }
  const bool i444 = neg.use_i444(cfg);
  KMR_TRY_ASSIGN(auto enc, variz::VideoEncoder::create(cfg, i444, ctx));
  return EncoderSetup{std::move(enc), std::move(cfg), codec, i444, std::move(slot)};
}

kmr_common::Result<EncoderSetup> setup_encoder_with_fallback(const EncoderRequest& r, variz::CodecContext& ctx,
                                                             const RecorderFactory& recorders,
                                                             const UploadDeps& uploads,
                                                             video_qos::SharedVideoQoS& qos) {
  auto setup = setup_encoder(r, ctx, recorders, uploads);
  if (!setup) {
    KMR_LOG_ERROR(logger, "Failed to create encoder: {}, fallback to VP9", setup.error());
    ctx.negotiation().set_fallback(
        variz::VpxEncoderConfig{r.width, r.height, r.quality, variz::VpxVideoCodecId::VP9, std::nullopt});
    setup = setup_encoder(r, ctx, recorders, uploads);
    if (!setup) return setup.error_value();
  }
  {
    std::lock_guard lk(qos.mu);
    qos.qos.set_bitrate(setup->encoder.encoder().bitrate());
    qos.qos.set_support_changing_quality(r.name, setup->encoder.encoder().support_changing_quality());
  }
  KMR_LOG_INFO(logger, "initial quality: {}", r.quality);
  return setup;
}

kmr_common::Status switch_for_newcomers(SnapshotScope<ConnInner>& scope) {
  if (!scope.has_subscribes()) return {};
  KMR_LOG_INFO(logger, "switch due to new subscriber");
  return switch_error();
}

kmr_common::Result<OneFrame> handle_one_frame(uint32_t index, ConnService& svc, const variz::EncodeInput& input,
                                              int64_t ms, variz::EncoderApi& encoder, RecorderSlot* recorder,
                                              FrameCounters& counters, uint32_t width, uint32_t height) {
  KMR_TRY(svc.snapshot(switch_for_newcomers));
  const bool first = std::exchange(counters.first_frame, false);
  auto vf = encoder.encode_to_message(input, ms);
  if (vf) {
    counters.encode_fail_counter = 0;
    counters.produced_output = true;
    vf->display = static_cast<int32_t>(index);
    kmr::Message msg;
    msg.set_video_frame(std::move(vf).value());
    if (recorder) {
      std::lock_guard lk(recorder->mu);
      if (recorder->recorder) (void)recorder->recorder->write_message(msg, width, height);
    }
    return OneFrame{svc.send_video_frame(std::move(msg)), false};
  }
  const bool no_output = variz::is_vpx_no_output(vf.error_value());
  ++counters.encode_fail_counter;
  KMR_LOG_ERROR(logger, "encode fail: {}, times: {}", vf.error(), counters.encode_fail_counter);
  if ((first && encoder.latency_free()) || counters.encode_fail_counter >= kEncodeFailLimit) {
    counters.encode_fail_counter = 0;
    if (encoder.is_hardware()) {
      encoder.disable();
      KMR_LOG_ERROR(logger, "switch due to encoding fails, first frame: {}, error: {}", first, vf.error());
      return switch_error();
    }
  }
  return OneFrame{{}, no_output};
}

}  // namespace marivolte::server::services
