// docs/ARCHITECTURE.md is kept true to the tree: every path its tables name
// exists, its table of src/'s modules holds every module in
// src/CMakeLists.txt's order, the socket folders it states are the ones
// ipc_dir makes, and a logger outside the vuzadozedid::<module> rule has its
// target named among the map's exceptions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The text of the "## <title>" section (up to the next "## ").
std::string section(const std::string& map, const std::string& title) {
  const size_t at = map.find("\n## " + title);
  if (at == std::string::npos) return "";
  const size_t end = map.find("\n## ", at + 1);
  return map.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<std::string> quoted(const std::string& text) {
  std::vector<std::string> out;
  const std::regex tick("`([^`]+)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), tick); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

std::vector<std::string> table_rows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("|", 0) == 0 && line.rfind("|---", 0) != 0) rows.push_back(line);
  }
  return rows;
}

// Every path a table names that the tree lacks ("ui/models/*_controller.*"
// needs one file that matches).
std::vector<std::string> missing_paths(const fs::path& root, const std::string& map) {
  std::vector<std::string> missing;
  for (const std::string& row : table_rows(map)) {
    for (std::string p : quoted(row)) {
      static const std::regex tree_path(R"(^(src|libs|ui|host|service|kcp-sys|tests|tools|proto|bench)(/[^ ]*)?$)");
      if (!std::regex_match(p, tree_path)) continue;
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      bool found = false;
      if (p.find('*') == std::string::npos) {
        found = fs::exists(root / p);
      } else {
        const fs::path dir = root / fs::path(p).parent_path();
        std::string pattern = fs::path(p).filename().string(), re;
        for (char c : pattern) re += c == '*' ? std::string("[^/]*") : c == '.' ? std::string("\\.") : std::string(1, c);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
          if (std::regex_match(e.path().filename().string(), std::regex(re))) found = true;
      }
      if (!found && std::find(missing.begin(), missing.end(), p) == missing.end()) missing.push_back(p);
    }
  }
  return missing;
}

std::vector<std::string> cmake_order(const fs::path& root) {
  const std::string all = read(root / "src/CMakeLists.txt");
  const std::regex call(R"(veltrano_subdirs\(([^)]*)\))");
  std::vector<std::string> order;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), call); it != std::sregex_iterator(); ++it) {
    std::istringstream words((*it)[1].str());
    for (std::string w; words >> w;) order.push_back("src/" + w);
  }
  return order;
}

// The first column of the modules table, top to bottom.
std::vector<std::string> mapped_modules(const std::string& map) {
  std::vector<std::string> out;
  for (const std::string& row : table_rows(section(map, "The modules of `src/`"))) {
    const std::vector<std::string> q = quoted(row.substr(0, row.find('|', 1)));
    if (q.size() == 1 && q[0].rfind("src/", 0) == 0 && q[0].find('/', 4) == std::string::npos) out.push_back(q[0]);
  }
  return out;
}

// The socket folders the sockets section names: "/x/ipc_service" names "/x".
std::set<std::string> mapped_socket_folders(const std::string& map) {
  std::set<std::string> out;
  for (std::string p : quoted(section(map, "Processes and their sockets"))) {
    if (p.empty() || p[0] != '/') continue;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const fs::path path(p);
    out.insert(path.filename().string().rfind("ipc", 0) == 0 ? path.parent_path().string() : p);
  }
  return out;
}

// The socket folders the code makes, with "<uid>" for the user's id: root's
// daemon's, a user's in the runtime folder, and a user's without one.
std::set<std::string> code_socket_folders(const fs::path& root) {
  namespace cfg = kmr_common::config;
  const std::string app = cfg::APP_NAME().get();
  // The runtime base is a constant of paths.cpp; its folders need root's
  // ownership, so the test reads the constant rather than making one.
  const std::string paths = read(root / "libs/kmr_common/config/paths.cpp");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(paths, m, std::regex(R"re(struct RuntimeBase \{[^}]*std::string path = "([^"]+)")re")))
      << "paths.cpp keeps the runtime base in RuntimeBase";
  const std::string base = m.size() > 1 ? m[1].str() : "?";
  cfg::testing::set_runtime_base(fs::path(::testing::TempDir()) / ("no_runtime_" + std::to_string(::getpid())));
  std::string fallback = cfg::ipc_dir(4242, "");
  cfg::testing::set_runtime_base(base);
  fallback.replace(fallback.find("4242"), 4, "<uid>");
  EXPECT_EQ(cfg::ipc_dir(1000, "_uinput_1"), cfg::ipc_dir(0, "_service")) << "the daemon's channels share a folder";
  std::set<std::string> folders{cfg::ipc_dir(0, "_service"), base + "/<uid>/" + app, fallback};
  // Root's own processes have a folder of their own beside the daemon's.
  EXPECT_EQ(fs::path(cfg::ipc_dir(0, "")).parent_path(), fs::path(cfg::ipc_dir(0, "_service")).parent_path());
  folders.insert(cfg::ipc_dir(0, ""));
  return folders;
}

// "<file>:<line> <target>" of each src/ logger outside the rule whose target
// the log-targets section does not name.
std::vector<std::string> unstated_log_targets(const fs::path& root, const std::string& map) {
  const std::vector<std::string> named = quoted(section(map, "Log targets"));
  const std::regex logger(R"re(Logger\s+\w*\s*[{(]\s*"([^"]*)")re");
  std::vector<std::string> out;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root / "src"))
    if (e.is_regular_file() && (e.path().extension() == ".cpp" || e.path().extension() == ".hpp")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    const fs::path rel = fs::relative(f, root / "src");
    const std::string own = "vuzadozedid::" + rel.begin()->string();
    std::ifstream in(f);
    int n = 0;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      ++n;
      if (!std::regex_search(line, m, logger)) continue;
      const std::string t = m[1];
      if (t == own || t.rfind(own + "::", 0) == 0) continue;
      if (std::find(named.begin(), named.end(), t) == named.end())
        out.push_back("src/" + rel.string() + ":" + std::to_string(n) + " " + t);
    }
  }
  return out;
}

TEST(ArchitectureMap, TheMapNamesTheTreeAsItIs) {
  const fs::path root = VELTRANO_SOURCE_DIR;
  const std::string map = read(root / "docs/ARCHITECTURE.md");
  ASSERT_FALSE(map.empty());
  EXPECT_EQ(missing_paths(root, map), std::vector<std::string>{});
  EXPECT_EQ(mapped_modules(map), cmake_order(root)) << "the modules table lists src/CMakeLists.txt's order";
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(root / "src"))
    if (e.is_directory()) folders.push_back("src/" + e.path().filename().string());
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> mapped = mapped_modules(map);
  std::sort(mapped.begin(), mapped.end());
  EXPECT_EQ(mapped, folders) << "every module folder of src/ is in the map";
  EXPECT_EQ(mapped_socket_folders(map), code_socket_folders(root));
  EXPECT_EQ(unstated_log_targets(root, map), std::vector<std::string>{});
}

TEST(ArchitectureMap, AWrongMapIsNamed) {
  const fs::path root = fs::path(::testing::TempDir()) / ("architecture_map_" + std::to_string(::getpid()));
  fs::remove_all(root);
  write(root / "src/CMakeLists.txt", "veltrano_subdirs(one two)\n");
  write(root / "src/one/a.cpp", "static const Logger logger{\"vuzadozedid::one::a\"};\n");
  write(root / "src/two/b.cpp", "static const Logger logger{\"two::b\"};\nstatic const Logger x{\"vuzadozedid::one\"};\n");
  write(root / "ui/models/job_controller.hpp", "");
  const std::string map =
      "# Map\n\n## The modules of `src/`\n\n| Folder | What |\n|---|---|\n| `src/two` | x |\n| `src/one` | y |\n"
      "| `src/gone` | z |\n\n| Folder | Holds |\n|---|---|\n| `ui/models/*_controller.*` | c |\n"
      "| `ui/models/*_view.*` | v |\n\n## Processes and their sockets\n\nIn `/tmp/App-<uid>/`, or "
      "`/tmp/App-service/`.\n\n| Process | Listens on |\n|---|---|\n| `daemon` | `/tmp/App-service/ipc_service` |\n\n"
      "## Log targets\n\nThe exceptions: `vuzadozedid::one`.\n";
  EXPECT_EQ(missing_paths(root, map), (std::vector<std::string>{"src/gone", "ui/models/*_view.*"}));
  EXPECT_EQ(mapped_modules(map), (std::vector<std::string>{"src/two", "src/one", "src/gone"}));
  EXPECT_EQ(cmake_order(root), (std::vector<std::string>{"src/one", "src/two"}));
  EXPECT_EQ(mapped_socket_folders(map), (std::set<std::string>{"/tmp/App-<uid>", "/tmp/App-service"}));
  EXPECT_EQ(unstated_log_targets(root, map), std::vector<std::string>{"src/two/b.cpp:1 two::b"});
  fs::remove_all(root);
}

}  // namespace
