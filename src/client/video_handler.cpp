#include "client/video_handler.hpp"

#include <utility>

#include "common/app_identity.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::client {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::client::video_handler"};

}  // namespace

VideoHandlerDeps VideoHandlerDeps::process_defaults() {
  VideoHandlerDeps d;
  d.local_option = [](std::string_view key) { return kmr_common::config::LocalConfig::get_option(key); };
  d.save_directory = [] { return common::default_video_save_directory(); };
  return d;
}

uint32_t rgba_row_alignment(std::string_view use_texture_render) { return use_texture_render == "Y" ? 64 : 1; }

VideoHandler::VideoHandler(variz::CodecFormat format, size_t display_index, VideoHandlerDeps deps)
    : display(display_index), deps_(std::move(deps)) {
  KMR_LOG_INFO(logger, "new video handler for display #{}, format: {}, luid: None", display,
               variz::codec_format_name(format));
  decoder_ = deps_.make_decoder ? deps_.make_decoder(format) : std::make_unique<variz::VideoDecoder>(format, std::nullopt);
  rgb.fmt = variz::ImageFormat::ARGB;
  rgb.align = rgba_row_alignment(deps_.local_option ? deps_.local_option("use-texture-render") : "");
}

void VideoHandler::reset(std::optional<variz::CodecFormat> format) {
  KMR_LOG_INFO(logger, "reset video handler for display #{}, format: {}", display,
               format ? variz::codec_format_name(*format) : "None");
  rgb.align = rgba_row_alignment(deps_.local_option ? deps_.local_option("use-texture-render") : "");
  const variz::CodecFormat f = format.value_or(decoder_->format());
  auto fresh = deps_.make_decoder ? deps_.make_decoder(f) : std::make_unique<variz::VideoDecoder>(f, std::nullopt);
  decoder_ = std::move(fresh);
  fail_counter = 0;
  first_frame = true;
}

void VideoHandler::record_screen(bool start, std::string peer_id, size_t display_index, bool camera) {
  record_ = false;
  auto slot = std::make_shared<RecorderSlot>();
  if (start) {
    variz::record::RecordingContext ctx = deps_.context_template.value_or(variz::record::RecordingContext{});
    ctx.id = std::move(peer_id);
    ctx.dir = deps_.save_directory ? deps_.save_directory() : std::string();
    ctx.display = static_cast<uint32_t>(display_index);
    ctx.server = false;
    ctx.camera = camera;
    slot->recorder.emplace(std::move(ctx));
    record_ = true;
  }
  recorder_ = std::move(slot);
}

}  // namespace marivolte::client
