// The UI tests' entry: one QApplication on the offscreen platform (or the
// one VELTRANO_UI_TEST_PLATFORM names) for the whole run (each test makes its own windows and engines).
// An error the UI logs (a lookup that found nothing, a dialog that could not
// show) fails the running test; a test that provokes one captures the log.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "tests/support/qt_runtime_dir.hpp"

namespace {

QtMessageHandler qtDefault = nullptr;

void failOnErrors(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (qtDefault != nullptr) qtDefault(type, context, message);
  else std::fprintf(stderr, "%s\n", qPrintable(message));
  if (type == QtCriticalMsg && ::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE() << "the UI logged an error: " << message.toStdString();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A test that checks a real X server runs this binary again on "xcb".
  const char* platform = std::getenv("VELTRANO_UI_TEST_PLATFORM");
  ::setenv("QT_QPA_PLATFORM", platform != nullptr ? platform : "offscreen", 1);
  ::marivolte::testing::qt_runtime_dir();
  qtDefault = qInstallMessageHandler(failOnErrors);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
