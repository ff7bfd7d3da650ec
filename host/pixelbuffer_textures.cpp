/*
 * Holds the pictures that decoder threads fill and the UI paints. A frame enters through onRgba,
 * which finds its texture by address, copies the rows under that texture's mutex and queues
 * posted() on the registry's thread; the listener called there can then have paint() draw the
 * picture. Only live_ has a lock of its own, liveMu_. The maps by key and id and the listeners
 * have none, so whatever uses them must stay on the registry's thread.
 */
#include "host/pixelbuffer_textures.hpp"

#include <QCoreApplication>
#include <QPainter>
#include <cstring>

namespace veltrano::host {

PixelbufferTextures& PixelbufferTextures::process() {
  // Never deleted: decoder threads may call the plugin until the process ends.
  static PixelbufferTextures* registry = [] {
    auto* r = new PixelbufferTextures();
    // The first call may come from a decoder thread, whose event loop may not exist; queued calls
    // need the application's.
    if (auto* app = QCoreApplication::instance()) r->moveToThread(app->thread());
    return r;
  }();
  return *registry;
}

int PixelbufferTextures::create(int key) {
  if (key < 0 || byKey_.count(key)) return -1;
  auto t = std::make_shared<Texture>();
  t->id = nextId_++;
  {
    std::unique_lock g(liveMu_);
    // The object's address is the handle decoders pass back, and this entry shares ownership.
    live_[reinterpret_cast<std::uintptr_t>(t.get())] = t;
  }
  byKey_[key] = t;
  byId_[t->id] = t;
  return t->id;
}

std::uintptr_t PixelbufferTextures::nativePointer(int key) {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? 0 : reinterpret_cast<std::uintptr_t>(it->second.get());
}

void PixelbufferTextures::close(int key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  std::shared_ptr<Texture> t = it->second;
  byKey_.erase(it);
  byId_.erase(t->id);
  listeners_.erase(t->id);
  {
    std::unique_lock g(liveMu_);
    // Removed before the texture is marked closed: new calls no longer find it, and one that
    // already holds it sees the flag once it gets the mutex.
    live_.erase(reinterpret_cast<std::uintptr_t>(t.get()));
  }
  std::lock_guard g(t->mu);  // a copy in flight ends first
  t->closed = true;
  t->picture = QImage();
}

bool PixelbufferTextures::paint(int textureId, QPainter& painter, const QRectF& target, bool smooth) {
  auto it = byId_.find(textureId);
  if (it == byId_.end()) return false;
  std::lock_guard g(it->second->mu);
  if (it->second->picture.isNull()) return false;
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
  painter.drawImage(target, it->second->picture);
  painter.restore();
  return true;
}

void PixelbufferTextures::setListener(int textureId, std::function<void()> fn) {
  if (fn) {
    listeners_[textureId] = std::move(fn);
  } else {
    listeners_.erase(textureId);
  }
}

bool PixelbufferTextures::onRgba(void* texture, const std::uint8_t* data, std::int32_t len, std::int32_t w,
                                 std::int32_t h, std::int32_t align) {
  if (data == nullptr || len <= 0 || w <= 0 || h <= 0 || w > kMaxTextureSide || h > kMaxTextureSide || align <= 0 ||
      align > kMaxRowAlign || (align & (align - 1)) != 0)
    return false;
  const std::uint64_t row = 4ull * static_cast<std::uint64_t>(w);
  // Rounds the row up to the alignment: w = 5 and align = 16 give row 20 and stride 32. The last
  // row needs no padding, so h = 3 takes 32 * 2 + 20 = 84 bytes.
  const std::uint64_t stride = (row + static_cast<std::uint64_t>(align) - 1) / static_cast<std::uint64_t>(align) *
                               static_cast<std::uint64_t>(align);
  if (stride * (static_cast<std::uint64_t>(h) - 1) + row > static_cast<std::uint64_t>(len)) return false;
  std::shared_ptr<Texture> t;
  {
    std::shared_lock g(liveMu_);
    // The pointer is only compared as a number until found here, so a stale one is not
    // dereferenced.
    auto it = live_.find(reinterpret_cast<std::uintptr_t>(texture));
    if (it == live_.end()) return false;
    t = it->second;
  }
  {
    std::lock_guard g(t->mu);
    if (t->closed) return false;
    if (t->picture.width() != w || t->picture.height() != h) t->picture = QImage(w, h, QImage::Format_RGB32);
    if (t->picture.isNull()) return false;
    // The core's rows are blue, green, red, alpha bytes: RGB32 words as they are.
    for (std::int32_t y = 0; y < h; ++y)
      std::memcpy(t->picture.scanLine(y), data + static_cast<std::uint64_t>(y) * stride, static_cast<std::size_t>(row));
  }
  ++copies_;
  // At most one notice per texture is pending: three frames before the UI thread gets its turn
  // queue one call, and the painter sees the newest.
  if (!t->posted.exchange(true)) {
    const int id = t->id;
    QMetaObject::invokeMethod(this, [this, id] { posted(id); }, Qt::QueuedConnection);
  }
  return true;
}

void PixelbufferTextures::posted(int id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  // Cleared before the listener runs, so a frame landing meanwhile queues a notice of its own.
  it->second->posted = false;
  auto l = listeners_.find(id);
  if (l != listeners_.end() && l->second) l->second();
}

}  // namespace veltrano::host

extern "C" __attribute__((visibility("default"))) void UxRgbaRendererPluginOnRgba(void* texture,
                                                                                   const std::uint8_t* data,
                                                                                   std::int32_t len, std::int32_t width,
                                                                                   std::int32_t height,
                                                                                   std::int32_t align) {
  // No exception, such as a failed allocation, may unwind into a C caller; the frame is dropped.
  try {
    veltrano::host::PixelbufferTextures::process().onRgba(texture, data, len, width, height, align);
  } catch (...) {
  }
}
