// A fresh UI instance per test: recording core, manual clock, fake window
// controls, and a window composed as production composes it (its dialog
// manager is the one the window's pages look up).
#pragma once

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

#include "tests/ui/gui_wait.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/wakelock_manager.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/common/state_global.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "tests/ui/support/manual_clock.hpp"
#include "tests/ui/support/recording_core.hpp"
#include "ui/common/multi_window_manager.hpp"

// Readable failures: QString and QStringList print as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }

namespace veltrano::ui::testing {

// The window's wake lock, counted instead of asking logind.
struct WakeLockLog {
  int takes = 0, releases = 0;
  bool held() const { return takes > releases; }
};
class CountingWakeLock final : public WakeLock {
 public:
  explicit CountingWakeLock(std::shared_ptr<WakeLockLog> log) : log_(std::move(log)) {}
  Status take(bool) override {
    ++log_->takes;
    return ok_status();
  }
  void release() override { ++log_->releases; }

 private:
  std::shared_ptr<WakeLockLog> log_;
};

class UiFixture : public ::testing::Test {
 protected:
  UiFixture() {
    engine.clock = &clock;
    putInstance<WindowControls>(engine, kWindowControlsKey, &controls);
    engine.openUrl = [this](const QString& url) {
      opened << url;
      return urlOpens;
    };
    engine.manager().registerActiveWindow(0);
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
    hostWindow.own = window.get();
    engine.composeWindow(window.get());
    dialogs = globalDialogs(engine);
    putInstance(engine, kWakelockManagerKey, std::make_shared<WakelockManager>(engine, [log = wakeLock] {
                  return std::make_unique<CountingWakeLock>(log);
                }));
  }
  // The session window of this instance: its id and kind.
  void becomeSessionWindow(int id, WindowType type, DesktopType desktop) {
    engine.currentWindowId = id;
    engine.currentWindowType = type;
    engine.currentDesktopType = desktop;
  }
  void putTabs(DesktopTabController& tabs) { putInstance(engine, tabControllerKey(tabs.tabType()), &tabs); }
  // The texts of the toasts shown over the window.
  QStringList toasts() const {
    QStringList out;
    for (auto* l : window->findChildren<QLabel*>("toast")) out << l->text();
    return out;
  }
  // The frames flushed to the core, by their stored key.
  QStringList flushedFrames() const {
    QStringList out;
    for (const auto& a : core.argsOf("set_local_ux_option")) out << a.value(0).toString();
    return out;
  }
  ~UiFixture() override {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  static bool waitUntil(const std::function<bool()>& done, int ms = 20000) { return guiUntil(done, ms); }
  // Runs deferred deletes and zero-delay tasks, the core's queued answers among them.
  static void settle() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QPushButton* button(const QString& tag, const QString& name) {
    QWidget* v = dialogs->view(tag);
    return v ? v->findChild<QPushButton*>(name) : nullptr;
  }
  QStringList buttonNames(const QString& tag) {
    QStringList out;
    if (QWidget* v = dialogs->view(tag))
      for (auto* b : v->findChildren<QPushButton*>()) out << b->objectName();
    return out;
  }

  std::shared_ptr<RecordingCore> corePtr = std::make_shared<RecordingCore>();
  RecordingCore& core = *corePtr;
  ManualClock clock;
  FakeHost hostWindow;
  FakeWindowControls controls;
  UiEngine engine{corePtr, hostWindow};
  StateGlobal& state = engine.stateGlobal();
  QStringList opened;
  bool urlOpens = true;  // what the browser answers
  std::shared_ptr<WakeLockLog> wakeLock = std::make_shared<WakeLockLog>();
  std::unique_ptr<QWidget> window;
  OverlayDialogManager* dialogs = nullptr;  // the composed window's
};

}  // namespace veltrano::ui::testing
