#include "ux/plain_exports.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "client/video_ui.hpp"
#include "platform/delegate.hpp"
#include "ux/bridge.hpp"
#include "ux_ffi/bridge_types.h"

namespace marivolte::ux {

namespace {
std::shared_ptr<ui_session_interface::Session> session_of_text(const char* text) {
  if (!text) return nullptr;
  auto id = parse_session_id(std::string_view(text, std::strlen(text)));
  return id ? find_session_by_id(*id) : nullptr;
}
const kmr_common::log::Logger ui_logger{"veltrano::ui"};

// The UI's lines have no site of their own here, so a repeated text is one
// site: it passes once per interval and then says how often it came.
constexpr std::chrono::seconds kUiLineInterval{5};
constexpr size_t kMaxGatedTexts = 512;  // a flood of distinct texts starts the table afresh
struct UiGates {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<kmr_common::config::LogThrottle>, std::less<>> by_text;
};
UiGates& ui_gates() {
  static auto* g = new UiGates();  // never destroyed: threads may log during exit
  return *g;
}

std::optional<std::string> gated_ui_line(std::string_view text) {
  auto& g = ui_gates();
  std::lock_guard lock(g.mu);
  auto it = g.by_text.find(text);
  if (it == g.by_text.end()) {
    if (g.by_text.size() >= kMaxGatedTexts) g.by_text.clear();
    it = g.by_text.emplace(std::string(text), std::make_unique<kmr_common::config::LogThrottle>(kUiLineInterval)).first;
  }
  return it->second->line(text);
}
}  // namespace

void log_ui_line(int level, std::string_view text) {
  using kmr_common::log::Level;
  const Level l = static_cast<Level>(std::clamp(level, static_cast<int>(Level::trace), static_cast<int>(Level::error)));
  if (!ui_logger.enabled(l)) return;
  if (auto line = gated_ui_line(text)) ui_logger.write(l, 0, *line);
}

int plain_exports_anchor() { return 0; }

}  // namespace marivolte::ux

extern "C" {

__attribute__((visibility("default"))) const uint8_t* session_get_rgba(const char* session_id, uintptr_t display) {
  try {
    auto s = marivolte::ux::session_of_text(session_id);
    if (!s) return nullptr;
    auto f = s->video_ui().rgba_frame(static_cast<int>(display));
    return f ? f->data : nullptr;
  } catch (...) {
    return nullptr;
  }
}

__attribute__((visibility("default"))) void* session_hold_rgba_frame(const char* session_id, uintptr_t display,
                                                                    const uint8_t** data, uintptr_t* len,
                                                                    uint32_t* width, uint32_t* height,
                                                                    uint32_t* stride, uint32_t* order) {
  try {
    auto s = marivolte::ux::session_of_text(session_id);
    if (!s) return nullptr;
    auto f = s->video_ui().rgba_frame(static_cast<int>(display));
    if (!f) return nullptr;
    auto* hold = new std::shared_ptr<const variz::ImageRgb>(std::move(f->hold));
    if (data) *data = f->data;
    if (len) *len = f->len;
    if (width) *width = f->width;
    if (height) *height = f->height;
    if (stride) *stride = f->stride;
    if (order) *order = f->fmt == variz::ImageFormat::ABGR ? VELTRANO_PIXELS_RGBA : VELTRANO_PIXELS_BGRA;
    return hold;
  } catch (...) {
    return nullptr;
  }
}

__attribute__((visibility("default"))) bool session_rgba_frame_part(const void* hold, uint32_t* part) {
  if (hold == nullptr || part == nullptr) return false;
  const auto& image = *static_cast<const std::shared_ptr<const variz::ImageRgb>*>(hold);
  if (!image || !image->part) return false;
  const variz::ShownPart& p = *image->part;
  const uint32_t figures[8] = {p.source_w, p.source_h, p.whole_w, p.whole_h, p.x, p.y, p.w, p.h};
  std::copy(std::begin(figures), std::end(figures), part);
  return true;
}

__attribute__((visibility("default"))) void session_release_rgba_frame(void* hold) {
  delete static_cast<std::shared_ptr<const variz::ImageRgb>*>(hold);
}

__attribute__((visibility("default"))) void veltrano_log_line(int32_t level, const char* text, uintptr_t len) {
  try {
    marivolte::ux::log_ui_line(level, text == nullptr ? std::string_view() : std::string_view(text, len));
  } catch (...) {
  }
}

__attribute__((visibility("default"))) void handle_applicationShouldOpenUntitledFile(void) {
  try {
    platform::handle_reopen_icon_click();
  } catch (...) {
  }
}

}  // extern "C"
