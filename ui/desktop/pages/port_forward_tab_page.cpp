#include "ui/desktop/pages/port_forward_tab_page.hpp"

#include <QDebug>
#include <QFrame>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/common/host_window.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/theme.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/desktop/pages/port_forward_page.hpp"
#include "ui/desktop/widgets/tabbar/connection_icon.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "ui/models/desktop_tab_controller.hpp"

namespace veltrano::ui {
namespace {

// The forward arrow of a tab, filled when selected, outlined otherwise.
QIcon forwardIcon(bool filled) {
  constexpr int kSize = 18;
  QPixmap pm(kSize, kSize);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath arrow;
  arrow.moveTo(2, 6);
  arrow.lineTo(9, 6);
  arrow.lineTo(9, 2);
  arrow.lineTo(16, 9);
  arrow.lineTo(9, 16);
  arrow.lineTo(9, 12);
  arrow.lineTo(2, 12);
  arrow.closeSubpath();
  if (filled) {
    p.fillPath(arrow, Qt::black);
  } else {
    p.setPen(QPen(Qt::black, 1.4));
    p.drawPath(arrow);
  }
  return QIcon(pm);
}

std::optional<QString> optText(const QVariantMap& p, const char* key) {
  const QVariant v = p.value(QLatin1String(key));
  if (v.userType() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

}  // namespace

PortForwardTabPage::PortForwardTabPage(UiEngine& engine, QVariantMap params)
    : engine_(engine), params_(std::move(params)), isRDP_(params_.value("isRDP").toBool()),
      tabs_(std::make_unique<DesktopTabController>(engine, DesktopTabType::portForward)) {
  putInstance(engine_, tabControllerKey(DesktopTabType::portForward), tabs_.get());
  tabs_->onSelected = [this](const QString& key) {
    if (QWidget* w = engine_.window()) w->setWindowTitle(getWindowNameWithId(engine_, key, std::nullopt));
  };
  tabs_->onRemoved = [this](int, const QString& key) { onRemoveId(key); };
  addTab(params_, isRDP_);
  engine_.host().setMethodHandler(windowId(), [this](const QString& m, const QVariant& a, int from) {
    return handleMethod(m, a, from);
  });
}

PortForwardTabPage::~PortForwardTabPage() {
  engine_.host().setMethodHandler(windowId(), {});
  tabs_->onRemoved = {};
  tabs_->onSelected = {};
  dropAll();
  engine_.instanceStore.erase(tabControllerKey(DesktopTabType::portForward));
}

PortForwardPage* PortForwardTabPage::page(const QString& key) const {
  auto it = pages_.find(key);
  return it == pages_.end() ? nullptr : it->second.data();
}

void PortForwardTabPage::addTab(const QVariantMap& params, bool isRDP) {
  const QString id = params.value("id").toString();
  if (id.isEmpty()) return;
  PortForwardParams p;
  p.id = id;
  p.password = optText(params, "password");
  p.loginMethod = params.value("loginMethod").toString();
  p.isSharedPassword = params.value("isSharedPassword").toBool();
  p.forceRelay = params.value("forceRelay").toBool();
  p.connToken = optText(params, "connToken");
  p.isRDP = isRDP;
  auto* page = new PortForwardPage(engine_, p, tabs_.get());
  TabInfo tab;
  tab.key = id;
  tab.label = id;
  tab.selectedIcon = forwardIcon(true);
  tab.unselectedIcon = forwardIcon(false);
  tab.closable = true;
  tab.page = page;
  pages_[id] = page;
  tabs_->add(std::move(tab));
}

QVariant PortForwardTabPage::handleMethod(const QString& method, const QVariant& arg, int fromWindowId) {
  qInfo().noquote() << "[Port Forward] call " + method + " from window " + QString::number(fromWindowId);
  if (method == "new_port_forward") {
    const QVariantMap o = QJsonDocument::fromJson(arg.toString().toUtf8()).object().toVariantMap();
    const QString id = o.value("id").toString();
    windowOnTop(engine_, windowId());
    if (tabs_->indexOf(id) >= 0) {
      qInfo().noquote() << "port forward " + id + " exists";
    } else {
      addTab(o, o.value("isRDP").toBool());
    }
  } else if (method == "onDestroy") {
    dropAll();
  } else if (method == "rebuild") {
    engine_.reloadCurrentWindow();
  }
  return {};
}

QWidget* PortForwardTabPage::buildView(QWidget* parent) {
  DesktopTabOptions o;
  o.onWindowCloseButton = [this](std::function<void(std::optional<bool>)> answer) {
    handleWindowCloseButton([answer](bool yes) { answer(yes); });
  };
  o.tail = makeAddButton(engine_);
  o.selectedBorderColor = QColor(0x00, 0x71, 0xFF);
  o.labelGetter = [this](const QString& label) { return tablabelGetter(engine_, label); };
  o.labelLeading = [this](const QString& key) -> QWidget* { return makeConnectionIcon(engine_, key); };
  auto* frame = new QFrame(parent);
  frame->setObjectName("portForwardFrame");
  frame->setStyleSheet("#portForwardFrame { border: 1px solid " + MyTheme::current().color.panelBorder.name() + "; }");
  auto* col = new QVBoxLayout(frame);
  col->setContentsMargins(1, 1, 1, 1);
  col->addWidget(new DesktopTab(engine_, *tabs_, std::move(o), frame));
  return frame;
}

void PortForwardTabPage::handleWindowCloseButton(std::function<void(bool)> done) {
  dropAll();
  done(true);
}

void PortForwardTabPage::dropPage(const QString& key) {
  auto it = pages_.find(key);
  if (it == pages_.end()) return;
  delete it->second.data();
  pages_.erase(it);
}

void PortForwardTabPage::dropAll() {
  tabs_->clear();
  for (auto& [k, p] : pages_) delete p.data();
  pages_.clear();
}

void PortForwardTabPage::onRemoveId(const QString& key) {
  dropPage(key);
  if (tabs_->length() == 0) engine_.host().platformCall("close", {{"windowId", windowId()}});
}

}  // namespace veltrano::ui
