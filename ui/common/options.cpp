#include "ui/common/options.hpp"

#include <QDebug>
#include <QDesktopServices>
#include <QEvent>
#include <QUrl>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QStringList>
#include <QVBoxLayout>

#include "ui/common/msgbox.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {

bool isCommandModifier(Qt::KeyboardModifiers modifiers) { return modifiers.testFlag(Qt::MetaModifier); }

QString translate(UiEngine& engine, const QString& text) {
  if (text.startsWith("Failed to") && text.contains(": ")) {
    QStringList pieces = text.split(": ");
    for (auto& p : pieces) p = translate(engine, p);
    return pieces.join(": ");
  }
  return engine.core().translate(text, QLocale().bcp47Name());
}

bool isMainWindowKind(UiEngine& engine) {
  return engine.currentDesktopType.value_or(DesktopType::main) == DesktopType::main;
}

bool launchUrl(UiEngine& engine, const QString& url) {
  if (engine.openUrl) return engine.openUrl(url);
  return QDesktopServices::openUrl(QUrl(url));
}

bool isCustomClient(UiEngine& engine) {
  if (!engine.customClient) engine.customClient = engine.core().is_custom_client();
  return *engine.customClient;
}

static QString customOr(UiEngine& engine, const char* custom) { return isCustomClient(engine) ? QString(custom) : QString(); }
QString defaultOptionYes(UiEngine& e) { return customOr(e, "Y"); }
QString defaultOptionNo(UiEngine& e) { return customOr(e, "N"); }
QString defaultOptionLang(UiEngine& e) { return customOr(e, "default"); }
QString defaultOptionTheme(UiEngine& e) { return customOr(e, "system"); }
QString defaultOptionWhitelist(UiEngine& e) { return customOr(e, ","); }
QString defaultOptionAccessMode(UiEngine& e) { return customOr(e, "custom"); }
QString defaultOptionApproveMode(UiEngine& e) { return customOr(e, "password-click"); }

static bool isYesOnlyKey(const QString& key) {
  return key.startsWith("allow-") || key == "stop-service" || key == "direct-server" || key == "force-always-relay";
}

bool option2bool(const QString& key, const QString& value) {
  if (key.startsWith("enable-")) return value != "N";
  if (isYesOnlyKey(key)) return value == "Y";
  return value != "N";
}

QString bool2option(UiEngine& engine, const QString& key, bool value) {
  if (key.startsWith("enable-") && key != "enable-udp-punch" && key != "enable-ipv6-punch" && key != "enable-webrtc")
    return value ? defaultOptionYes(engine) : QString("N");
  if (isYesOnlyKey(key)) return value ? QString("Y") : defaultOptionNo(engine);
  return value ? QString("Y") : QString("N");
}

bool mainGetBoolOption(UiEngine& e, const QString& key) { return option2bool(key, e.core().main_get_option_sync(key)); }
bool mainGetBoolOptionSync(UiEngine& e, const QString& key) { return option2bool(key, e.core().main_get_option_sync(key)); }
void mainSetBoolOption(UiEngine& e, const QString& key, bool value) { e.core().main_set_option(key, bool2option(e, key, value)); }
void mainSetBoolOption(UiEngine& e, const QString& key, bool value, std::function<void(const QString&)> done) {
  e.core().main_set_option_checked(key, bool2option(e, key, value), [done = std::move(done)](const Checked<void>& r) {
    if (done) done(r.error);
  });
}
bool mainGetLocalBoolOptionSync(UiEngine& e, const QString& key) {
  return option2bool(key, e.core().main_get_local_option(key));
}
void mainSetLocalBoolOption(UiEngine& e, const QString& key, bool value) {
  e.core().main_set_local_option(key, bool2option(e, key, value));
}
bool isOptionFixed(UiEngine& e, const QString& key) { return e.core().main_is_option_fixed(key); }
QString mainGetLocalOption(UiEngine& e, const QString& key) { return e.core().main_get_local_option(key); }
void mainSetLocalOption(UiEngine& e, const QString& key, const QString& value, std::function<void()> done) {
  e.core().main_set_local_option(key, value, std::move(done));
}
void setLocalUxOption(UiEngine& e, const QString& key, const QString& value) { e.core().set_local_ux_option(key, value); }
bool isBuildinOptionOn(UiEngine& e, const QString& key) { return e.core().main_get_buildin_option(key) == QLatin1String("Y"); }
QString peerOption(UiEngine& e, const QString& peerId, const QString& key) {
  return e.core().main_get_peer_option_sync(peerId, key);
}
void usingPublicServer(UiEngine& e, std::function<void(const Checked<bool>&)> done) {
  e.core().main_is_using_public_server_checked(std::move(done));
}
void apiServer(UiEngine& e, std::function<void(const QString&)> done) {
  e.core().main_get_api_server([done = std::move(done)](const QString& v) { done(v); });
}
QString localKbLayoutType(UiEngine& e) { return e.core().get_local_kb_layout_type(); }
void setLocalKbLayoutType(UiEngine& e, const QString& type, std::function<void()> done) {
  e.core().set_local_kb_layout_type(type, std::move(done));
}
bool isIncomingOnly(UiEngine& e) { return e.core().is_incoming_only(); }
int doubleClickTimeMs(UiEngine& e) { return e.core().get_double_click_time(); }

bool isUnlockPinDisabled(UiEngine& e) { return e.core().main_get_buildin_option("disable-unlock-pin") == "Y"; }
bool isChangeIdDisabled(UiEngine& e) { return e.core().main_get_buildin_option("disable-change-id") == "Y"; }
bool isChangePermanentPasswordDisabled(UiEngine& e) {
  return e.core().main_get_buildin_option("disable-change-permanent-password") == "Y";
}
static bool listNotEmpty(const QString& v) { return !v.isEmpty() && v != ","; }
bool whitelistNotEmpty(UiEngine& e) { return listNotEmpty(e.core().main_get_option_sync("whitelist")); }
bool idWhitelistNotEmpty(UiEngine& e) { return listNotEmpty(e.core().main_get_option_sync("id-whitelist")); }

bool isInputSourceUx(UiEngine& e) { return e.stateGlobal().getInputSource() == QLatin1String("Input source 2"); }

qint64 versionCmp(UiEngine& e, const QString& a, const QString& b) {
  CoreBridge& core = e.core();
  return core.version_to_number(a) - core.version_to_number(b);
}

void showCoreError(UiEngine& e, const QString& error) {
  qWarning().noquote() << "[Settings]" << error;
  if (OverlayDialogManager* d = globalDialogs(e)) msgBox(e, QString(), "custom-nocancel", "Error", error.left(1024), "", *d);
}

void callMainCheckSuperUserPermission(UiEngine& e, std::function<void(bool)> done) {
  QPointer<UiEngine> ep(&e);
  e.core().main_check_super_user_permission_checked([ep, done = std::move(done)](const Checked<bool>& r) {
    if (!ep) return;
    // The system's prompt took the focus: the main window comes back in front.
    windowOnTop(*ep);
    // No prompt could show (no pkexec): the window says why instead of nothing.
    if (!r.ok()) showCoreError(*ep, r.error);
    if (done) done(r.ok() && r.value);
  });
}

void start_service(UiEngine& e, bool start) {
  if (!e.core().main_is_installed()) {
    mainSetBoolOption(e, "stop-service", !start);
    return;
  }
  QPointer<UiEngine> ep(&e);
  callMainCheckSuperUserPermission(e, [ep, start](bool granted) {
    if (ep && granted) mainSetBoolOption(*ep, "stop-service", !start);
  });
}

bool canBeBlocked(UiEngine& e) {
  const QString byPermissions = e.core().main_get_common_sync("is-remote-modify-enabled-by-control-permissions");
  if (byPermissions == "true") return false;
  if (byPermissions == "false") return true;
  const QString mode = e.core().main_get_option_sync("access-mode");
  const QString allow = e.core().main_get_option_sync("allow-remote-config-modification");
  if (mode == "view") return true;
  if (mode == "full") return false;
  return !option2bool("allow-remote-config-modification", allow);
}

// Remote mouse input within this window before the check counts as the peer's.
static constexpr qint64 kRemoteMouseWindowMs = 120;

RemoteBlock::~RemoteBlock() {
  if (pending_ != 0) engine_.clock->cancel(pending_);
}

void RemoteBlock::setBlocked(bool v) {
  if (v == blocked_) return;
  blocked_ = v;
  emit blockedChanged(v);
}

void RemoteBlock::shouldBeBlocked() {
  if (use_ && !use_(engine_)) {
    setBlocked(false);
    return;
  }
  const qint64 noted = engine_.clock->nowMs();
  engine_.core().main_check_mouse_time();
  if (pending_ != 0) engine_.clock->cancel(pending_);
  pending_ = engine_.clock->after(static_cast<int>(kRemoteMouseWindowMs), [this, noted] {
    pending_ = 0;
    QPointer<RemoteBlock> self(this);
    engine_.core().main_get_mouse_time([self, noted](double last) {
      if (self) self->setBlocked(noted - static_cast<qint64>(last) < kRemoteMouseWindowMs);
    });
  });
}

namespace {

class BlockMask final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0, 0, 0, 128)); }
};

class RemoteBlockFrame final : public QWidget {
 public:
  RemoteBlockFrame(UiEngine& engine, QWidget* child, bool mask, RemoteBlock::Use use, QWidget* parent)
      : QWidget(parent), block_(new RemoteBlock(engine, std::move(use), this)), child_(child) {
    setObjectName("remoteBlock");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    if (mask) {
      mask_ = new BlockMask(this);
      mask_->setObjectName("remoteBlockMask");
      mask_->hide();
    }
    connect(block_, &RemoteBlock::blockedChanged, this, [this](bool b) {
      child_->setEnabled(!b);  // no pointer input, no keyboard focus
      if (mask_) {
        mask_->setGeometry(rect());
        mask_->setVisible(b);
        mask_->raise();
      }
    });
  }

 protected:
  void enterEvent(QEnterEvent*) override { block_->shouldBeBlocked(); }
  void leaveEvent(QEvent*) override { block_->pointerLeft(); }
  void resizeEvent(QResizeEvent*) override {
    if (mask_) mask_->setGeometry(rect());
  }

 private:
  RemoteBlock* block_;
  QWidget* child_;
  QWidget* mask_ = nullptr;
};

}  // namespace

QWidget* newBlockMask(QWidget* parent) {
  auto* m = new BlockMask(parent);
  m->setObjectName("remoteBlockMask");
  m->hide();
  return m;
}

QWidget* buildRemoteBlock(UiEngine& engine, QWidget* child, bool mask, RemoteBlock::Use use, QWidget* parent) {
  return new RemoteBlockFrame(engine, child, mask, std::move(use), parent);
}

}  // namespace veltrano::ui
