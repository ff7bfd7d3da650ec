// The UI tests' entry: one QApplication on the offscreen platform (or the
// one VELTRANO_UI_TEST_PLATFORM names) for the whole run (each test makes its own windows and engines).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  // A test that checks a real X server runs this binary again on "xcb".
  const char* platform = std::getenv("VELTRANO_UI_TEST_PLATFORM");
  ::setenv("QT_QPA_PLATFORM", platform != nullptr ? platform : "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
