// Waits in UI tests keep the GUI loop turning, since the core's answers and
// the widgets' queued work arrive there, and run deferred deletes as a real
// loop would. The time is a hang guard only.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <functional>

namespace veltrano::ui::testing {

inline bool guiUntil(const std::function<bool()>& done, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return done();
}

}  // namespace veltrano::ui::testing
