#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "ui/common/options.hpp"
#include "ui/common/theme.hpp"

namespace veltrano::ui {
namespace {

constexpr int kIconButtonHeight = 32;
constexpr int kIconBoxRadius = 8;
constexpr QSize kThumbSize(52, 24);
constexpr int kThumbRadius = 4;
constexpr int kThumbTextMaxWidth = 48;

}  // namespace

QColor ToolbarTheme::borderColor() { return MyTheme::current().color.toolbarBorder; }
MenuConfig ToolbarTheme::menuConfig() {
  return {.boxWidth = {}, .inset = QMargins(kMenuPaddingH, kMenuPaddingV, kMenuPaddingH, kMenuPaddingV),
          .border = borderColor(), .radius = kMenuRadius};
}

IconMenuButton::IconMenuButton(UiEngine& engine, IconButtonSpec spec, QWidget* parent)
    : QToolButton(parent), spec_(std::move(spec)) {
  setObjectName(spec_.tooltip);
  setProperty("asset", spec_.asset);
  if (!spec_.tooltip.isEmpty()) setToolTip(translate(engine, spec_.tooltip));
  setAutoRaise(true);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(sizeHint());
  if (spec_.onPressed) connect(this, &QToolButton::clicked, this, [this] { spec_.onPressed(); });
}

QSize IconMenuButton::unturnedSize() const {
  return {spec_.width + 2 * spec_.hMargin, kIconButtonHeight + 2 * spec_.vMargin};
}

QSize IconMenuButton::sizeHint() const { return turns_ % 2 == 0 ? unturnedSize() : unturnedSize().transposed(); }

void IconMenuButton::setQuarterTurns(int turns) {
  turns_ = ((turns % 4) + 4) % 4;
  setFixedSize(sizeHint());
  update();
}

void IconMenuButton::setPicture(const QImage& picture) {
  spec_.picture = picture;
  if (!picture.isNull()) spec_.width = picture.width();
  setFixedSize(sizeHint());
  update();
}

void IconMenuButton::enterEvent(QEnterEvent* e) {
  hover_ = true;
  update();
  QToolButton::enterEvent(e);
}

void IconMenuButton::leaveEvent(QEvent* e) {
  hover_ = false;
  update();
  QToolButton::leaveEvent(e);
}

void IconMenuButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (turns_ != 0) {  // drawn upright, then turned about the middle
    const QSizeF upright = unturnedSize();
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(90.0 * turns_);
    p.translate(-upright.width() / 2, -upright.height() / 2);
  }
  const QRectF box(spec_.hMargin, spec_.vMargin, spec_.width, kIconButtonHeight);
  QPainterPath path;
  path.addRoundedRect(box, kIconBoxRadius, kIconBoxRadius);
  p.fillPath(path, shownColor());
  if (!spec_.picture.isNull()) {
    const QSizeF size = QSizeF(spec_.picture.size()) / spec_.picture.devicePixelRatio();
    p.drawImage(QRectF(box.center() - QPointF(size.width(), size.height()) / 2, size), spec_.picture);
    return;
  }
  p.setPen(Qt::white);
  QFont f = font();
  f.setPixelSize(18);
  p.setFont(f);
  p.drawText(box, Qt::AlignCenter, spec_.glyph);
}

IconSubmenuButton::IconSubmenuButton(UiEngine& engine, QString asset, QString glyph, QString tooltip, Entries entries,
                                     QWidget* overlay, QWidget* parent)
    : IconMenuButton(engine, {std::move(asset), std::move(glyph), std::move(tooltip), QImage(), ToolbarTheme::active(),
                              ToolbarTheme::activeHover(), {}, 2, 6, 32},
                     parent),
      entries_(std::move(entries)), overlay_(overlay) {
  connect(this, &QToolButton::clicked, this, [this] {
    if (!prefetch_) {
      openMenu();
      return;
    }
    QPointer<IconSubmenuButton> self(this);
    prefetch_([self] {
      if (self) self->openMenu();
    });
  });
}

void IconSubmenuButton::openMenu() {
  if (menu_) menu_->close();
  QWidget* host = overlay_ ? overlay_.data() : window();
  menu_ = new PopupMenu(entries_(), host, nullptr, ToolbarTheme::menuConfig());
  for (auto* item : menu_->findChildren<QPushButton*>()) {
    item->setMouseTracking(true);
    item->installEventFilter(this);
  }
  menu_->popupAt(QPointF(host->mapFromGlobal(mapToGlobal(QPoint(0, height())))));
}

bool IconSubmenuButton::eventFilter(QObject* watched, QEvent* event) {
  if (track_ && event->type() == QEvent::MouseMove) track_(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
  return IconMenuButton::eventFilter(watched, event);
}

MenuEntry menuButton(const QString& text, std::function<void()> action, std::function<void()> dismiss) {
  MenuEntry e;
  e.text = text;
  e.enabled = static_cast<bool>(action);
  e.action = std::move(action);
  e.dismissCallback = std::move(dismiss);
  return e;
}

MenuEntry ckbMenuButton(const QString& text, std::optional<bool> value, std::function<void(bool)> onChanged,
                        std::function<void()> dismiss) {
  MenuEntry e;
  e.text = text;
  e.checked = value.value_or(false);
  e.enabled = static_cast<bool>(onChanged);
  const bool next = !value.value_or(false);
  if (onChanged) e.action = [onChanged, next] { onChanged(next); };
  e.dismissCallback = std::move(dismiss);
  return e;
}

MenuEntry rdoMenuButton(const QString& text, bool selected, std::function<void()> onChosen, bool closesMenu,
                        std::function<void()> dismiss) {
  MenuEntry e;
  e.text = text;
  e.checked = selected;
  e.enabled = static_cast<bool>(onChosen);
  e.action = std::move(onChosen);
  e.dismissOnClicked = closesMenu;
  if (closesMenu) e.dismissCallback = std::move(dismiss);
  return e;
}

EdgeThicknessControl::EdgeThicknessControl(double value, std::function<void(double)> onChanged, QWidget* parent)
    : QSlider(Qt::Horizontal, parent) {
  setObjectName("edgeThickness");
  setRange(kEdgeThicknessMin, kEdgeThicknessMax);
  setSingleStep(1);
  setValue(static_cast<int>(std::lround(value)));
  setMinimumHeight(kThumbSize.height() + 4);
  setAccessibleName(QString::number(static_cast<int>(value)));
  connect(this, &QSlider::valueChanged, this, [this, onChanged](int v) {
    setAccessibleName(QString::number(v));
    if (onChanged) onChanged(v);
  });
}

QString EdgeThicknessControl::thumbText() const { return QString::number(value()) + QStringLiteral("px"); }

QRect EdgeThicknessControl::thumbRect() const {
  const double t = double(value() - minimum()) / double(maximum() - minimum());
  const int travel = width() - kThumbSize.width();
  const int x = static_cast<int>(std::lround(t * std::max(0, travel)));
  return {QPoint(x, (height() - kThumbSize.height()) / 2), kThumbSize};
}

void EdgeThicknessControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor primary = palette().color(QPalette::Highlight);
  const QRect thumb = thumbRect();
  const int cy = height() / 2;
  p.fillRect(QRect(0, cy - 2, width(), 4), palette().color(QPalette::Mid));
  p.fillRect(QRect(0, cy - 2, thumb.center().x(), 4), primary);
  QPainterPath path;
  path.addRoundedRect(QRectF(thumb), kThumbRadius, kThumbRadius);
  p.fillPath(path, isEnabled() ? primary : palette().color(QPalette::Disabled, QPalette::Highlight));
  QFont f = font();
  f.setPixelSize(12);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(Qt::white);
  const QRect text(thumb.center().x() - kThumbTextMaxWidth / 2, thumb.y(), kThumbTextMaxWidth, thumb.height());
  p.drawText(text, Qt::AlignCenter, thumbText());
}

}  // namespace veltrano::ui
