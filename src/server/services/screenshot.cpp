#include "server/services/screenshot.hpp"

#include <atomic>

#include "kmr_common/log/log.hpp"
#include "variz/capture/capturer.hpp"
#include "variz/common/png.hpp"

namespace marivolte::server::services {

static const kmr_common::log::Logger logger{"vuzadozedid::server::video_service"};

kmr_common::Result<std::vector<uint8_t>> screenshot_rgba(const variz::PixelFrame& frame,
                                                         const std::vector<uint32_t>& strides) {
  if (strides.empty()) return kmr_common::make_error("Invalid pixel buf stride.");
  const uint64_t stride = strides[0];
  const uint64_t row = uint64_t{frame.width} * 4;
  if (stride < row) return kmr_common::make_error("stride " + std::to_string(stride) + " < 4 x width");
  if (frame.height > 0 && frame.data.size() < stride * (frame.height - 1) + row) {
    return kmr_common::make_error("pixel data too short: " + std::to_string(frame.data.size()) + " bytes for " +
                                  std::to_string(frame.width) + "x" + std::to_string(frame.height));
  }
  std::vector<uint8_t> out;
  out.reserve(row * frame.height);
  for (uint32_t r = 0; r < frame.height; ++r) {
    const variz::PixelFrame line{frame.data.subspan(r * stride, row), static_cast<uint32_t>(row), frame.width, 1,
                                 frame.pixfmt};
    std::vector<uint8_t> converted;
    KMR_TRY(variz::convert_pixfmt(line, variz::Pixfmt::RGBA, converted));
    out.insert(out.end(), converted.begin(), converted.end());
  }
  return out;
}

void handle_screenshot(const Screenshot& s, const std::string& msg, uint32_t width, uint32_t height,
                       const std::vector<uint8_t>& rgba, const kmr_common::config::Clock& clock) {
  kmr::ScreenshotResponse resp;
  resp.sid = s.sid;
  if (!msg.empty()) {
    resp.msg = msg;
  } else if (!rgba.empty()) {
    auto png = variz::encode_png(rgba, width, height);
    if (png) {
      resp.data = kmr_common::Bytes(std::move(png).value());
    } else {
      resp.msg = "Error encoding png: " + png.error();
    }
  } else {
    resp.msg = "Failed to take screenshot, please try again later.";
  }
  kmr::Message m;
  m.set_screenshot_response(std::move(resp));
  auto shared = std::make_shared<const kmr::Message>(std::move(m));
  if (!s.tx || !s.tx->try_send(boost::system::error_code{}, connection::QueuedMessage{clock.steady_now(), shared})) {
    KMR_LOG_ERROR(logger, "Failed to send screenshot, {}", "the connection is gone");
  }
}

ScreenshotRequests& ScreenshotRequests::global() {
  static ScreenshotRequests r;
  return r;
}

ScreenshotRequests::~ScreenshotRequests() { join_workers(); }

void ScreenshotRequests::file(VideoSource source, uint32_t index, int32_t conn_id, std::string sid,
                              std::shared_ptr<connection::MessageChannel> tx) {
  std::lock_guard lk(mu_);
  requests_.insert_or_assign(Key{source, index, conn_id}, Screenshot{std::move(sid), std::move(tx), false});
}

kmr_common::Status ScreenshotRequests::take(VideoSource source, uint32_t index, const variz::CaptureFrame& frame) {
  std::vector<std::pair<Key, Screenshot>> taken;
  {
    std::lock_guard lk(mu_);
    auto it = requests_.lower_bound(Key{source, index, INT32_MIN});
    while (it != requests_.end() && std::get<0>(it->first) == source && std::get<1>(it->first) == index) {
      taken.emplace_back(it->first, std::move(it->second));
      it = requests_.erase(it);
    }
  }
  if (taken.empty()) return {};
  bool restart = false;
  const auto* pixels = std::get_if<variz::PixelFrame>(&frame);
  std::string msg;
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0;
  if (pixels) {
    auto converted = screenshot_rgba(*pixels, variz::stride(frame));
    if (converted) {
      rgba = std::move(converted).value();
      width = pixels->width;
      height = pixels->height;
    } else {
      KMR_LOG_ERROR(logger, "Failed to convert the pix format into rgba, {}", converted.error());
      msg = "Convert pixfmt: " + converted.error();
    }
  }
  for (auto& [key, s] : taken) {
    if (s.retried) restart = true;
    if (!pixels && !s.retried) {
      s.retried = true;
      std::lock_guard lk(mu_);
      // A request filed meanwhile by the same connection is the newer one.
      requests_.emplace(key, std::move(s));
      restart = true;
      continue;
    }
    start_worker(s, pixels ? msg : "Please change codec and try again.", width, height, rgba);
  }
  return restart ? kmr_common::Status(switch_error()) : kmr_common::Status{};
}

void ScreenshotRequests::start_worker(Screenshot s, std::string msg, uint32_t width, uint32_t height,
                                      std::vector<uint8_t> rgba) {
  std::lock_guard lk(workers_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto* clock = clock_;
  workers_.push_back(Worker{std::thread([s = std::move(s), msg = std::move(msg), width, height,
                                         rgba = std::move(rgba), done, clock] {
                              handle_screenshot(s, msg, width, height, rgba, *clock);
                              done->store(true);
                            }),
                            done});
}

void ScreenshotRequests::join_workers() {
  std::list<Worker> all;
  {
    std::lock_guard lk(workers_mu_);
    all.swap(workers_);
  }
  for (auto& w : all) w.thread.join();
}

}  // namespace marivolte::server::services
