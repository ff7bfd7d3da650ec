// The display menu's toggle groups over the menu model: privacy mode (with
// the check that a peer lets the user keep the shown display) and the
// display toggles; and the custom scale's slider mapping with its 300 ms
// debounce. Builders run anew on every opening and shortcut refresh.
// Threading: GUI thread only.
#pragma once

#include <QLabel>
#include <QSlider>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "ui/common/ui_clock.hpp"
#include "ui/models/input/toolbar_menu_model.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/models/canvas_model.hpp"

namespace veltrano::ui {

// `state`: the peer's active privacy implementation, empty while off. At
// most kMaxPrivacyImpls peer pairs are read; a pair with a key over 64 bytes
// or a label over 128 characters is dropped.
inline constexpr int kMaxPrivacyImpls = 8;
inline constexpr int kMaxPrivacyKeyBytes = 64;
inline constexpr int kMaxPrivacyLabelChars = 128;
std::vector<TToggleMenu> toolbarPrivacyMode(const ToolbarSession& s, const QString& state);
std::vector<TToggleMenu> toolbarDisplayToggle(const ToolbarSession& s, const QString& codecInUse);
// The cursor toggles; following the remote cursor forces it shown and locks its toggle.
std::vector<TToggleMenu> toolbarCursor(const ToolbarSession& s, bool cursorEmbedded, const QString& viewStyle);

// The virtual-display controls of a Windows peer with one of the two drivers.
// Peer values are bounded: display numbers outside 1-4 are ignored, the
// driver's count is clamped to 0-4.
inline constexpr int kMaxVirtualDisplays = 4;
std::vector<MenuEntry> virtualDisplayMenuChildren(const ToolbarSession& s, const std::function<void()>& dismiss,
                                                  std::function<void()> after = {});

// Custom scale: 5 % to 1000 %, the first third of the slider up to 100 %.
inline constexpr int kMinCustomScale = 5, kMaxCustomScale = 1000;
inline constexpr int kCustomScaleSteps = 995;
inline constexpr int kCustomScaleDebounceMs = 300;
double mapPercentToPos(int percent);
int mapPosToPercent(double pos);
double snapNormalizedPos(double pos);

// The scale the controls show, stored ("custom_scale_percent") and applied
// once the user paused for 300 ms on the engine's clock.
class CustomScaleControls {
 public:
  // `apply` gets the last percentage after the pause.
  CustomScaleControls(UiClock& clock, std::function<void(int percent)> apply);
  ~CustomScaleControls();
  CustomScaleControls(const CustomScaleControls&) = delete;
  CustomScaleControls& operator=(const CustomScaleControls&) = delete;
  int scale() const { return scale_; }
  double pos() const { return pos_; }
  void setInitial(int percent);
  void onSliderChanged(double v);
  void nudgeScale(int delta);

 private:
  void debounce(int percent);
  UiClock& clock_;
  std::function<void(int)> apply_;
  int scale_ = 100;
  double pos_ = 0;
  int pending_ = 100;
  UiClock::TimerId timer_ = 0;
};

// The display menu's row of the custom scale: minus, the slider of 995
// steps with the percentage, plus. It reads the stored percentage once.
class CustomScaleMenuControls : public QWidget {
  Q_OBJECT
 public:
  CustomScaleMenuControls(const ToolbarSession& s, QWidget* parent = nullptr);
  CustomScaleControls& controls() { return controls_; }
  QSlider* slider() const { return slider_; }
  QString valueText() const;

 private:
  void refresh();
  CustomScaleControls controls_;
  QSlider* slider_ = nullptr;
  QLabel* value_ = nullptr;
};

// Stores the percentage, switches the view style to "custom" when it is not,
// then redraws the view.
void applyCustomScale(const ToolbarSession& s, int percent);

}  // namespace veltrano::ui
