#include "ui/desktop/pages/file_manager_view.hpp"

#include <QAbstractButton>
#include <QDebug>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTableView>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

#include "ui/common/dialog_fields.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/file_pictures.hpp"
#include "ui/common/options.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/connection_tab_page.hpp"

namespace veltrano::ui {
namespace {

const QColor kGreyText{0x94, 0x94, 0x94};
// The breadcrumb scrolls to its end this long after a folder change, and the
// scroll itself takes as long.
constexpr int kBreadScrollDelayMs = 200;
constexpr int kBreadScrollMs = 200;
constexpr int kBadgeSide = 24;

// A crumb as wide as its text: the style's wide minimum would leave no free
// part of the bar to tap for the path field.
QPushButton* crumbButton(const QIcon& icon, const QString& text, QWidget* parent) {
  auto* b = new QPushButton(icon, text, parent);
  b->setObjectName("crumb");
  b->setFlat(true);
  const int iconWidth = icon.isNull() ? 0 : b->iconSize().width() + 4;
  b->setFixedWidth(b->fontMetrics().horizontalAdvance(text) + iconWidth + 12);
  return b;
}

QIcon glyphIcon(const QString& glyph) {
  QPixmap picture(16, 16);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.drawText(picture.rect(), Qt::AlignCenter, glyph);
  return QIcon(picture);
}

QPushButton* iconButton(const QString& tooltip, const QString& name, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setToolTip(tooltip);
  b->setFlat(true);
  b->setFixedSize(28, 28);
  return b;
}

}  // namespace

FileTableModel::FileTableModel(FileController& controller, UiEngine& engine, QObject* parent)
    : QAbstractTableModel(parent), c_(controller), engine_(engine), folderIcon_(filePicture(FilePicture::folder)),
      fileIcon_(filePicture(FilePicture::file)), driveIcon_(filePicture(FilePicture::drive)) {
  reload();
}

int FileTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

void FileTableModel::reload() {
  beginResetModel();
  shown_.clear();
  if (search_.isEmpty()) {
    shown_ = c_.directory.entries;
  } else {
    for (const auto& e : c_.directory.entries)
      if (e->name.contains(search_, Qt::CaseSensitive)) shown_.push_back(e);
  }
  endResetModel();
}

void FileTableModel::setSearchText(const QString& text) {
  search_ = text;
  reload();
}

QVariant FileTableModel::data(const QModelIndex& index, int role) const {
  ++dataCalls;
  if (!index.isValid() || index.row() >= static_cast<int>(shown_.size())) return {};
  const Entry& e = *shown_[static_cast<size_t>(index.row())];
  const bool selected = c_.selectedItems.contains(shown_[static_cast<size_t>(index.row())]);
  const auto text = [&]() -> QString {
    switch (index.column()) {
      case 0: return shownName(e.name).replace(' ', QChar(0x00A0));
      case 1: return e.isDrive() ? QString(" ") : e.lastModified().toString("yyyy-MM-dd HH:mm:ss") + "   ";
      default: return e.entryType < 4 ? QString() : readableFileSize(static_cast<double>(e.size));
    }
  };
  switch (role) {
    case Qt::DisplayRole: return text();
    case Qt::ToolTipRole: return plainToolTip(index.column() == 0 ? shownName(e.name) : text());
    case Qt::BackgroundRole:
      return selected ? QVariant(QBrush(kSelectedRowColor)) : QVariant();
    case Qt::ForegroundRole: {
      if (!selected) return QBrush(kGreyText);
      QColor white(Qt::white);
      if (index.column() != 0) white.setAlphaF(0.7);
      return QBrush(white);
    }
    case Qt::DecorationRole:
      if (index.column() != 0) return {};
      return e.isDrive() ? driveIcon_ : e.entryType < 4 ? folderIcon_ : fileIcon_;
    default: return {};
  }
}

QVariant FileTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const SortBy keys[] = {SortBy::name, SortBy::modified, SortBy::size};
  QString label = translate(engine_, sortByText(keys[section]));
  if (c_.sortBy == keys[section]) label += c_.sortAscending ? " \u2191" : " \u2193";
  return label;
}

FileManagerView::FileManagerView(UiEngine& engine, FileController& controller, QWidget* parent)
    : QWidget(parent), engine_(engine), c_(controller), model_(new FileTableModel(controller, engine, this)),
      typeAhead_(*engine.clock) {
  setObjectName(c_.isLocal ? "localPane" : "remotePane");
  const int dbl = doubleClickTimeMs(engine_);
  lastClickTime_ = engine_.clock->nowMs() - (dbl > 0 ? dbl : 500) - 1000;
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(4, 4, 4, 4);
  col->addWidget(buildHead());
  table_ = new QTableView(this);
  table_->setObjectName("fileTable");
  table_->setModel(model_);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setShowGrid(false);
  table_->setWordWrap(false);
  table_->setTextElideMode(Qt::ElideRight);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(kFileRowHeight);
  table_->verticalHeader()->setMinimumSectionSize(kFileRowHeight);
  table_->horizontalHeader()->setFixedHeight(kFileHeaderHeight);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->horizontalHeader()->setSectionsClickable(true);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setFocusPolicy(Qt::StrongFocus);
  table_->setMouseTracking(true);
  table_->installEventFilter(this);
  table_->viewport()->installEventFilter(this);
  // A press on another control between two on a row makes no double click:
  // a row, then Send, then the row again would open the file as a folder.
  for (auto* b : findChildren<QAbstractButton*>()) b->installEventFilter(this);
  col->addWidget(table_, 1);
  connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
    static const SortBy keys[] = {SortBy::name, SortBy::modified, SortBy::size};
    const SortBy k = keys[std::clamp(section, 0, 2)];
    c_.changeSortStyle(k, c_.sortBy == k ? !c_.sortAscending : true);
  });
  connect(table_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int from, int to) {
    if (section > 1) return;
    const double current = section == 0 ? nameW_ : modifiedW_;
    const QSignalBlocker block(table_->horizontalHeader());
    table_->setColumnWidth(section, static_cast<int>(std::lround(current)));  // the rule decides the width
    onDrag(section, to - from);
  });
  new ListSearchActionListener(
      table_, typeAhead_, [this](const QString& b) { typeAhead(b, true); }, [this](const QString& b) { typeAhead(b, false); });
  connect(&c_, &FileController::directoryChanged, this, [this] {
    model_->reload();
    rebuildBread();
    updateTools();
    breadCrumbScrollToEnd();
    // A closing side empties its listing; nothing is asked then.
    if (!c_.directory.path.isEmpty() && badge_->property("platform").toString().isEmpty()) askPlatform();
  });
  connect(&c_, &FileController::selectionChanged, this, [this] { selectionChanged(); });
  rebuildBread();
  updateTools();
  askPlatform();
}

void FileManagerView::askPlatform() {
  if (platformAsked_) return;  // one question at a time
  platformAsked_ = true;
  QPointer<FileManagerView> self(this);
  c_.askPlatform([self](const QString& platform) {
    if (!self) return;
    self->platformAsked_ = false;
    self->badge_->setProperty("platform", platform);
    self->spinner_->setVisible(platform.isEmpty());
    self->badge_->setPixmap(platform.isEmpty() ? QPixmap()
                                               : platformPicture(platformPictureOf(platform), kBadgeSide - 6));
  });
}

QWidget* FileManagerView::buildHead() {
  auto* head = new QWidget(this);
  auto* col = new QVBoxLayout(head);
  col->setContentsMargins(0, 0, 0, 0);
  auto* titleRow = new QHBoxLayout();
  badge_ = new QLabel(head);
  badge_->setObjectName("platformBadge");
  badge_->setFixedSize(kBadgeSide, kBadgeSide);
  badge_->setAlignment(Qt::AlignCenter);
  badge_->setStyleSheet("background: #0071FF; border-radius: 4px;");
  auto* badgeLayout = new QHBoxLayout(badge_);
  badgeLayout->setContentsMargins(4, 4, 4, 4);
  spinner_ = new QProgressBar(badge_);  // busy while the platform is unknown
  spinner_->setObjectName("platformSpinner");
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  badgeLayout->addWidget(spinner_);
  titleRow->addWidget(badge_);
  auto* title = new QLabel(translate(engine_, c_.isLocal ? "Local Computer" : "Remote Computer"), head);
  title->setObjectName("paneTitle");
  titleRow->addWidget(title, 1);
  col->addLayout(titleRow);

  auto* nav = new QHBoxLayout();
  auto* back = iconButton(translate(engine_, "Back"), "back", head);
  back->setText("\u2190");
  connect(back, &QPushButton::clicked, this, [this] {
    c_.selectedItems.clear();
    selectionChanged();
    c_.goBack();
  });
  auto* up = iconButton(translate(engine_, "Parent directory"), "parent", head);
  up->setText("\u2191");
  connect(up, &QPushButton::clicked, this, [this] {
    c_.selectedItems.clear();
    selectionChanged();
    c_.goToParentDirectory();
  });
  nav->addWidget(back);
  nav->addWidget(up);
  bread_ = new QWidget(head);
  bread_->setObjectName("breadcrumb");
  bread_->installEventFilter(this);
  auto* barRow = new QHBoxLayout(bread_);
  barRow->setContentsMargins(0, 0, 0, 0);
  barRow->setSpacing(0);
  breadScroll_ = new QScrollArea(bread_);
  breadScroll_->setObjectName("breadcrumbScroller");
  breadScroll_->setFrameShape(QFrame::NoFrame);
  breadScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  breadScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  breadScroll_->setWidgetResizable(true);
  breadScroll_->setFixedHeight(28);
  breadScroll_->viewport()->installEventFilter(this);
  auto* crumbs = new QWidget(breadScroll_);
  crumbs->setObjectName("crumbs");
  breadRow_ = new QHBoxLayout(crumbs);
  breadRow_->setContentsMargins(4, 0, 4, 0);
  breadRow_->setSpacing(0);
  breadScroll_->setWidget(crumbs);
  barRow->addWidget(breadScroll_, 1);
  auto* root = iconButton(QString(), "rootMenu", bread_);
  root->setText("\u2304");
  connect(root, &QPushButton::clicked, this, [this] { showRootMenu(); });
  barRow->addWidget(root);
  nav->addWidget(bread_, 1);
  field_ = new QLineEdit(head);
  field_->setObjectName("locationField");
  field_->setFrame(false);
  field_->hide();
  field_->installEventFilter(this);
  fieldIcon_ = field_->addAction(QIcon(), QLineEdit::LeadingPosition);
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (status_ == LocationStatus::fileSearchBar) onSearchText(t);
  });
  connect(field_, &QLineEdit::returnPressed, this, [this] { c_.openDirectory(field_->text()); });
  nav->addWidget(field_, 1);
  search_ = iconButton(translate(engine_, "Search"), "search", head);
  search_->setText("\u2315");
  connect(search_, &QPushButton::clicked, this, [this] {
    if (status_ == LocationStatus::bread) {
      setLocationStatus(LocationStatus::fileSearchBar);
      field_->setFocus();
    } else if (status_ == LocationStatus::fileSearchBar) {
      onSearchText({});
      setLocationStatus(LocationStatus::bread);
    }
  });
  nav->addWidget(search_);
  auto* refresh = iconButton(translate(engine_, "Refresh File"), "refresh", head);
  refresh->setText("\u21bb");
  connect(refresh, &QPushButton::clicked, this, [this] { c_.refresh(); });
  nav->addWidget(refresh);
  col->addLayout(nav);

  auto* tools = new QHBoxLayout();
  auto* group = new QHBoxLayout();
  auto* home = iconButton(translate(engine_, "Home"), "home", head);
  home->setText("\u2302");
  connect(home, &QPushButton::clicked, this, [this] { c_.goToHomeDirectory(); });
  auto* mk = iconButton(translate(engine_, "Create Folder"), "createFolder", head);
  mk->setText("+");
  connect(mk, &QPushButton::clicked, this, [this] { showCreateFolder(); });
  delete_ = iconButton(translate(engine_, "Delete"), "delete", head);
  delete_->setText("\u2716");
  connect(delete_, &QPushButton::clicked, this, [this] {
    if (!c_.selectedItems.valid()) return;
    QPointer<FileManagerView> self(this);
    c_.removeAction(c_.selectedItems, [self] {
      if (!self) return;
      self->c_.selectedItems.clear();
      self->selectionChanged();
    });
  });
  auto* more = iconButton(translate(engine_, "More"), "more", head);
  more->setText("\u22ef");
  connect(more, &QPushButton::clicked, this, [this, more] { showMore(more->mapToGlobal(more->rect().bottomLeft())); });
  for (auto* b : {home, mk, delete_, more}) group->addWidget(b);
  transfer_ = new QPushButton(c_.isLocal ? translate(engine_, "Send") + " \u2192" : "\u2190 " + translate(engine_, "Receive"),
                              head);
  transfer_->setObjectName("transfer");
  transfer_->setFixedHeight(28);
  connect(transfer_, &QPushButton::clicked, this, [this] {
    if (!c_.selectedItems.valid()) return;
    c_.sendFiles(c_.selectedItems, c_.otherSideData());
    c_.selectedItems.clear();
    selectionChanged();
  });
  if (c_.isLocal) {
    tools->addLayout(group);
    tools->addStretch(1);
    tools->addWidget(transfer_);
  } else {
    tools->addWidget(transfer_);
    tools->addStretch(1);
    tools->addLayout(group);
  }
  col->addLayout(tools);
  return head;
}

void FileManagerView::rebuildBread() {
  while (QLayoutItem* it = breadRow_->takeAt(0)) {
    if (QWidget* w = it->widget()) w->deleteLater();
    delete it;
  }
  const bool win = c_.options.isWindows;
  const QString p = c_.directory.path;
  QWidget* crumbs = breadScroll_->widget();
  if (win && p == "/") {
    auto* pc = crumbButton(filePicture(FilePicture::computer), translate(engine_, "This PC"), crumbs);
    connect(pc, &QPushButton::clicked, this, [this] { c_.openDirectory("/"); });
    breadRow_->addWidget(pc);
  } else {
    const QStringList parts = PathUtil::split(p, win);
    for (qsizetype k = 0; k < parts.size(); ++k) {
      if (k > 0) {
        auto* chevron = new QLabel("\u203a", crumbs);
        chevron->setTextFormat(Qt::PlainText);
        breadRow_->addWidget(chevron);
      }
      auto* b = crumbButton({}, shownName(parts[k]), crumbs);  // button text is never rich text
      b->setToolTip(plainToolTip(shownName(parts[k])));
      QString target;
      for (qsizetype i = 0; i <= k; ++i) target = PathUtil::join(target, parts[i], win);
      connect(b, &QPushButton::clicked, this, [this, target] { c_.openDirectory(target); });
      breadRow_->addWidget(b);
    }
  }
  breadRow_->addStretch(1);
}

void FileManagerView::breadCrumbScrollToEnd() {
  QPointer<FileManagerView> self(this);
  engine_.clock->after(kBreadScrollDelayMs, [self] {
    if (!self || !self->breadScroll_->isVisible()) return;  // not laid out
    self->breadScroll_->widget()->layout()->activate();
    QScrollBar* bar = self->breadScroll_->horizontalScrollBar();
    auto* slide = new QPropertyAnimation(bar, "value", self->breadScroll_);
    slide->setObjectName("breadcrumbSlide");
    slide->setDuration(kBreadScrollMs);
    slide->setEasingCurve(QEasingCurve::OutCubic);  // fast first, slow at the end
    slide->setStartValue(bar->value());
    slide->setEndValue(bar->maximum());
    slide->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

void FileManagerView::setLocationStatus(LocationStatus s) {
  status_ = s;
  bread_->setVisible(s == LocationStatus::bread);
  field_->setVisible(s != LocationStatus::bread);
  if (s == LocationStatus::pathLocation) field_->setText(c_.directory.path);
  if (s == LocationStatus::fileSearchBar) field_->setText(model_->searchText());
  field_->setCursorPosition(static_cast<int>(field_->text().size()));
  fieldIcon_->setIcon(s == LocationStatus::pathLocation ? filePicture(FilePicture::folder) : glyphIcon("\u2315"));
  search_->setText(s == LocationStatus::bread ? "\u2315" : "\u2715");  // a close icon while the field shows
  search_->setEnabled(s != LocationStatus::pathLocation);
  search_->setToolTip(s == LocationStatus::bread           ? translate(engine_, "Search")
                      : s == LocationStatus::fileSearchBar ? translate(engine_, "Clear")
                                                           : QString());
}

void FileManagerView::onSearchText(const QString& text) {
  c_.selectedItems.clear();
  model_->setSearchText(text);
  selectionChanged();
}

void FileManagerView::updateTools() {
  const bool any = !c_.selectedItems.items.empty();
  const bool valid = c_.selectedItems.valid();
  transfer_->setEnabled(valid);
  delete_->setEnabled(valid);
  transfer_->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 4px; padding: 0 10px; }")
                               .arg(any ? kTransferButtonColor.name() : QColor(0x00, 0x71, 0xFF, 0x66).name(QColor::HexArgb),
                                    any ? QString("#FFFFFF") : QString("#EFEFF2")));
}

void FileManagerView::selectionChanged() {
  updateTools();
  table_->viewport()->update();
}

void FileManagerView::handleColumnProportions(double w) {
  if (!lastWindowWidth_) {
    lastWindowWidth_ = w;
    nameW_ = modifiedW_ = sizeW_ = kFileColumnShare * w;
    minW_ = kFileColumnShare * w / 3;
  } else if (w != *lastWindowWidth_) {
    const double ratio = w / *lastWindowWidth_;
    lastWindowWidth_ = w;
    minW_ *= ratio;
    nameW_ *= ratio;
    modifiedW_ *= ratio;
    sizeW_ *= ratio;
  }
  const QSignalBlocker block(table_->horizontalHeader());
  table_->setColumnWidth(0, static_cast<int>(std::lround(nameW_)));
  table_->setColumnWidth(1, static_cast<int>(std::lround(modifiedW_)));
}

void FileManagerView::onDrag(int divider, double dx) {
  double& left = divider == 0 ? nameW_ : modifiedW_;
  double& right = divider == 0 ? modifiedW_ : sizeW_;
  if (minW_ >= left + dx || minW_ >= right - dx) return;
  left = std::max(left + dx, minW_);
  right = std::max(right - dx, minW_);
  const QSignalBlocker block(table_->horizontalHeader());
  table_->setColumnWidth(0, static_cast<int>(std::lround(nameW_)));
  table_->setColumnWidth(1, static_cast<int>(std::lround(modifiedW_)));
}

void FileManagerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (QWidget* w = window()) handleColumnProportions(w->width());
}

bool FileManagerView::eventFilter(QObject* watched, QEvent* event) {
  if (!table_) return QWidget::eventFilter(watched, event);  // still building
  if (event->type() == QEvent::MouseButtonPress && qobject_cast<QAbstractButton*>(watched) != nullptr) {
    lastClicked_.reset();
    return false;
  }
  if (watched == table_->viewport()) {
    if (event->type() == QEvent::Enter) table_->setFocus();
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
      auto* m = static_cast<QMouseEvent*>(event);
      const int row = table_->indexAt(m->position().toPoint()).row();
      if (m->button() == Qt::LeftButton) onRowClicked(row, m->modifiers());
      if (m->button() == Qt::RightButton) showRowMenu(row, m->globalPosition().toPoint());
      return true;
    }
  } else if (watched == table_ && event->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers mods = k->modifiers() & ~Qt::KeypadModifier;
    if (mods != Qt::NoModifier && mods != Qt::ShiftModifier) return false;
    const bool shift = mods == Qt::ShiftModifier;
    const int n = static_cast<int>(c_.directory.entries.size());
    switch (k->key()) {
      case Qt::Key_Up: moveSelectionByKey(-1, shift); return true;
      case Qt::Key_Down: moveSelectionByKey(1, shift); return true;
      case Qt::Key_Left:
      case Qt::Key_Right: return !shift;
      case Qt::Key_PageUp: moveSelectionByKey(pageDelta(false), shift); return true;
      case Qt::Key_PageDown: moveSelectionByKey(pageDelta(true), shift); return true;
      case Qt::Key_Home: moveSelectionByKey(-n, shift); return true;
      case Qt::Key_End: moveSelectionByKey(n, shift); return true;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        if (shift) return false;
        if (c_.selectedItems.items.size() == 1 && c_.selectedItems.items[0]->entryType < 4) {
          c_.openDirectory(c_.selectedItems.items[0]->path);
          c_.selectedItems.clear();
          selectionChanged();
        }
        return true;
      default: return false;
    }
  } else if (watched == breadScroll_->viewport() && event->type() == QEvent::Wheel) {
    QScrollBar* bar = breadScroll_->horizontalScrollBar();
    bar->setValue(bar->value() - static_cast<QWheelEvent*>(event)->angleDelta().y() / 4);
    return true;
  } else if (watched == bread_ && event->type() == QEvent::MouseButtonPress) {
    setLocationStatus(LocationStatus::pathLocation);
    field_->setFocus();
    return true;
  } else if (watched == field_ && event->type() == QEvent::FocusOut) {
    if (status_ == LocationStatus::pathLocation) setLocationStatus(LocationStatus::bread);
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace veltrano::ui
