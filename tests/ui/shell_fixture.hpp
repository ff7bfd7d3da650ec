// The UI shell over a recording core and the real window host; platform
// calls ("terminate", "bumpMouse", ...) are recorded as well as run, except
// "terminate", which would end the test's event loop.
#pragma once

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "host/window_host.hpp"
#include "ui/app/app.hpp"
#include "qt_print.hpp"
#include "tests/ui/support/recording_core.hpp"

namespace veltrano::ui::testing {

class TestHost final : public host::WindowHost {
 public:
  QVariant platformCall(const QString& method, const QVariantMap& arg) override {
    platformCalls << method;
    platformArgs << arg;
    if (method == QLatin1String("terminate")) return {};
    return WindowHost::platformCall(method, arg);
  }
  QStringList platformCalls;
  QList<QVariantMap> platformArgs;  // beside platformCalls, one each
};

// The window frames stored through the core, without the home page's other
// UI-local options.
inline std::vector<QVariantList> savedFrames(const RecordingCore& core) {
  std::vector<QVariantList> out;
  for (const auto& a : core.argsOf("set_local_ux_option"))
    if (a.value(0).toString().startsWith(QLatin1String("wm_"))) out.push_back(a);
  return out;
}

struct Shell {
  std::shared_ptr<RecordingCore> core = std::make_shared<RecordingCore>();
  TestHost host;
  App app{host, [this] { return core; }};
  // A session window made by the host, its instance started here.
  UiEngine& openWindow(const QString& argText) {
    host.setStarter([this](int, const QStringList& args) { app.main(args); });
    host.createWindow(argText);
    UiEngine& e = *app.engines().back();
    QSignalSpy started(&e, &UiEngine::started);
    started.wait(2000);
    return e;
  }
  // Runs the start of one instance up to its window.
  UiEngine& start(const QStringList& args) {
    UiEngine& e = app.main(args);
    QSignalSpy started(&e, &UiEngine::started);
    if (started.isEmpty()) started.wait(2000);
    return e;
  }
};

// Collects what the UI logs while it lives (one at a time).
class LogCapture {
 public:
  LogCapture() {
    current() = this;
    old_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      if (current() != nullptr) current()->lines << m;
    });
  }
  ~LogCapture() {
    qInstallMessageHandler(old_);
    current() = nullptr;
  }
  bool has(const QString& part) const {
    for (const auto& l : lines) {
      if (l.contains(part)) return true;
    }
    return false;
  }
  QStringList lines;

 private:
  static LogCapture*& current() {
    static LogCapture* c = nullptr;
    return c;
  }
  QtMessageHandler old_ = nullptr;
};

// Waits until `done` holds, on the event loop (no fixed sleeps).
inline bool waitFor(const std::function<bool()>& done, int ms = 3000) { return QTest::qWaitFor(done, ms); }

}  // namespace veltrano::ui::testing
