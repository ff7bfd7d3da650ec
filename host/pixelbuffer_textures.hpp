// The process's pixel-buffer texture registry: a texture per key, whose
// address is the native pointer the core is given, and the host's plugin
// entry UxRgbaRendererPluginOnRgba (exported from the executable, found by
// the core with dlsym) that copies a frame into a texture.
// The plugin runs on decoder threads: it copies rows under the texture's
// mutex, never calls the core, refuses pointers the registry never gave and
// frames whose size does not fit their length, and queues one repaint. The
// GUI thread creates, paints and closes; close waits for a copy in flight.
#pragma once

#include <QImage>
#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "ui/common/pixelbuffer_registry.hpp"

namespace veltrano::host {

// A row alignment above this is no alignment the core produces.
inline constexpr std::int32_t kMaxRowAlign = 4096;
inline constexpr std::int32_t kMaxTextureSide = 16384;

class PixelbufferTextures final : public QObject, public ui::PixelbufferRegistry {
  Q_OBJECT
 public:
  // The process's registry (made on first use, on the GUI thread).
  static PixelbufferTextures& process();

  int create(int key) override;
  std::uintptr_t nativePointer(int key) override;
  void close(int key) override;
  bool paint(int textureId, QPainter& painter, const QRectF& target, bool smooth) override;
  void setListener(int textureId, std::function<void()> fn) override;

  // The plugin entry's body; false when the frame was refused.
  bool onRgba(void* texture, const std::uint8_t* data, std::int32_t len, std::int32_t width, std::int32_t height,
              std::int32_t align);
  int copies() const { return copies_.load(); }

 private:
  struct Texture {
    int id = -1;
    std::mutex mu;
    QImage picture;
    bool closed = false;
    std::atomic<bool> posted{false};
  };
  void posted(int id);

  std::shared_mutex liveMu_;
  std::map<std::uintptr_t, std::shared_ptr<Texture>> live_;  // by native pointer
  // GUI thread only.
  std::map<int, std::shared_ptr<Texture>> byKey_;
  std::map<int, std::shared_ptr<Texture>> byId_;
  std::map<int, std::function<void()>> listeners_;
  int nextId_ = 1;
  std::atomic<int> copies_{0};
};

}  // namespace veltrano::host

extern "C" void UxRgbaRendererPluginOnRgba(void* texture, const std::uint8_t* data, std::int32_t len,
                                           std::int32_t width, std::int32_t height, std::int32_t align);
