// A fresh UI instance per test: recording core, manual clock, fake window
// controls, and a window widget that hosts the dialogs.
#pragma once

#include <QApplication>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

#include "ui/common/dialog_manager.hpp"
#include "ui/testing/manual_clock.hpp"
#include "ui/testing/recording_core.hpp"
#include "ui/testing/state_global_stub.hpp"

// Readable failures: QString and QStringList print as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }

namespace veltrano::ui::testing {

class UiFixture : public ::testing::Test {
 protected:
  UiFixture() {
    engine.core = &core;
    engine.clock = &clock;
    engine.hostWindow = &host;
    engine.windows = &windows;
    engine.frames = &frames;
    engine.state = &state;
    engine.openUrl = [this](const QString& url) { opened << url; };
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
    dialogs = std::make_unique<OverlayDialogManager>(engine);
    dialogs->setOverlayHost(window.get());
    engine.globalDialogs = dialogs.get();
  }
  ~UiFixture() override {
    dialogs.reset();
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Runs deferred deletes and zero-delay tasks.
  static void settle() {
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

  RecordingCore core;
  ManualClock clock;
  FakeHostWindow host;
  FakeWindows windows;
  FakeFrames frames;
  StateGlobal state;
  UiEngine engine;
  QStringList opened;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<OverlayDialogManager> dialogs;
};

}  // namespace veltrano::ui::testing
