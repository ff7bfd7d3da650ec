#include "ui/desktop/widgets/tabbar/window_buttons.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QStyleOptionToolButton>

#include "ui/common/theme.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {
namespace {

constexpr int kButtonWidth = 40;
constexpr int kGlyph = 10;  // the glyph's box, centred in the button

QString nameOf(WindowButton::Kind kind, bool maximized) {
  switch (kind) {
    case WindowButton::Kind::minimize: return QStringLiteral("Minimize");
    case WindowButton::Kind::maximize: return maximized ? QStringLiteral("Restore") : QStringLiteral("Maximize");
    case WindowButton::Kind::close: return QStringLiteral("Close");
  }
  return {};
}

}  // namespace

WindowButton::WindowButton(Kind kind, QWidget* parent) : QToolButton(parent), kind_(kind) {
  setObjectName(kind == Kind::minimize ? "windowMinimize" : kind == Kind::maximize ? "windowZoom" : "windowClose");
  setFocusPolicy(Qt::NoFocus);
  setAutoRaise(true);
  setAttribute(Qt::WA_Hover);
  setMaximized(false);
}

void WindowButton::setMaximized(bool maximized) {
  maximized_ = maximized;
  const QString name = nameOf(kind_, maximized);
  setToolTip(name);
  setAccessibleName(name);
  update();
}

void WindowButton::paintEvent(QPaintEvent*) {
  const TabbarTheme& theme = MyTheme::current().tabbar;
  QPainter p(this);
  const bool hot = underMouse() || isDown();
  QColor glyph = theme.unselectedIconColor;
  if (hot) {
    p.fillRect(rect(), kind_ == Kind::close ? QColor("#C42B1C") : theme.hoverColor);
    if (kind_ == Kind::close) glyph = Qt::white;
  }
  p.setRenderHint(QPainter::Antialiasing, kind_ == Kind::close);
  p.setPen(QPen(glyph, 1.2));
  p.setBrush(Qt::NoBrush);
  const QRectF box((width() - kGlyph) / 2.0, (height() - kGlyph) / 2.0, kGlyph, kGlyph);
  switch (kind_) {
    case Kind::minimize:
      p.drawLine(QPointF(box.left(), box.center().y() + 0.5), QPointF(box.right(), box.center().y() + 0.5));
      break;
    case Kind::maximize:
      if (maximized_) {  // two stacked windows: restore
        p.drawRect(box.adjusted(0.5, 2.5, -2.5, -0.5));
        p.drawPolyline(QPolygonF({box.topLeft() + QPointF(2.5, 2.5), box.topLeft() + QPointF(2.5, 0.5),
                                  box.topRight() + QPointF(-0.5, 0.5), box.bottomRight() + QPointF(-0.5, -2.5),
                                  box.bottomRight() + QPointF(-2.5, -2.5)}));
      } else {
        p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
      }
      break;
    case Kind::close:
      p.drawLine(box.topLeft(), box.bottomRight());
      p.drawLine(box.topRight(), box.bottomLeft());
      break;
  }
}

QWidget* makeWindowButtons(UiEngine& engine, int height, WindowButtonActions actions, QWidget* parent) {
  auto* panel = new QWidget(parent);
  panel->setObjectName("windowButtons");
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto add = [&](WindowButton::Kind kind, std::function<void()> act) {
    auto* b = new WindowButton(kind, panel);
    b->setFixedSize(kButtonWidth, height);
    QObject::connect(b, &QToolButton::clicked, panel, [act] { act(); });
    row->addWidget(b);
    return b;
  };
  add(WindowButton::Kind::minimize, actions.minimize);
  WindowButton* zoom = add(WindowButton::Kind::maximize, actions.toggleMaximize);
  zoom->setVisible(actions.showMaximize);
  StateGlobal& state = engine.stateGlobal();
  zoom->setMaximized(state.isMaximized());
  QObject::connect(&state, &StateGlobal::maximizedChanged, zoom, [zoom](bool m) { zoom->setMaximized(m); });
  add(WindowButton::Kind::close, actions.close);
  return panel;
}

}  // namespace veltrano::ui
