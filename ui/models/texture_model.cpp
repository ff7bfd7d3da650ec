#include "ui/models/texture_model.hpp"

#include <QDebug>

#include "ui/common/host_window.hpp"
#include "ui/common/pixelbuffer_registry.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"

namespace veltrano::ui {

struct TextureModel::Texture {
  UiEngine* engine = nullptr;
  PixelbufferRegistry* registry = nullptr;
  QByteArray sessionId;
  QString peerId;
  int key = -1, display = 0;
  int id = -1;
  bool destroying = false;
};

TextureModel::TextureModel(UiEngine& engine, FFI& ffi, FfiModel& model) : engine_(engine), ffi_(ffi), model_(model) {}

TextureModel::~TextureModel() = default;

Reactive<int>& TextureModel::ensureControl(int display) {
  auto& c = controls_[display];
  if (!c) c = std::make_unique<Control>();
  return c->current;
}

int TextureModel::textureId(int display) const {
  auto it = controls_.find(display);
  return it == controls_.end() ? -1 : it->second->current.value();
}

void TextureModel::setRgbaTextureId(int display, int id) {
  ensureControl(display);
  auto& c = *controls_[display];
  c.rgbaTextureId = id;
  c.current.set(id);
}

void TextureModel::setTextureType(int display, bool gpu) {
  qInfo().noquote() << "setTextureType: display=" + QString::number(display) + ", isGpuTexture=" << gpu;
  ensureControl(display);
  auto& c = *controls_[display];
  c.current.set(c.rgbaTextureId);
  if (!model_.pi.isSupportMultiUiSession) {
    auto cur = CurrentDisplayState::find(engine_, ffi_.id());
    if (cur.ok() && cur.value()->value() != display) {
      const int d = cur.value()->value();
      qInfo().noquote() << "setTextureType: currentDisplay=" + QString::number(d) + ", isGpuTexture=" << gpu;
      ensureControl(d);
      auto& o = *controls_[d];
      o.current.set(o.rgbaTextureId);
    }
  }
}

void TextureModel::updateCurrentDisplay(int c) {
  if (c == -1) {
    for (int i = 0; i < model_.pi.getCurDisplays().size(); ++i) tryCreateTexture(i);
    return;
  }
  tryCreateTexture(c);
  for (int i = 0; i < model_.pi.displaysCount(); ++i)
    if (i != c) tryRemoveTexture(i);
}

void TextureModel::tryCreateTexture(int display) {
  if (textures_.count(display)) return;
  auto t = std::make_shared<Texture>();
  t->engine = &engine_;
  t->registry = engine_.host().pixelbufferTextures();
  t->sessionId = ffi_.sessionIdBytes();
  t->peerId = ffi_.id();
  t->display = display;
  textures_[display] = t;
  if (t->registry == nullptr) return;  // no host registry: the control keeps -1
  t->key = engine_.core().get_next_texture_key();
  t->id = t->registry->create(t->key);
  if (t->id == -1) return;
  setRgbaTextureId(display, t->id);
  const std::uintptr_t ptr = t->registry->nativePointer(t->key);
  engine_.core().session_register_pixelbuffer_texture(t->sessionId, display, static_cast<qulonglong>(ptr));
  qInfo().noquote() << "create pixelbuffer texture: peerId: " + t->peerId + " display:" + QString::number(display) +
                           ", textureId:" + QString::number(t->id) + ", texturePtr:" + QString::number(ptr);
}

void TextureModel::tryRemoveTexture(int display) {
  controls_.erase(display);
  auto it = textures_.find(display);
  if (it == textures_.end()) return;
  destroy(it->second, true);
  textures_.erase(it);
}

void TextureModel::destroy(const std::shared_ptr<Texture>& t, bool unregister) {
  if (t->destroying || t->sessionId.isEmpty() || t->key == -1 || t->registry == nullptr) return;
  t->destroying = true;
  auto finish = [t] {
    t->registry->close(t->key);
    t->key = -1;
    t->destroying = false;
    qInfo().noquote() << "destroy pixelbuffer texture: peerId: " + t->peerId +
                             " display:" + QString::number(t->display) + ", textureId:" + QString::number(t->id);
  };
  if (!unregister) {
    finish();
    return;
  }
  t->engine->core().session_register_pixelbuffer_texture(t->sessionId, t->display, qulonglong{0});
  // The texture must outlive frames the core is drawing into it now.
  t->engine->clock->after(kTextureUnregisterWaitMs, finish);
}

void TextureModel::onRemotePageDispose(bool closeSession) {
  for (auto& [d, t] : textures_) destroy(t, closeSession);
}

}  // namespace veltrano::ui
