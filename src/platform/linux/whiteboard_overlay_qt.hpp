// The whiteboard's Qt windows: one frameless, translucent, input-transparent
// window per QScreen, painting what the overlay scene draws for it. The
// window shape follows what is drawn, so the screen below stays untouched
// where nothing is shown, also on an X server without a compositor.
//
// GUI thread only. Time comes from `now`, so tests step the click rings.
#pragma once

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "whiteboard/client_table.hpp"
#include "whiteboard/overlay_scene.hpp"

namespace platform {

class WhiteboardOverlay;

class WhiteboardWindow final : public QWidget {
 public:
  WhiteboardWindow(WhiteboardOverlay& owner, size_t index, const QRect& geometry);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  WhiteboardOverlay& owner_;
  size_t index_;
};

class WhiteboardOverlay {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr const char* kTitle = "Veltrano whiteboard";
  // An error when the application has no screen.
  static kmr_common::Result<std::unique_ptr<WhiteboardOverlay>> create(Now now);

  // False for Exit: the caller ends the loop.
  bool apply(const marivolte::whiteboard::Outgoing& event);
  size_t windows() const { return windows_.size(); }
  WhiteboardWindow& window(size_t i) { return *windows_[i]; }
  // The shapes of window i now, with its shape set to them.
  marivolte::whiteboard::Shapes shapes(size_t i);

 private:
  WhiteboardOverlay(Now now, std::vector<marivolte::whiteboard::OverlayScene::Screen> screens);
  Now now_;
  marivolte::whiteboard::OverlayScene scene_;
  std::vector<std::unique_ptr<WhiteboardWindow>> windows_;
  QTimer fade_;  // repaints while click rings fade
};

}  // namespace platform
