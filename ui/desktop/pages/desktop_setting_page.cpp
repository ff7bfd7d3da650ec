#include "ui/desktop/pages/desktop_setting_page.hpp"

#include <QApplication>

#include <algorithm>
#include <cmath>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QVariantAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/setting_controls.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/server_model.hpp"
#include "ui/models/settings_model.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {

namespace {
const QString kTabKeysTag = QStringLiteral("settingTabKeys");
}

QString settingsTabLabel(SettingsTabKey key) {
  switch (key) {
    case SettingsTabKey::general: return QStringLiteral("General");
    case SettingsTabKey::safety: return QStringLiteral("Security");
    case SettingsTabKey::network: return QStringLiteral("Network");
    case SettingsTabKey::display: return QStringLiteral("Display");
    case SettingsTabKey::account: return QStringLiteral("Account");
    case SettingsTabKey::printer: return QStringLiteral("Printer");
    case SettingsTabKey::about: return QStringLiteral("About");
  }
  return {};
}

const std::vector<SettingsTabKey>& settingsTabKeys(UiEngine& engine) {
  if (auto* kept = findInstance<std::vector<SettingsTabKey>>(engine, kTabKeysTag)) return *kept;
  SettingsModel settings(engine);
  auto hidden = [&](const char* option) { return isBuildinOptionOn(engine, option); };
  auto keys = std::make_shared<std::vector<SettingsTabKey>>();
  if (!hidden("hide-general-settings")) keys->push_back(SettingsTabKey::general);
  if (!settings.outgoingOnly() && !settings.settingsDisabled() && !hidden("hide-security-settings"))
    keys->push_back(SettingsTabKey::safety);
  if (!settings.settingsDisabled() && !hidden("hide-network-settings")) keys->push_back(SettingsTabKey::network);
  if (!settings.incomingOnly()) keys->push_back(SettingsTabKey::display);
  if (!settings.accountDisabled()) keys->push_back(SettingsTabKey::account);
  keys->push_back(SettingsTabKey::about);
  putInstance(engine, kTabKeysTag, keys);
  return *keys;
}

void onAddSetting(UiEngine& engine, SettingsTabKey initialPage) {
  auto* tabs = findInstance<DesktopTabController>(engine, tabControllerKey(DesktopTabType::main));
  if (tabs == nullptr) return;
  const int at = tabs->indexOf(QStringLiteral("Settings"));
  if (at >= 0) {
    tabs->jumpTo(at);
    return;
  }
  TabInfo t;
  t.key = t.label = QStringLiteral("Settings");
  t.closable = true;
  t.page = new DesktopSettingPage(engine, initialPage);
  tabs->add(std::move(t));
}

void switch2page(UiEngine& engine, SettingsTabKey key) {
  const auto& keys = settingsTabKeys(engine);
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) return;
  auto* page = findInstance<DesktopSettingPage>(engine, kSettingPageControllerTag);
  onAddSetting(engine, key);
  if (page != nullptr && findInstance<DesktopSettingPage>(engine, kSettingPageTabKeyTag) != nullptr) page->select(key);
}

DesktopSettingPage::DesktopSettingPage(UiEngine& engine, SettingsTabKey initialPage, QWidget* parent)
    : QWidget(parent),
      engine_(engine),
      keys_(settingsTabKeys(engine)),
      server_(std::make_unique<ServerModel>(engine)),
      safetyLocked_(SettingsModel(engine).installed()),
      networkLocked_(SettingsModel(engine).installed()),
      refresh_(*engine.clock) {
  setObjectName("settingsPage");
  // The content is blocked while the controlling peer's pointer is on it.
  auto* inner = new QWidget;
  inner->setObjectName("settingsContent");
  auto* row = new QHBoxLayout(inner);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(buildRemoteBlock(engine, inner, false, canBeBlocked));
  mask_ = newBlockMask(this);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s != Qt::ApplicationActive) return;
    if (auto* block = findChild<RemoteBlock*>()) block->shouldBeBlocked();
  });
  auto* left = new QVBoxLayout;
  auto* header = new QLabel(translate(engine, "Settings"), this);
  header->setTextFormat(Qt::PlainText);
  left->addWidget(header);
  stack_ = new QStackedWidget(this);
  stack_->setObjectName("settingsPages");
  for (SettingsTabKey k : keys_) {
    auto* b = new QPushButton(translate(engine, settingsTabLabel(k)), this);
    b->setObjectName("tab:" + settingsTabLabel(k));
    b->setCheckable(true);
    b->setFlat(true);
    connect(b, &QPushButton::clicked, this, [this, k] { select(k); });
    left->addWidget(b);
    entries_.push_back(b);
    auto* holder = new QWidget(stack_);
    new QVBoxLayout(holder);
    holder->layout()->setContentsMargins(0, 0, 0, 0);
    stack_->addWidget(holder);
    pages_.push_back(holder);
  }
  left->addStretch(1);
  row->addLayout(left);
  row->addWidget(stack_, 1);
  const auto it = std::find(keys_.begin(), keys_.end(), initialPage);
  selected_ = it == keys_.end() ? keys_.front() : initialPage;
  putInstance(engine, kSettingPageControllerTag, this);
  putInstance(engine, kSettingPageTabKeyTag, this);
  select(selected_);
  refresh_.start(1000, [this] { refreshBlock(); });
  refreshBlock();
}

void DesktopSettingPage::refreshBlock() {
  mayBeBlocked_ = canBeBlocked(engine_);
  // While a peer watches this machine the whole page is covered.
  const bool covered = mayBeBlocked_ && engine_.stateGlobal().videoConnCount > 0;
  if (QWidget* frame = findChild<QWidget*>("remoteBlock")) frame->setEnabled(!covered);
  mask_->setGeometry(rect());
  mask_->setVisible(covered);
  if (covered) mask_->raise();
}

void DesktopSettingPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  mask_->setGeometry(rect());
}

DesktopSettingPage::~DesktopSettingPage() {
  auto* mine = findInstance<DesktopSettingPage>(engine_, kSettingPageControllerTag);
  if (mine == this) {
    engine_.instanceStore.erase(kSettingPageControllerTag);
    engine_.instanceStore.erase(kSettingPageTabKeyTag);
  }
}

QWidget* DesktopSettingPage::currentPage() const {
  const auto it = std::find(keys_.begin(), keys_.end(), selected_);
  if (it == keys_.end()) return nullptr;
  QWidget* holder = pages_[static_cast<size_t>(it - keys_.begin())];
  return holder->layout()->count() > 0 ? holder->layout()->itemAt(0)->widget() : nullptr;
}

void DesktopSettingPage::select(SettingsTabKey key) {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return;
  selected_ = key;
  const int index = static_cast<int>(it - keys_.begin());
  for (size_t i = 0; i < entries_.size(); ++i) entries_[i]->setChecked(static_cast<int>(i) == index);
  rebuildPage(key);
  stack_->setCurrentIndex(index);
}

void DesktopSettingPage::rebuildPage(SettingsTabKey key, bool keepPlace, const QString& reveal) {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return;
  QWidget* holder = pages_[static_cast<size_t>(it - keys_.begin())];
  // A page rebuilt because one of its controls changed keeps the person's
  // place; a page opened from the list starts at its top.
  int place = 0;
  if (keepPlace && holder->layout()->count() > 0) {
    if (auto* old = qobject_cast<QScrollArea*>(holder->layout()->itemAt(0)->widget()))
      place = old->verticalScrollBar()->value();
  }
  while (QLayoutItem* item = holder->layout()->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  QPointer<DesktopSettingPage> self(this);
  auto again = [self, key] {
    if (self) QMetaObject::invokeMethod(self, [self, key] { if (self) self->rebuildPage(key, true); }, Qt::QueuedConnection);
  };
  QWidget* content = nullptr;
  switch (key) {
    case SettingsTabKey::general: {
      auto revealRow = [self, key](const QString& row) {
        if (self)
          QMetaObject::invokeMethod(self, [self, key, row] { if (self) self->rebuildPage(key, true, row); },
                                    Qt::QueuedConnection);
      };
      content = buildGeneralTab(engine_, again, revealRow);
      break;
    }
    case SettingsTabKey::safety: content = buildSafetyTab(engine_, *server_, safetyLocked_, again); break;
    case SettingsTabKey::network: content = buildNetworkTab(engine_, networkLocked_, again); break;
    case SettingsTabKey::display: content = buildDisplayTab(engine_, again); break;
    case SettingsTabKey::about: content = buildAboutTab(engine_); break;
    case SettingsTabKey::account: content = buildAccountTab(engine_); break;
    default: {
      auto* l = new QLabel(translate(engine_, settingsTabLabel(key)));
      l->setTextFormat(Qt::PlainText);
      content = l;
    }
  }
  content->setObjectName("page:" + settingsTabLabel(key));
  auto* scroll = new QScrollArea;
  scroll->setObjectName("scroll:" + settingsTabLabel(key));
  scroll->setWidgetResizable(true);
  scroll->setWidget(content);
  holder->layout()->addWidget(scroll);
  QWidget* row = reveal.isEmpty() ? nullptr : content->findChild<QWidget*>(reveal);
  if (place > 0 || row != nullptr) {
    // The new content's height is known once it is laid out.
    QScrollBar* bar = scroll->verticalScrollBar();
    QPointer<QWidget> target(row);
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(bar, &QScrollBar::rangeChanged, bar, [bar, place, target, scroll, once](int, int max) {
      bar->setValue(std::min(place, max));
      if (target == nullptr && max < place) return;
      disconnect(*once);
      if (target == nullptr) return;
      // The row glides to the middle of the view; its place is read on every
      // step, as the cards below it may still be settling.
      auto* glide = new QVariantAnimation(bar);
      glide->setObjectName("revealRow");
      glide->setDuration(250);
      glide->setEasingCurve(QEasingCurve::InOutCubic);
      glide->setStartValue(0.0);
      glide->setEndValue(1.0);
      const int from = bar->value();
      connect(glide, &QVariantAnimation::valueChanged, bar, [bar, target, scroll, from](const QVariant& v) {
        if (!target) return;
        const int middle = target->mapTo(scroll->widget(), QPoint(0, target->height() / 2)).y();
        const int to = std::clamp(middle - scroll->viewport()->height() / 2, 0, bar->maximum());
        bar->setValue(from + static_cast<int>(std::lround((to - from) * v.toDouble())));
      });
      glide->start(QAbstractAnimation::DeleteWhenStopped);
    });
  }
}

}  // namespace veltrano::ui
