#include "ui/desktop/pages/peer_tab_page.hpp"

#include "ui/desktop/widgets/peers/address_book_pane.hpp"
#include "ui/desktop/widgets/peers/group_pane.hpp"
#include "ui/models/account_ab_model.hpp"
#include "ui/models/account_group_model.hpp"
#include "ui/models/user_model.hpp"
#include "ui/desktop/widgets/peers/ab_dialogs.hpp"
#include "ui/desktop/widgets/peers/peer_card.hpp"
#include "ui/desktop/widgets/peers/refresh_widget.hpp"

#include <QApplication>
#include <QFocusEvent>
#include <QFrame>
#include <QIcon>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/common/file_pictures.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/peers/peers_view.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/models/ab_model.hpp"
#include "ui/models/group_model.hpp"
#include "ui/models/home_models.hpp"
#include "ui/models/peer_store.hpp"
#include "ui/models/peer_view_options.hpp"

namespace veltrano::ui {

namespace {

constexpr quint32 kRightShiftScanCode = 62;
constexpr int kAbTab = 3, kGroupTab = 4;
// The view button's icon of a look: grid, tiles, list.
QString lookGlyph(int look) {
  static const char* const glyphs[] = {"▦", "☷", "☰"};
  return QString::fromUtf8(glyphs[std::clamp(look, 0, 2)]);
}

QToolButton* tool(const QString& name, const QString& text, const QString& tip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText(text);
  b->setToolTip(tip);
  b->setAccessibleName(tip);  // the glyph alone says nothing to a screen reader
  b->setAutoRaise(true);
  return b;
}

// The load callback of a tab's entry: the address book's and the device
// group's pulls, forced unless `hint` (then only when never pulled).
void loadTab(HomeModels& models, int tab, bool hint) {
  if (tab == kAbTab && models.abModel) models.abModel->pullAb(!hint, hint);
  if (tab == kGroupTab && models.groupModel) models.groupModel->pull(!hint, hint);
}

}  // namespace

PeerTabPage::PeerTabPage(UiEngine& engine, HomeModels& models, QWidget* parent)
    : QWidget(parent), engine_(engine), models_(models) {
  setObjectName(QStringLiteral("peer-tab-page"));
  readStoredLook();
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(12, 4, 12, 0);
  col->addWidget(buildHeader());
  col->addWidget(buildMultiBar());
  col->addWidget(buildPanes(), 1);
  connectHeader();
  connectMultiBar();
  // The menus open where the press went down (seen by the application-wide filter below).
  QObject::connect(view_, &QToolButton::clicked, this, [this] { openViewMenu(); });
  QObject::connect(sort_, &QToolButton::clicked, this, [this] { openSortMenu(tapDown_); });
  QObject::connect(&models_.peerTabModel, &PeerTabModel::changed, this, [this] { sync(); });
  // The left Shift key anchors a range selection; the search field's focus
  // and the presses on the menu buttons pass here too.
  qApp->installEventFilter(this);
  sync();
}

void PeerTabPage::readStoredLook() {
  visibleFixed_ = isOptionFixed(engine_, QStringLiteral("peer-tab-visible"));
  const QString look = PeerViewOptions(engine_).cardLook();
  bool ok = false;
  const int lookIndex = look.toInt(&ok);
  if (ok) models_.listSettings.cardUiType = lookIndex == 0 ? 0 : lookIndex == 1 ? 1 : 2;
  if (models_.listSettings.sort.isEmpty())
    models_.listSettings.sort = PeerViewOptions(engine_).sortOrder();
  if (!kPeerSortTypes.contains(models_.listSettings.sort)) {
    models_.listSettings.sort = kPeerSortTypes.first();
    PeerViewOptions(engine_).storeSortOrder(kPeerSortTypes.first());
  }
  hideAbTags_ = PeerViewOptions(engine_).tagsPanelHidden();
}

// The expanded search: a rounded field 140 wide with its icon and a close button.
QWidget* PeerTabPage::buildSearchBox(QWidget* parent) {
  searchBox_ = new QFrame(parent);
  searchBox_->setObjectName(QStringLiteral("peer-search-box"));
  searchBox_->setFixedWidth(140);
  searchBox_->setStyleSheet(QStringLiteral("#peer-search-box { border: 1px solid palette(mid); border-radius: 10px; }"));
  auto* srow = new QHBoxLayout(searchBox_);
  srow->setContentsMargins(6, 0, 2, 0);
  srow->setSpacing(2);
  srow->addWidget(new QLabel(QStringLiteral("⌕"), searchBox_));
  search_ = new QLineEdit(searchBox_);
  search_->setObjectName(QStringLiteral("peer-search-field"));
  search_->setFrame(false);
  search_->setPlaceholderText(translate(engine_, QStringLiteral("Search ID")));
  srow->addWidget(search_, 1);
  // Symbols of the DejaVu fonts that Qt always has here; an emoji font is not on every machine.
  searchClose_ = tool(QStringLiteral("peer-search-close"), QStringLiteral("✕"), translate(engine_, QStringLiteral("Close")), searchBox_);
  srow->addWidget(searchClose_);
  searchBox_->hide();
  return searchBox_;
}

QWidget* PeerTabPage::buildHeader() {
  header_ = new QWidget(this);
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(0, 0, 0, 0);
  bar_ = new QTabBar(header_);
  bar_->setObjectName(QStringLiteral("peer-tab-bar"));
  bar_->setMovable(true);
  bar_->setDrawBase(false);
  bar_->installEventFilter(this);
  row->addWidget(bar_, 1);
  row->addWidget(buildSearchBox(header_));
  searchButton_ = tool(QStringLiteral("peer-search-button"), QStringLiteral("⌕"), translate(engine_, QStringLiteral("Search")), header_);
  refreshAb_ = new RefreshWidget(engine_, [this] { runCurrentLoad(); },
                                 [this] { return models_.abModel && models_.abModel->currentAbLoading(); }, header_);
  refreshGroup_ = new RefreshWidget(engine_, [this] { runCurrentLoad(); },
                                    [this] { return models_.groupModel && models_.groupModel->groupLoading(); }, header_);
  for (RefreshWidget* r : {refreshAb_, refreshGroup_}) {
    r->setToolTip(translate(engine_, QStringLiteral("Refresh")));
    r->setAccessibleName(r->toolTip());
  }
  refreshAb_->setObjectName(QStringLiteral("peer-ab-refresh"));
  refreshGroup_->setObjectName(QStringLiteral("peer-group-refresh"));
  select_ = tool(QStringLiteral("peer-select-button"), QStringLiteral("☑"), translate(engine_, QStringLiteral("Select")), header_);
  view_ = tool(QStringLiteral("peer-view-button"), lookGlyph(models_.listSettings.cardUiType),
               translate(engine_, QStringLiteral("Change view")), header_);
  sort_ = tool(QStringLiteral("peer-sort-button"), QStringLiteral("⇅"), translate(engine_, QStringLiteral("Sort by")), header_);
  webConsole_ = tool(QStringLiteral("peer-web-console"), {}, translate(engine_, QStringLiteral("ab_web_console_tip")), header_);
  webConsole_->setIcon(QIcon(signPicture(SignPicture::openLink, 16, webConsole_->palette().color(QPalette::ButtonText))));
  toggleTags_ = tool(QStringLiteral("peer-toggle-tags"), QStringLiteral("#"), translate(engine_, QStringLiteral("Toggle Tags")), header_);
  // Highlighted while the tags panel is shown.
  toggleTags_->setCheckable(true);
  toggleTags_->setChecked(!hideAbTags_);
  for (QWidget* w : {static_cast<QWidget*>(searchButton_), static_cast<QWidget*>(refreshAb_),
                     static_cast<QWidget*>(refreshGroup_), static_cast<QWidget*>(select_), static_cast<QWidget*>(view_),
                     static_cast<QWidget*>(sort_), static_cast<QWidget*>(webConsole_), static_cast<QWidget*>(toggleTags_)})
    row->addWidget(w);
  return header_;
}

QWidget* PeerTabPage::buildMultiBar() {
  multiBar_ = new QWidget(this);
  multiBar_->setObjectName(QStringLiteral("multi-selection-bar"));
  auto* mrow = new QHBoxLayout(multiBar_);
  mrow->setContentsMargins(0, 0, 0, 0);
  delete_ = tool(QStringLiteral("multi-delete"), QStringLiteral("✖"), translate(engine_, QStringLiteral("Delete")), multiBar_);
  favs_ = tool(QStringLiteral("multi-add-favorites"), QStringLiteral("☆"), translate(engine_, QStringLiteral("Add to Favorites")), multiBar_);
  addToAb_ = tool(QStringLiteral("multi-add-to-ab"), QStringLiteral("⊕"), translate(engine_, QStringLiteral("Add to address book")), multiBar_);
  editTags_ = tool(QStringLiteral("multi-edit-tags"), QStringLiteral("#"), translate(engine_, QStringLiteral("Edit Tag")), multiBar_);
  delete_->setStyleSheet(QStringLiteral("color: #F44336;"));
  count_ = new QLabel(multiBar_);
  count_->setObjectName(QStringLiteral("multi-count"));
  selectAll_ = tool(QStringLiteral("multi-select-all"), QStringLiteral("✓✓"), translate(engine_, QStringLiteral("Select All")), multiBar_);
  auto* close = tool(QStringLiteral("multi-close"), QStringLiteral("✕"), translate(engine_, QStringLiteral("Close")), multiBar_);
  QObject::connect(close, &QToolButton::clicked, this, [this] { models_.peerTabModel.setMultiSelectionMode(false); });
  mrow->addWidget(delete_);
  mrow->addWidget(favs_);
  mrow->addWidget(addToAb_);
  mrow->addWidget(editTags_);
  mrow->addStretch(1);
  mrow->addWidget(count_);
  mrow->addWidget(selectAll_);
  mrow->addWidget(close);
  multiBar_->hide();
  return multiBar_;
}

QWidget* PeerTabPage::buildPanes() {
  stack_ = new QStackedWidget(this);
  for (int t = 0; t < kPeerTabCount; ++t) {
    if (Peers* p = models_.peersOf(t)) {
      PeerFilter filter;
      if (t == 3) {
        filter = [ab = models_.abModel](const Peer& peer) {
          return hitAbTags(ab->selectedTags(), peer.tags, ab->filterByIntersection());
        };
      }
      views_[static_cast<size_t>(t)] = new PeersView(engine_, models_, *p, static_cast<PeerTabIndex>(t), filter, stack_);
      panes_[static_cast<size_t>(t)] = views_[static_cast<size_t>(t)];
      // The account's books and groups put their side panels beside the list.
      if (auto* ab = dynamic_cast<AccountAbModel*>(models_.abModel); t == 3 && ab) {
        panes_[3] = new AddressBookPane(engine_, *ab, views_[3], stack_);
      } else if (auto* g = dynamic_cast<AccountGroupModel*>(models_.groupModel); t == 4 && g && ab) {
        panes_[4] = new GroupPane(engine_, *g, ab->user(), views_[4], stack_);
      }
    } else {
      auto* empty = new QWidget(stack_);  // the account module fills these
      empty->setObjectName(QStringLiteral("peer-pane-empty"));
      panes_[static_cast<size_t>(t)] = empty;
    }
    stack_->addWidget(panes_[static_cast<size_t>(t)]);
  }
  return stack_;
}

void PeerTabPage::connectHeader() {
  QObject::connect(bar_, &QTabBar::tabBarClicked, this, [this](int pos) {
    if (pos < 0 || isOptionFixed(engine_, QStringLiteral("peer-tab-index"))) return;
    const int tab = bar_->tabData(pos).toInt();
    // Once the bar has chosen the tab under the press itself: a change of its
    // tabs within the press would let it choose another one there.
    QMetaObject::invokeMethod(
        this,
        [this, tab] {
          handleTabSelection(tab);
          PeerViewOptions(engine_).storeTabIndex(tab);
        },
        Qt::QueuedConnection);
  });
  QObject::connect(bar_, &QTabBar::tabMoved, this, [this](int from, int to) {
    if (syncing_) return;
    // The model counts the slot before the removal, as a drop target does.
    QMetaObject::invokeMethod(this, [this, from, to] { models_.peerTabModel.reorder(from, to > from ? to + 1 : to); },
                              Qt::QueuedConnection);
  });
  QObject::connect(searchButton_, &QToolButton::clicked, this, [this] {
    searchButton_->hide();
    searchBox_->show();
    search_->setFocus();
  });
  QObject::connect(searchClose_, &QToolButton::clicked, this, [this] {
    search_->clear();  // the text change empties the shared search text
    models_.listSettings.searchText.clear();
    models_.listSettings.notify();
    searchBox_->hide();
    searchButton_->show();
  });
  QObject::connect(webConsole_, &QToolButton::clicked, this, [this] { openWebConsole(engine_); });
  QObject::connect(toggleTags_, &QToolButton::clicked, this, [this] { toggleTags(); });
  if (models_.abModel)
    QObject::connect(models_.abModel, &AbModel::changed, this, [this] {
      refreshAb_->loadingMayHaveChanged();
      sync();
    });
  if (models_.groupModel)
    QObject::connect(models_.groupModel, &GroupModel::changed, this, [this] { refreshGroup_->loadingMayHaveChanged(); });
  if (auto* ab = dynamic_cast<AccountAbModel*>(models_.abModel))
    QObject::connect(&ab->user(), &UserModel::changed, this, [this] { sync(); });
  QObject::connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) {
    models_.listSettings.searchText = t;
    models_.listSettings.notify();
  });
  QObject::connect(select_, &QToolButton::clicked, this, [this] { models_.peerTabModel.setMultiSelectionMode(true); });
}

void PeerTabPage::connectMultiBar() {
  QObject::connect(selectAll_, &QToolButton::clicked, this, [this] { models_.peerTabModel.selectAll(); });
  QObject::connect(favs_, &QToolButton::clicked, this, [this] { addSelectedToFavorites(); });
  QObject::connect(delete_, &QToolButton::clicked, this, [this] { deleteSelected(); });
  QObject::connect(addToAb_, &QToolButton::clicked, this, [this] { addSelectedToAb(); });
  QObject::connect(editTags_, &QToolButton::clicked, this, [this] { editSelectedTags(); });
}

QStringList PeerTabPage::selectedIds() const {
  QStringList ids;
  for (const PeerPtr& p : models_.peerTabModel.selectedPeers()) ids << p->id;
  return ids;
}

void PeerTabPage::addSelectedToFavorites() {
  const QStringList ids = selectedIds();
  QPointer<PeerTabPage> self(this);
  PeerStore(engine_.platformFFI()).favourites([this, self, ids](const QStringList& v) {
    if (!self) return;
    QStringList favs = v;
    for (const QString& id : ids)
      if (!favs.contains(id)) favs << id;
    PeerStore(engine_.platformFFI()).storeFavourites(favs, [this, self] {
      if (!self) return;
      models_.peerTabModel.setMultiSelectionMode(false);
      showToast(engine_, window(), translate(engine_, QStringLiteral("Successful")));
    });
  });
}

void PeerTabPage::deleteSelected() {
  const auto tab = static_cast<PeerTabIndex>(models_.peerTabModel.currentTab());
  const QStringList ids = selectedIds();
  QPointer<PeerTabPage> self(this);
  deleteConfirmDialog(
      engine_,
      [this, self, ids, tab](std::function<void()> closeDialog) {
        deletePeersInTab(engine_, models_, ids, tab, [this, self, closeDialog] {
          if (self) models_.peerTabModel.setMultiSelectionMode(false);
          closeDialog();
        });
      },
      translate(engine_, QStringLiteral("Delete")));
}

void PeerTabPage::addSelectedToAb() {
  auto* ab = dynamic_cast<AccountAbModel*>(models_.abModel);
  if (!ab) return;
  PeerList copies;
  for (const PeerPtr& p : models_.peerTabModel.selectedPeers()) copies << std::make_shared<Peer>(p->copy());
  addPeersToAbDialog(engine_, *ab, copies, models_.peerTabModel.currentTab());
  models_.peerTabModel.setMultiSelectionMode(false);
}

void PeerTabPage::editSelectedTags() {
  auto* ab = dynamic_cast<AccountAbModel*>(models_.abModel);
  if (!ab) return;
  const QStringList ids = selectedIds();
  QPointer<PeerTabPage> self(this);
  editAbTagDialog(engine_, *ab, {}, [this, self, ab, ids](const QStringList& tags, std::function<void()> done) {
    ab->changeTagForPeers(ids, tags, [this, self, done](bool) {
      done();
      if (!self) return;
      models_.peerTabModel.setMultiSelectionMode(false);
      showToast(engine_, window(), translate(engine_, QStringLiteral("Successful")));
    });
  });
}

void PeerTabPage::handleTabSelection(int index) {
  if (index < 0 || index >= kPeerTabCount) return;
  if (index != models_.peerTabModel.currentTab()) models_.peerTabModel.setCurrentTabCachedPeers({});
  models_.peerTabModel.setCurrentTab(index);
  loadTab(models_, index, true);
}

void PeerTabPage::runCurrentLoad() { loadTab(models_, models_.peerTabModel.currentTab(), false); }

bool PeerTabPage::showWebConsole() const {
  auto* ab = dynamic_cast<AccountAbModel*>(models_.abModel);
  return models_.peerTabModel.currentTab() == kAbTab && ab && ab->user().isLogin() && !ab->legacyMode() &&
         !ab->isPlaceholder() && ab->isCurrentWritable();
}

void PeerTabPage::toggleTags() {
  const bool hideNow = hideAbTags_;
  QString value = QStringLiteral("Y");
  if (hideNow) value = isCustomClient(engine_) ? QStringLiteral("N") : QString();
  QPointer<PeerTabPage> self(this);
  PeerViewOptions(engine_).storeTagsPanel(value, [this, self, hideNow] {
                        if (!self) return;
                        hideAbTags_ = !hideNow;
                        toggleTags_->setChecked(!hideAbTags_);
                        if (auto* pane = qobject_cast<AddressBookPane*>(panes_[kAbTab])) pane->rebuild();
                      });
  toggleTags_->setChecked(!hideAbTags_);  // the click's own toggle waits for the store
}

void PeerTabPage::openViewMenu() {
  std::vector<MenuEntry> entries;
  MenuEntry title;
  title.text = translate(engine_, QStringLiteral("Change view"));
  title.enabled = false;
  entries.push_back(std::move(title));
  const bool fixed = isOptionFixed(engine_, QStringLiteral("peer-card-ui-type"));
  const char* names[] = {"Big tiles", "Small tiles", "List"};
  for (int i = 0; i < 3; ++i) {
    MenuEntry e;
    e.text = translate(engine_, QString::fromLatin1(names[i]));
    e.checked = models_.listSettings.cardUiType == i;
    e.enabled = !fixed;
    e.action = [this, i] {
      models_.listSettings.cardUiType = i;
      view_->setText(lookGlyph(i));
      PeerViewOptions(engine_).storeCardLook(i);
      models_.listSettings.notify();
    };
    entries.push_back(std::move(e));
  }
  if (viewMenu_) viewMenu_->dismissAll();
  viewMenu_ = new PopupMenu(std::move(entries), window());
  viewMenu_->setObjectName(QStringLiteral("peer-view-menu"));
  for (int i = 0; i < 3; ++i) viewMenu_->item(i + 1)->setToolTip(translate(engine_, QString::fromLatin1(names[i])));
  viewMenu_->popupAt(tapDown_);
}

void PeerTabPage::openSortMenu(QPoint at) {
  std::vector<MenuEntry> entries;
  MenuEntry title;
  title.text = translate(engine_, QStringLiteral("Sort by"));
  title.enabled = false;
  entries.push_back(std::move(title));
  for (const QString& s : kPeerSortTypes) {
    MenuEntry e;
    e.text = translate(engine_, s);
    e.checked = models_.listSettings.sort == s;
    e.dismissOnClicked = false;  // several orders can be tried in one go
    e.action = [this, s, at] {
      models_.listSettings.sort = s;
      PeerViewOptions(engine_).storeSortOrder(s);
      models_.listSettings.notify();
      // The same menu again, its mark on the new choice.
      QMetaObject::invokeMethod(this, [this, at] { openSortMenu(at); }, Qt::QueuedConnection);
    };
    entries.push_back(std::move(e));
  }
  if (sortMenu_) sortMenu_->dismissAll();
  sortMenu_ = new PopupMenu(std::move(entries), window());
  sortMenu_->setObjectName(QStringLiteral("peer-sort-menu"));
  sortMenu_->popupAt(at);
}

void PeerTabPage::rebuildTabBar() {
  syncing_ = true;
  const QList<int> tabs = models_.peerTabModel.visibleEnabledOrderedIndexs();
  const auto label = [this](int t) { return translate(engine_, QString::fromLatin1(kPeerTabNames[static_cast<size_t>(t)])); };
  bool same = bar_->count() == tabs.size();
  for (int pos = 0; same && pos < bar_->count(); ++pos)
    same = bar_->tabData(pos).toInt() == tabs[pos] && bar_->tabText(pos) == label(tabs[pos]);
  // The same tabs stay, scrolled as they are: only the current one follows the model.
  if (!same) {
    while (bar_->count() > 0) bar_->removeTab(0);
    for (int t : tabs) bar_->setTabData(bar_->addTab(label(t)), t);
  }
  for (int pos = 0; pos < bar_->count(); ++pos) {
    const int t = bar_->tabData(pos).toInt();
    bar_->setTabToolTip(pos, models_.peerTabModel.tabTooltip(t));
    if (t == models_.peerTabModel.currentTab()) bar_->setCurrentIndex(pos);
  }
  syncing_ = false;
}

void PeerTabPage::sync() {
  PeerTabModel& m = models_.peerTabModel;
  rebuildTabBar();
  const QList<int> visible = m.visibleEnabledOrderedIndexs();
  if (visible.isEmpty()) {
    stack_->hide();
  } else {
    stack_->show();
    int tab = m.currentTab();
    if (!visible.contains(tab)) {
      qDebug() << "should not happen! currentTab not in visibleIndexs";
      QMetaObject::invokeMethod(this, [this, first = visible.first()] { models_.peerTabModel.setCurrentTab(first); },
                                Qt::QueuedConnection);
      tab = 0;
    }
    QWidget* pane = panes_[static_cast<size_t>(tab)];
    if (stack_->currentWidget() != pane) {
      stack_->setCurrentWidget(pane);
      // The list now on screen reports what it shows, and the plain tabs load again.
      if (PeersView* v = views_[static_cast<size_t>(tab)]; v && shownOnce_) {
        v->rebuild();
        v->loadList();
      }
    }
    shownOnce_ = true;
  }
  const bool multi = m.isMultiSelectionMode();
  header_->setVisible(!multi);
  multiBar_->setVisible(multi);
  sort_->setVisible(m.currentTab() != 0);
  refreshAb_->setVisible(m.currentTab() == kAbTab);
  refreshGroup_->setVisible(m.currentTab() == kGroupTab);
  webConsole_->setVisible(showWebConsole());
  toggleTags_->setVisible(m.currentTab() == kAbTab);
  select_->setVisible(!m.currentTabCachedPeers().isEmpty());
  const int selected = static_cast<int>(m.selectedPeers().size());
  count_->setText(QString::number(selected) + QLatin1Char(' ') + translate(engine_, QStringLiteral("Selected")));
  selectAll_->setVisible(selected < m.currentTabCachedPeers().size());
  delete_->setVisible(selected > 0 && m.currentTab() != 4);
  favs_->setVisible(selected > 0 && m.currentTab() == 0);
  auto* ab = dynamic_cast<AccountAbModel*>(models_.abModel);
  const bool in = ab && ab->user().isLogin();
  QStringList books = ab ? ab->addressBooksCanWrite() : QStringList{};
  if (ab && m.currentTab() == 3) books.removeAll(ab->currentName());
  addToAb_->setVisible(selected > 0 && in && !books.isEmpty());
  editTags_->setVisible(selected > 0 && in && m.currentTab() == 3 && !ab->currentAbTags().isEmpty());
}

bool PeerTabPage::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == view_ || watched == sort_) && event->type() == QEvent::MouseButtonPress) {
    auto* b = static_cast<QWidget*>(watched);
    tapDown_ = b->mapTo(window(), static_cast<QMouseEvent*>(event)->position().toPoint());
    return false;
  }
  if (watched == search_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    // The hint only while the field has no focus; the whole text selected
    // after the focus change (a click would undo an earlier selection).
    search_->setPlaceholderText(event->type() == QEvent::FocusIn ? QString() : translate(engine_, QStringLiteral("Search ID")));
    QMetaObject::invokeMethod(search_, [f = search_] { f->setSelection(0, static_cast<int>(f->text().size())); },
                              Qt::QueuedConnection);
    return false;
  }
  if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && watched->isWidgetType()) {
    auto* k = static_cast<QKeyEvent*>(event);
    // X11's keycode 62 is the right Shift key, which is not watched.
    if (k->key() == Qt::Key_Shift && k->nativeScanCode() != kRightShiftScanCode && !k->isAutoRepeat() &&
        static_cast<QWidget*>(watched)->window() == window())
      models_.peerTabModel.setShiftDown(event->type() == QEvent::KeyPress);
    return false;
  }
  if (watched == bar_ && event->type() == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
    openVisibilityMenu(bar_->mapTo(window(), static_cast<QMouseEvent*>(event)->position().toPoint()));
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void PeerTabPage::openVisibilityMenu(QPointF at) {
  PeerTabModel& m = models_.peerTabModel;
  std::vector<MenuEntry> entries;
  const auto ve = m.isVisibleEnabled();
  for (int t : m.tabOrder()) {
    if (!m.tabEnabled()[static_cast<size_t>(t)]) continue;
    MenuEntry e;
    e.text = (ve[static_cast<size_t>(t)] ? QStringLiteral("☑ ") : QStringLiteral("☐ ")) +
             translate(engine_, QString::fromLatin1(kPeerTabNames[static_cast<size_t>(t)]));
    e.enabled = !visibleFixed_;
    e.dismissOnClicked = false;
    e.action = [this, t, at] {
      models_.peerTabModel.setTabVisible(t, !models_.peerTabModel.tabVisible()[static_cast<size_t>(t)]);
      // The menu stays for more toggles, with its ticks redrawn.
      QMetaObject::invokeMethod(this, [this, at] { openVisibilityMenu(at); }, Qt::QueuedConnection);
    };
    entries.push_back(std::move(e));
  }
  if (visMenu_) visMenu_->dismissAll();
  visMenu_ = new PopupMenu(std::move(entries), window());
  visMenu_->setObjectName(QStringLiteral("peer-tab-visibility-menu"));
  visMenu_->popupAt(at);
}

}  // namespace veltrano::ui
