// The route the host installs for the UI's run: Qt log lines land in the
// core's log file under the UI's target, below the filter's level they do
// not, and a repeated text passes the rate gate once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDebug>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kmr_common/log/log.hpp"
#include "kmr_common/log/log_setup.hpp"
#include "ui/app/log_route.hpp"

namespace {

namespace fs = std::filesystem;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(QtLogRoute, UiLinesReachTheCoreLogFileUnderItsFilterAndGate) {
  char t[] = "/tmp/ui_log_route_XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const fs::path dir(t);
  kmr_common::log::LogSetup setup;
  setup.log_dir = dir;
  setup.getenv = [](const char*) { return std::optional<std::string>("info"); };
  std::string text;
  {
    auto log = kmr_common::log::start_file_log(false, "", setup);
    ASSERT_TRUE(log);
    {
      const veltrano::ui::QtLogRoute route;
      qInfo() << "_globalFFI init";
      qDebug() << "below the filter";
      for (int i = 0; i < 3; ++i) qWarning().noquote() << "the same warning";
      qCritical().noquote() << "an error line";
    }
    qInfo() << "after the route";  // the handler it replaced is back
    log->flush();
    std::ifstream in(log->current_file());
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  kmr_common::log::set_level(kmr_common::log::Level::info);
  fs::remove_all(dir);
  EXPECT_EQ(count(text, "INFO [veltrano::ui:0] _globalFFI init\n"), 1u) << text;
  EXPECT_EQ(count(text, "below the filter"), 0u) << text;
  EXPECT_EQ(count(text, "WARN [veltrano::ui:0] the same warning\n"), 1u) << text;
  EXPECT_EQ(count(text, "ERROR [veltrano::ui:0] an error line\n"), 1u) << text;
  EXPECT_EQ(count(text, "after the route"), 0u) << text;
}

}  // namespace
