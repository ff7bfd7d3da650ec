// This test binary run again, in a process of its own whose UI is on an X
// screen (the outer run's QApplication is offscreen).
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <filesystem>
#include <string>

namespace veltrano::ui::testing {

struct InnerRun {
  bool ended = false;  // false: it ran past its time and was killed
  int exitCode = -1;
  std::string out;  // its standard output and error
};

// The cases `filter` selects, on `display` with the xcb platform.
inline InnerRun runSelfOnXScreen(const std::string& display, const QString& filter, int timeoutMs) {
  QProcess self;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(display));
  env.insert("VELTRANO_UI_TEST_PLATFORM", "xcb");
  self.setProcessEnvironment(env);
  self.setProcessChannelMode(QProcess::MergedChannels);
  self.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
             {"--gtest_filter=" + filter});
  InnerRun run;
  run.ended = self.waitForStarted() && self.waitForFinished(timeoutMs);
  if (!run.ended) {
    self.kill();
    self.waitForFinished(10000);
  }
  run.exitCode = self.exitCode();
  run.out = self.readAll().toStdString();
  return run;
}

}  // namespace veltrano::ui::testing
