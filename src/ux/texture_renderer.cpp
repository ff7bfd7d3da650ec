#include "ux/texture_renderer.hpp"

#include <dlfcn.h>

#include <chrono>

#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::ux {

static const kmr_common::log::Logger logger{"vuzadozedid::ux"};

namespace {

struct ProcessImage {
  void* handle = nullptr;
  std::string error;
  ProcessImage() {
    handle = ::dlopen(nullptr, RTLD_NOW);
    if (!handle) {
      const char* e = ::dlerror();
      error = e ? e : "unknown error";
    }
  }
};

// The mismatch repeats for every frame while it lasts.
kmr_common::config::LogThrottle g_mismatch_gate{std::chrono::seconds(5)};

}  // namespace

RgbaPluginEntry find_rgba_plugin() {
  static ProcessImage image;  // opened once, kept
  if (!image.handle) {
    KMR_LOG_ERROR(logger, "Failed to load texture rgba renderer plugin, {}", image.error);
    return nullptr;
  }
  ::dlerror();
  void* sym = ::dlsym(image.handle, "UxRgbaRendererPluginOnRgba");
  if (!sym) {
    const char* e = ::dlerror();
    KMR_LOG_ERROR(logger, "Failed to find symbol UxRgbaRendererPluginOnRgba, {}", e ? e : "not found");
    return nullptr;
  }
  return reinterpret_cast<RgbaPluginEntry>(sym);
}

TextureRenderer::TextureRenderer(RgbaPluginEntry plugin) : plugin_(plugin) {}

std::shared_ptr<TextureRenderer> TextureRenderer::make() {
  return std::make_shared<TextureRenderer>(find_rgba_plugin());
}

bool TextureRenderer::on_rgba(int display, const variz::ImageRgb& image) {
  std::lock_guard g(mu_);
  Target* t = nullptr;
  if (multi_ui_) {
    auto it = targets_.find(static_cast<size_t>(display));
    if (it != targets_.end()) t = &it->second;
  } else if (!targets_.empty()) {
    t = &targets_.begin()->second;
  }
  if (!t || t->handle == 0) return false;
  if (image.fmt != variz::ImageFormat::ARGB) {
    if (auto line = g_mismatch_gate.line(fmt::format("texture frames are BGRA, not {}", variz::image_format_name(image.fmt)))) {
      KMR_LOG_ERROR(logger, "{}", *line);
    }
    return false;
  }
  if (t->width != image.w || t->height != image.h) {
    if (auto line = g_mismatch_gate.line(fmt::format("width/height mismatch: ({},{}) != ({},{})", t->width,
                                                     t->height, image.w, image.h))) {
      KMR_LOG_ERROR(logger, "{}", *line);
    }
    if (t->width != 0 || t->height != 0) return false;
  }
  if (plugin_) {
    plugin_(reinterpret_cast<void*>(t->handle), image.raw.data(), static_cast<int32_t>(image.raw.size()),
            static_cast<int32_t>(image.w), static_cast<int32_t>(image.h), static_cast<int32_t>(image.align));
  }
  const bool first = !t->notified;
  t->notified = true;
  return first;
}

void TextureRenderer::set_multi_ui_session(bool on) {
  std::lock_guard g(mu_);
  multi_ui_ = on;
}

void TextureRenderer::register_texture(size_t display, uintptr_t ptr) {
  std::lock_guard g(mu_);
  auto it = targets_.find(display);
  if (ptr == 0) {
    if (it != targets_.end()) targets_.erase(it);
    return;
  }
  if (it == targets_.end()) {
    targets_.emplace(display, Target{ptr, 0, 0, false});
    return;
  }
  if (it->second.handle != 0 && it->second.handle != ptr) {
    KMR_LOG_WARN(logger, "texture_rgba_ptr is not null and not equal to ptr, replace {} to {}", it->second.handle,
                 ptr);
  }
  it->second.handle = ptr;
  it->second.notified = false;
}

void TextureRenderer::set_size(size_t display, size_t width, size_t height) {
  std::lock_guard g(mu_);
  auto& t = targets_[display];
  t.width = width;
  t.height = height;
  t.notified = false;
}

void TextureRenderer::reset_notices() {
  std::lock_guard g(mu_);
  for (auto& [d, t] : targets_) t.notified = false;
}

std::vector<int> TextureRenderer::displays() const {
  std::lock_guard g(mu_);
  std::vector<int> out;
  for (const auto& [d, t] : targets_) out.push_back(static_cast<int>(d));
  return out;
}

}  // namespace marivolte::ux
