#include "ux/plain_exports.hpp"

#include <cstring>
#include <mutex>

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
}  // namespace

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

__attribute__((visibility("default"))) bool session_get_rgba_frame(const char* session_id, uintptr_t display,
                                                                   const uint8_t** data, uintptr_t* len,
                                                                   uint32_t* width, uint32_t* height,
                                                                   uint32_t* stride) {
  try {
    auto s = marivolte::ux::session_of_text(session_id);
    if (!s) return false;
    auto f = s->video_ui().rgba_frame(static_cast<int>(display));
    if (!f) return false;
    if (data) *data = f->data;
    if (len) *len = f->len;
    if (width) *width = f->width;
    if (height) *height = f->height;
    if (stride) *stride = f->stride;
    return true;
  } catch (...) {
    return false;
  }
}

__attribute__((visibility("default"))) void handle_applicationShouldOpenUntitledFile(void) {
  try {
    platform::handle_reopen_icon_click();
  } catch (...) {
  }
}

}  // extern "C"
