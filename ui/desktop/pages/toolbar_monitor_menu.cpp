#include "ui/desktop/pages/toolbar_monitor_menu.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <algorithm>

#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_docking.hpp"
#include "ui/desktop/pages/toolbar_session_menus.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/session_calls.hpp"
#include "ui/models/settings_model.hpp"

namespace veltrano::ui {
namespace {

constexpr int kPictureHeight = 32;
constexpr QSize kScreenIconSize(26, 20);
// The shown display on the sub-menu button's picture: black at 38 %.
const QColor kMenuPictureFill(0, 0, 0, 97);

// A press on the button of `index` (-1: all displays).
void onPressed(QPointer<RemotePage> pp, int index, bool isMulti) {
  if (!pp) return;
  const ToolbarSession st = toolbarSessionOf(*pp);
  const PeerInfo& pi = st.model.pi;
  if (index == pi.currentDisplay) return;
  if (pi.isSupportMultiUiSession && st.model.calls().displaysAsIndividualWindows()) {
    openMonitorInNewTabOrWindow(st.engine, index, st.peerId, pi.displaysCount());
    return;
  }
  openMonitorInTheSameTab(st, index, !isMulti);  // the row form leaves the pointer where it is
}

// The monitor buttons: in the row form without tooltips and with the
// buttons' own margins, in the menu form closing the menu first.
QWidget* buildMonitorList(UiEngine& e, RemotePage& page, QWidget* parent, bool isMulti, std::function<void()> dismiss) {
  const PeerInfo& pi = page.ffiModel().pi;
  const int total = std::min(pi.displaysCount(), kMaxDisplays);
  auto* row = new QWidget(parent);
  row->setObjectName(isMulti ? "monitor_row" : "monitor_list");
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  QPointer<RemotePage> pp(&page);
  QList<int> indexes;
  for (int i = 0; i < total; ++i) indexes << i;
  if (pi.isSupportMultiUiSession && total > 1) indexes << -1;
  for (int index : indexes) {
    const bool current = index == pi.currentDisplay;
    IconButtonSpec spec;
    if (index == -1) {
      spec.picture = monitorsPicture(pi.displays.mid(0, total), pi.currentDisplay, ToolbarTheme::active());
      if (!spec.picture.isNull()) spec.width = spec.picture.width();
    } else {
      spec.asset = "assets/screen.svg";
      spec.picture = monitorScreenIcon(index + 1, current ? ToolbarTheme::active() : ToolbarTheme::inactive());
    }
    if (!isMulti) spec.tooltip = index == -1 ? QStringLiteral("All monitors") : QStringLiteral("#{%1} monitor").arg(index + 1);
    spec.color = current ? ToolbarTheme::active() : ToolbarTheme::inactive();
    spec.hoverColor = current ? ToolbarTheme::activeHover() : ToolbarTheme::inactiveHover();
    if (!isMulti) {
      spec.hMargin = 6;
      spec.vMargin = 12;
    }
    QPointer<QWidget> list(row);
    spec.onPressed = [pp, index, isMulti, dismiss, list] {
      if (!isMulti) {  // the menu's dismiss step comes first
        if (auto* menu = list ? qobject_cast<PopupMenu*>(list->window()) : nullptr) menu->dismissAll();
        if (dismiss) dismiss();
      }
      onPressed(pp, index, isMulti);
    };
    auto* b = new IconMenuButton(e, spec, row);
    b->setObjectName(index == -1 ? QStringLiteral("monitor_all") : QStringLiteral("monitor_%1").arg(index + 1));
    b->setProperty("current", current);
    lay->addWidget(b);
  }
  return row;
}

// The menu docked at a side edge stands across the toolbar's run: turned as
// a whole, the row's first screen ends at the top after one clockwise turn
// and at the bottom after three, each button turned with it.
void turnMonitorMenu(QWidget* w, int turns) {
  w->setProperty("quarterTurns", turns);
  if (auto* b = qobject_cast<IconMenuButton*>(w)) {
    b->setQuarterTurns(turns);
    return;
  }
  for (auto* b : w->findChildren<IconMenuButton*>()) b->setQuarterTurns(turns);
  if (auto* lay = qobject_cast<QBoxLayout*>(w->layout())) {
    static constexpr QBoxLayout::Direction kRun[] = {QBoxLayout::LeftToRight, QBoxLayout::TopToBottom,
                                                     QBoxLayout::RightToLeft, QBoxLayout::BottomToTop};
    lay->setDirection(kRun[((turns % 4) + 4) % 4]);
  }
}

}  // namespace

QImage monitorsPicture(const QList<Display>& displays, int current, const QColor& fill) {
  if (displays.isEmpty()) return {};
  auto sideOf = [](const Display& d, int side) {
    const double s = d.scale > 1 ? d.scale : 1;
    return static_cast<int>(side / s);
  };
  double left = displays.front().x, top = displays.front().y, right = left, bottom = top;
  for (const Display& d : displays) {
    left = std::min(left, d.x);
    top = std::min(top, d.y);
    right = std::max(right, d.x + sideOf(d, d.width));
    bottom = std::max(bottom, d.y + sideOf(d, d.height));
  }
  const double h = bottom - top, w = right - left;
  if (h <= 0 || w <= 0) return {};
  const double k = kPictureHeight / h * 0.75;
  const double m = (kPictureHeight - h * k) / 2;
  QImage img(static_cast<int>(w * k + 2 * m), static_cast<int>(h * k + 2 * m), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  for (int i = 0; i < displays.size(); ++i) {
    const Display& d = displays[i];
    const double bw = sideOf(d, d.width) * k, bh = sideOf(d, d.height) * k;
    const QRectF box((d.x - left) * k + m, (d.y - top) * k + m, bw, bh);
    p.fillRect(box, i == current ? fill : QColor(Qt::white));
    p.setPen(QPen(Qt::gray, 1));
    p.drawRect(box);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(std::max(1, static_cast<int>(std::min(bw, bh) * 0.65)));
    p.setFont(f);
    p.setPen(i == current ? QColor(Qt::white) : ToolbarTheme::inactive());
    p.drawText(box, Qt::AlignCenter, QString::number(i + 1));
  }
  return img;
}

QImage monitorScreenIcon(int number, const QColor& numberColor) {
  QImage img(kScreenIconSize, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The screen and its stand, in white.
  const QRectF screen(0, 0, kScreenIconSize.width(), kScreenIconSize.height() - 4);
  QPainterPath path;
  path.addRoundedRect(screen, 2, 2);
  p.fillPath(path, Qt::white);
  p.fillRect(QRectF(kScreenIconSize.width() / 2.0 - 4, kScreenIconSize.height() - 3, 8, 3), Qt::white);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(12);
  p.setFont(f);
  p.setPen(numberColor);
  p.drawText(screen, Qt::AlignCenter, QString::number(number));
  return img;
}

QWidget* buildMonitorMenu(UiEngine& e, RemotePage& page, QWidget* parent, ToolbarEdge edge, QWidget* overlay,
                          std::function<void()> dismiss, std::function<void(QPoint)> track) {
  QWidget* w = nullptr;
  if (SettingsModel(e).userDefault("show_monitors_toolbar") == "Y") {
    w = buildMonitorList(e, page, parent, true, dismiss);
  } else {
    const PeerInfo& pi = page.ffiModel().pi;
    QPointer<RemotePage> pp(&page);
    UiEngine* en = &e;
    auto entries = [pp, en, dismiss] {
      std::vector<MenuEntry> out;
      if (!pp) return out;
      MenuEntry list;
      list.kind = MenuEntry::Kind::widget;
      list.widget = [pp, en, dismiss](QWidget* menu) -> QWidget* {
        if (!pp) return nullptr;
        auto* holder = new QWidget(menu);
        auto* lay = new QHBoxLayout(holder);
        lay->setContentsMargins(6, 0, 6, 0);
        lay->addWidget(buildMonitorList(*en, *pp, holder, false, dismiss));
        return holder;
      };
      out.push_back(std::move(list));
      if (pp->ffiModel().pi.isSupportMultiUiSession) {
        MenuEntry line;
        line.kind = MenuEntry::Kind::divider;
        out.push_back(std::move(line));
        const SessionCalls calls = pp->ffiModel().calls();
        out.push_back(ckbMenuButton(translate(*en, "Show displays as individual windows"), calls.displaysAsIndividualWindows(),
                                    [calls](bool v) { calls.setDisplaysAsIndividualWindows(v); }, dismiss));
      }
      return out;
    };
    auto* b = new IconSubmenuButton(e, "assets/display_switcher.svg", {}, "Select Monitor", entries, overlay, parent);
    b->setPicture(monitorsPicture(pi.displays.mid(0, kMaxDisplays), pi.currentDisplay, kMenuPictureFill));
    b->setPointerTracker(std::move(track));
    w = b;
  }
  turnMonitorMenu(w, monitorMenuQuarterTurns(edge));
  return w;
}

}  // namespace veltrano::ui
