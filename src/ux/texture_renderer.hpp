// One UI session's texture renderer: the textures the UI registered per
// display, the sizes it reported, and the host's plugin entry
// "UxRgbaRendererPluginOnRgba" (looked up once in the process's own image)
// that copies a frame into a texture during the call.
//
// The decoder thread draws; the bridge's threads register, resize and reset.
// The targets are behind one mutex, which is held while the plugin runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "client/video_ui.hpp"

namespace marivolte::ux {

// (texture, pixels, length, width, height, row alignment); the pixels are
// blue, green, red, alpha bytes.
using RgbaPluginEntry = void (*)(void*, const uint8_t*, int32_t, int32_t, int32_t, int32_t);

// The process's plugin entry, or nullptr (logged once per renderer made).
RgbaPluginEntry find_rgba_plugin();

class TextureRenderer final : public client::VideoRenderer {
 public:
  explicit TextureRenderer(RgbaPluginEntry plugin);
  // The process's plugin entry.
  static std::shared_ptr<TextureRenderer> make();

  bool on_rgba(int display, const variz::ImageRgb& image) override;
  void set_multi_ui_session(bool on) override;
  // ptr 0 removes the display's target.
  void register_texture(size_t display, uintptr_t ptr);
  void set_size(size_t display, size_t width, size_t height);
  // Every display's next drawn frame is announced again.
  void reset_notices();
  std::vector<int> displays() const;

 private:
  struct Target {
    uintptr_t handle = 0;
    size_t width = 0, height = 0;
    bool notified = false;
  };
  RgbaPluginEntry plugin_;
  mutable std::mutex mu_;
  std::map<size_t, Target> targets_;
  bool multi_ui_ = false;
};

}  // namespace marivolte::ux
