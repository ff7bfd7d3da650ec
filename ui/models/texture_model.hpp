// The texture road of one session window: a pixel-buffer texture of the
// host's registry per shown display, registered with the core (which draws
// into it), and per display the texture id the page shows.
// A texture is absent, registered, or destroying; a destroy that
// unregisters first gives the core the null handle, then waits 100 ms
// (frames in flight) before the registry closes it.
// Lifecycle: one per session page. Threading: GUI thread; waits on the engine's clock.
#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <memory>

#include "ui/models/peer_states.hpp"

namespace veltrano::ui {

class UiEngine;
class FFI;
class FfiModel;
class PixelbufferRegistry;

inline constexpr int kTextureUnregisterWaitMs = 100;

class TextureModel {
 public:
  TextureModel(UiEngine& engine, FFI& ffi, FfiModel& model);
  ~TextureModel();

  void setTextureType(int display, bool gpuTexture);
  // The display shown (-1: all): its textures are made, every other display's destroyed.
  void updateCurrentDisplay(int display);
  // The display's current texture id (-1: none), made when missing.
  Reactive<int>& ensureControl(int display);
  int textureId(int display) const;
  bool hasControl(int display) const { return controls_.count(display) != 0; }
  bool hasTexture(int display) const { return textures_.count(display) != 0; }
  void setRgbaTextureId(int display, int id);
  // Every texture goes; `closeSession` false leaves the core's registration alone.
  void onRemotePageDispose(bool closeSession);

  struct Texture;

 private:
  struct Control {
    Reactive<int> current{-1};
    int rgbaTextureId = -1;
  };
  void tryCreateTexture(int display);
  void tryRemoveTexture(int display);
  static void destroy(const std::shared_ptr<Texture>& t, bool unregister);

  UiEngine& engine_;
  FFI& ffi_;
  FfiModel& model_;
  std::map<int, std::unique_ptr<Control>> controls_;
  std::map<int, std::shared_ptr<Texture>> textures_;
};

}  // namespace veltrano::ui
