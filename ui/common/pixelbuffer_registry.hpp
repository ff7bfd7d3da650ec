// The host's pixel-buffer texture registry as the UI sees it: a texture per
// key that the core draws into through the host's plugin entry, its native
// pointer (what the core is given), and painting its last picture.
// The host executable owns the process's one registry (host/).
// Threading: GUI thread for every method; the plugin copies on decoder
// threads under the texture's own lock.
#pragma once

#include <QRectF>
#include <cstdint>
#include <functional>

class QPainter;

namespace veltrano::ui {

class PixelbufferRegistry {
 public:
  virtual ~PixelbufferRegistry() = default;
  // A new texture for the key; its id, or -1 on failure (the key is taken).
  virtual int create(int key) = 0;
  // The native pointer of the key's texture; 0 when there is none.
  virtual std::uintptr_t nativePointer(int key) = 0;
  // Closes the key's texture; waits for a copy in flight.
  virtual void close(int key) = 0;
  // Draws the texture's last picture into `target`; false when it has none.
  virtual bool paint(int textureId, QPainter& painter, const QRectF& target, bool smooth) = 0;
  // `fn` runs on the GUI thread after new pictures of the texture (one
  // listener per texture; an empty one removes it).
  virtual void setListener(int textureId, std::function<void()> fn) = 0;
};

}  // namespace veltrano::ui
