#include "ui/desktop/widgets/peers/address_book_tag.hpp"

#include <QColorDialog>
#include <QMouseEvent>
#include <QPainter>

#include "ui/desktop/widgets/peers/ab_dialogs.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/models/account_ab_model.hpp"

namespace veltrano::ui {
namespace {

constexpr int kChipHeight = 24;
constexpr int kDot = 8;
constexpr int kPad = 8;
constexpr int kMaxChipWidth = 180;
constexpr int kLongPressMs = 500;

}  // namespace

AddressBookTag::AddressBookTag(UiEngine& engine, AccountAbModel& ab, QString name,
                               std::shared_ptr<QStringList> selection, bool showActionMenu, QWidget* parent)
    : QWidget(parent), engine_(engine), ab_(ab), name_(std::move(name)), selection_(std::move(selection)),
      menuOn_(showActionMenu && !isUntagged()) {
  setObjectName("ab-tag");
  setProperty("tag", name_);
  setToolTip(plainToolTip(label()));
  setCursor(Qt::PointingHandCursor);
}

bool AddressBookTag::isUntagged() const { return name_ == kUntagged; }

bool AddressBookTag::selected() const {
  return selection_ ? selection_->contains(name_) : ab_.selectedTags().contains(name_);
}

QString AddressBookTag::label() const { return isUntagged() ? translate(engine_, kUntagged) : name_; }

QRect AddressBookTag::dotRect() const {
  if (isUntagged()) return {};
  return {kPad, (height() - kDot) / 2, kDot, kDot};
}

QSize AddressBookTag::sizeHint() const {
  const int text = fontMetrics().horizontalAdvance(label());
  const int w = kPad + (isUntagged() ? 0 : kDot + 4) + text + kPad;
  return {std::min(w, kMaxChipWidth), kChipHeight};
}

void AddressBookTag::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor color = QColor::fromRgba(ab_.getCurrentAbTagColor(name_));
  const bool on = selected();
  p.setPen(on ? Qt::NoPen : QPen(palette().mid().color()));
  p.setBrush(on ? color : palette().window().color());
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  int x = kPad;
  if (!isUntagged()) {
    p.setPen(Qt::NoPen);
    p.setBrush(on ? QColor(Qt::white) : color);
    p.drawEllipse(dotRect());
    x += kDot + 4;
  }
  p.setPen(on ? QColor(Qt::white) : palette().windowText().color());
  const QRect textRect(x, 0, width() - x - kPad, height());
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
             fontMetrics().elidedText(label(), Qt::ElideRight, textRect.width()));
}

void AddressBookTag::mousePressEvent(QMouseEvent* event) {
  pressedAt_ = event->globalPosition().toPoint();
  pressedMs_ = engine_.clock->nowMs();
  event->accept();
}

void AddressBookTag::mouseReleaseEvent(QMouseEvent* event) {
  const bool longPress = engine_.clock->nowMs() - pressedMs_ >= kLongPressMs;
  if (event->button() == Qt::RightButton || (longPress && event->button() == Qt::LeftButton)) {
    if (menuOn_) showMenu(pressedAt_);
    return;
  }
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit tapped();
}

PopupMenu* AddressBookTag::menu() const { return menu_.data(); }

void AddressBookTag::showMenu(QPoint globalPos) {
  if (!menuOn_) return;
  UiEngine* e = &engine_;
  AccountAbModel* m = &ab_;
  const QString tag = name_;
  auto entry = [](const QString& text, std::function<void()> action) {
    MenuEntry en;
    en.text = text;
    en.action = std::move(action);
    return en;
  };
  std::vector<MenuEntry> entries;
  entries.push_back(entry(translate(engine_, "Rename"), [e, m, tag] {
    renameDialog(
        *e, tag, [m, tag](const QString& to) {
          if (to != tag) m->renameTag(tag, to, {});
        },
        {},
        [e, m, tag](const QString& text) -> std::optional<QString> {
          if (text.trimmed().isEmpty()) return translate(*e, "Can not be empty");
          if (text.trimmed() != tag && m->currentAbTags().contains(text.trimmed())) return translate(*e, "Already exists");
          return std::nullopt;
        });
  }));
  entries.push_back(entry(translate(engine_, "Change Color"), [e, m, tag] {
    const QColor start = QColor::fromRgba(m->getCurrentAbTagColor(tag));
    auto* dlg = new QColorDialog(start, e->window());
    dlg->setObjectName("ab-tag-color-dialog");
    dlg->setWindowTitle(translate(*e, "Change Color"));
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dlg, &QColorDialog::colorSelected, m, [m, tag, start](const QColor& c) {
      if (c.rgba() != start.rgba()) m->setTagColor(tag, c.rgba(), {});
    });
    dlg->open();
  }));
  entries.push_back(entry(translate(engine_, "Delete"), [m, tag] { m->deleteTag(tag, {}); }));
  QWidget* overlay = window();
  if (menu_) menu_->dismissAll();
  menu_ = new PopupMenu(std::move(entries), overlay);
  menu_->popupAt(overlay->mapFromGlobal(globalPos));
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* i = takeAt(0)) delete i;
}

QSize FlowLayout::minimumSize() const {
  QSize s;
  for (auto* i : items_) s = s.expandedTo(i->minimumSize());
  const QMargins m = contentsMargins();
  return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  place(r, true);
}

int FlowLayout::place(const QRect& r, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = r.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  const int gap = 6;
  int x = area.x(), y = area.y(), line = 0;
  for (auto* i : items_) {
    const QSize s = i->sizeHint();
    if (x + s.width() > area.right() + 1 && line > 0) {
      x = area.x();
      y += line + gap;
      line = 0;
    }
    if (apply) i->setGeometry(QRect(QPoint(x, y), s));
    x += s.width() + gap;
    line = std::max(line, s.height());
  }
  return y + line - r.y() + m.bottom();
}

}  // namespace veltrano::ui
