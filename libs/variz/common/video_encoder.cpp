/*
 * Creates the encoder a configuration asks for and forwards the static calls to the negotiation of
 * the process. Anything but a hardware configuration goes to the software modules, whose errors
 * are returned without touching the negotiation. A hardware failure also changes what is
 * negotiated next.
 */
#include "variz/common/video_encoder.hpp"

#include "kmr_common/log/log.hpp"
#include "variz/common/software_codecs.hpp"

namespace variz {
namespace {

const kmr_common::log::Logger logger{"variz::common::codec"};

}  // namespace

kmr_common::Result<VideoEncoder> VideoEncoder::create(const EncoderCfg& cfg, bool i444, CodecContext& ctx) {
  KMR_LOG_INFO(logger, "new encoder: {}, i444: {}", encoder_cfg_text(cfg), i444);
  if (!std::holds_alternative<HwRamEncoderConfig>(cfg)) {
    KMR_TRY_ASSIGN(const SoftwareCodecs* codecs, software_codecs(cfg));
    KMR_TRY_ASSIGN(auto e, codecs->new_encoder(cfg, i444));
    return VideoEncoder(std::move(e));
  }
  // Hardware encoders never produce 4:4:4, whatever was asked.
  auto hw = ctx.hw().new_encoder(std::get<HwRamEncoderConfig>(cfg));
  if (hw.ok()) return VideoEncoder(std::move(hw).value());
  KMR_LOG_ERROR(logger, "new hw encoder failed: {}, clear config", hw.error());
  // The order matters: the failed encoders are cleared before the negotiation is checked again,
  // and VP9 is set last so that the check cannot overwrite it. The caller still gets the error and
  // has to call create() again with a new configuration.
  ctx.hw().clear_encoders();
  ctx.negotiation().update(EncodingUpdate::check());
  // Whatever the renegotiation chose, the service now builds a software VP9 encoder.
  ctx.negotiation().set_negotiated_codec(CodecFormat::VP9);
  return hw.error_value();
}

void VideoEncoder::update(const EncodingUpdate& u) { process_codec_context()->negotiation().update(u); }

std::optional<kmr::SupportedEncoding> VideoEncoder::usable_encoding() {
  return process_codec_context()->negotiation().usable_encoding();
}

kmr::SupportedEncoding VideoEncoder::supported_encoding() {
  return process_codec_context()->negotiation().supported_encoding();
}

}  // namespace variz
