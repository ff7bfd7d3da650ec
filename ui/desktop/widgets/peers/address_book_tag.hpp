// One address-book tag as a chip: filled with the tag's colour while
// selected, a leading dot in that colour otherwise ("Untagged" has none);
// a tap toggles or runs the owner's action; with the menu on, a right click
// or a long press offers Rename, Change Color and Delete. FlowLayout lays
// chips out in rows that wrap.
// Threading: GUI thread only.
#pragma once

#include <QLayout>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <memory>

namespace veltrano::ui {

class UiEngine;
class AccountAbModel;
class PopupMenu;

class AddressBookTag final : public QWidget {
  Q_OBJECT
 public:
  // selection: the chosen tags to read (null: the current book's selection).
  AddressBookTag(UiEngine& engine, AccountAbModel& ab, QString name, std::shared_ptr<QStringList> selection,
                 bool showActionMenu, QWidget* parent = nullptr);
  const QString& name() const { return name_; }
  bool selected() const;
  bool isUntagged() const;
  QRect dotRect() const;  // empty for "Untagged"
  QSize sizeHint() const override;
  PopupMenu* menu() const;
  void showMenu(QPoint globalPos);

 signals:
  void tapped();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString label() const;
  UiEngine& engine_;
  AccountAbModel& ab_;
  QString name_;
  std::shared_ptr<QStringList> selection_;
  bool menuOn_;
  QPoint pressedAt_;
  qint64 pressedMs_ = 0;
  QPointer<PopupMenu> menu_;
};

class FlowLayout final : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 8, 0, 8); }
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return place(QRect(0, 0, w, 0), false); }
  void setGeometry(const QRect& r) override;

 private:
  int place(const QRect& r, bool apply) const;
  QList<QLayoutItem*> items_;
};

}  // namespace veltrano::ui
