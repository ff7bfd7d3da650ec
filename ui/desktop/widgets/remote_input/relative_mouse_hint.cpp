/*
 * Shows a small chip with the exit hint while the selected tab is a remote page whose key is
 * marked as in relative mouse mode. The constructor builds the chip once, and rebuild() then works
 * out its text, visibility and size from the tabs and the global state at each change signal. No
 * state is kept between calls, so rebuild() may run at any time.
 */
#include "ui/desktop/widgets/remote_input/relative_mouse_hint.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>

#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {

RelativeMouseModeHint::RelativeMouseModeHint(UiEngine& engine, DesktopTabController& tabs, QWidget* parent)
    : QWidget(parent), engine_(engine), tabs_(tabs) {
  setObjectName("relative_mouse_hint");
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  chip_ = new QWidget(this);
  chip_->setObjectName("relative_mouse_hint_chip");
  // The id selector keeps the border and background on the chip; a bare style would also reach the
  // two labels inside it.
  chip_->setStyleSheet(
      "#relative_mouse_hint_chip { background: rgba(255, 152, 0, 40); border: 1px solid rgba(255, 152, 0, 160);"
      " border-radius: 4px; }");
  auto* cl = new QHBoxLayout(chip_);
  cl->setContentsMargins(6, 2, 6, 2);
  cl->setSpacing(4);
  auto* icon = new QLabel(chip_);
  icon->setObjectName("relative_mouse_hint_icon");
  icon->setPixmap(style()->standardIcon(QStyle::SP_ArrowUp).pixmap(14, 14));
  auto* text = new QLabel(chip_);
  // rebuild() finds the label by this name, so the two strings must change together.
  text->setObjectName("relative_mouse_hint_text");
  text->setTextFormat(Qt::PlainText);
  QFont f = text->font();
  f.setPixelSize(11);
  text->setFont(f);
  text->setStyleSheet("color: #ff9800;");
  cl->addWidget(icon);
  cl->addWidget(text);
  l->addWidget(chip_);
  connect(&tabs_, &DesktopTabController::changed, this, &RelativeMouseModeHint::rebuild);
  connect(&engine_.stateGlobal(), &StateGlobal::relativeMouseModeStateChanged, this, &RelativeMouseModeHint::rebuild);
  rebuild();
}

void RelativeMouseModeHint::rebuild() {
  bool show = false;
  const int i = tabs_.selected();
  // The selected index is checked against the list before use, so no tabs or no selection hides
  // the hint.
  if (tabs_.length() > 0 && i >= 0 && i < tabs_.length()) {
    const TabInfo& t = tabs_.tabs()[static_cast<size_t>(i)];
    // Only a remote-desktop page's session can be in relative mode.
    const bool remotePage = t.page && t.page->objectName() == QLatin1String("remote_page");
    const auto& state = engine_.stateGlobal().relativeMouseModeState();
    const auto it = state.find(t.key);
    show = remotePage && it != state.end() && it->second;
  }
  if (show) chip_->findChild<QLabel*>("relative_mouse_hint_text")->setText(translate(engine_, "rel-mouse-exit-{Cmd+G}-tip"));
  chip_->setVisible(show);
  // The size hint depends on the text, so the text is set first. Hidden, the hint shrinks to 0 x 0
  // and takes no room in the tab bar.
  setFixedSize(show ? chip_->sizeHint() : QSize(0, 0));
}

}  // namespace veltrano::ui
