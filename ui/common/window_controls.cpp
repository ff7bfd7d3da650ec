#include "ui/common/window_controls.hpp"

#include <QWidget>
#include <QWindow>

#include "ui/common/instance_store.hpp"

namespace veltrano::ui {
namespace {

// Acts on whatever window the host has for the instance right now; nothing
// when it has none.
class HostWindowControls final : public WindowControls {
 public:
  explicit HostWindowControls(UiEngine& engine) : engine_(engine) {}
  bool isMaximized() override { return w() != nullptr && w()->isMaximized(); }
  void maximize() override {
    if (QWidget* x = w()) x->showMaximized();
  }
  void unmaximize() override {
    if (QWidget* x = w()) x->showNormal();
  }
  void minimize() override {
    if (QWidget* x = w()) x->showMinimized();
  }
  bool isFullScreen() override { return w() != nullptr && w()->isFullScreen(); }
  void setFullScreen(bool on) override {
    if (QWidget* x = w()) on ? x->showFullScreen() : x->showNormal();
  }
  void hide() override {
    if (QWidget* x = w()) x->hide();
  }
  void startDragging() override {
    if (QWidget* x = w(); x != nullptr && x->windowHandle() != nullptr) x->windowHandle()->startSystemMove();
  }
  void startResizing(Qt::Edges edges) override {
    if (QWidget* x = w(); x != nullptr && x->windowHandle() != nullptr) x->windowHandle()->startSystemResize(edges);
  }
  void setMovable(bool) override {}  // a frameless window moves only when dragged

 private:
  QWidget* w() { return engine_.window(); }
  UiEngine& engine_;
};

}  // namespace

WindowControls& windowControls(UiEngine& engine) {
  if (auto* c = findInstance<WindowControls>(engine, QString::fromLatin1(kWindowControlsKey))) return *c;
  auto made = std::make_shared<HostWindowControls>(engine);
  WindowControls& ref = *made;
  putInstance<WindowControls>(engine, QString::fromLatin1(kWindowControlsKey), std::shared_ptr<WindowControls>(made));
  return ref;
}

}  // namespace veltrano::ui
