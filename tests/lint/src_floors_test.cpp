// src/'s modules form a ladder: src/CMakeLists.txt lists them in order, and a
// module includes headers only of the modules listed before it. A module
// folder missing from the list, and every include that reaches down the list,
// are named with the file that makes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The module names of every veltrano_subdirs(...) call, in order.
std::vector<std::string> module_order(const fs::path& src) {
  std::ifstream in(src / "CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::regex call(R"(veltrano_subdirs\(([^)]*)\))");
  std::vector<std::string> order;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), call); it != std::sregex_iterator(); ++it) {
    std::istringstream words((*it)[1].str());
    for (std::string w; words >> w;) order.push_back(w);
  }
  return order;
}

// "src/<file>: <include> (<to> is listed after <from>)" for every include
// against the order, and "src/<m>: not in src/CMakeLists.txt" for a module
// folder the order leaves out.
std::vector<std::string> against_order(const fs::path& root) {
  const fs::path src = root / "src";
  std::map<std::string, size_t> place;
  const std::vector<std::string> order = module_order(src);
  for (size_t i = 0; i < order.size(); ++i) place.emplace(order[i], i);
  std::vector<std::string> found;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(src)) {
    if (e.is_directory() && !place.count(e.path().filename().string()))
      found.push_back("src/" + e.path().filename().string() + ": not in src/CMakeLists.txt");
  }
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::sort(found.begin(), found.end());
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const fs::path& file : files) {
    const fs::path rel = fs::relative(file, src);
    const std::string from = rel.begin()->string();
    if (!place.count(from)) continue;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include)) continue;
      const fs::path inc = m[1].str();
      if (fs::exists(file.parent_path() / inc) || !fs::exists(src / inc)) continue;
      const std::string to = inc.begin()->string();
      if (to == from || !place.count(to)) continue;
      if (place.at(to) > place.at(from))
        found.push_back("src/" + rel.string() + ": " + inc.string() + " (" + to + " is listed after " + from + ")");
    }
  }
  return found;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(SrcFloors, NoModuleIncludesAModuleListedAfterIt) {
  const fs::path root = VELTRANO_SOURCE_DIR;
  const std::vector<std::string> order = module_order(root / "src");
  ASSERT_GT(order.size(), 20u) << "the scan read src/CMakeLists.txt's order";
  EXPECT_EQ(order.back(), "core_main");
  EXPECT_EQ(against_order(root), std::vector<std::string>{});
}

TEST(SrcFloors, AnIncludeDownTheListAndAnUnlistedModuleAreNamed) {
  const fs::path root = fs::path(::testing::TempDir()) / ("src_floors_" + std::to_string(::getpid()));
  fs::remove_all(root);
  write(root / "src/CMakeLists.txt", "veltrano_subdirs(base net)\nveltrano_subdirs(top)\n");
  write(root / "src/base/a.hpp", "#include \"net/b.hpp\"\n#include \"base/c.hpp\"\n");
  write(root / "src/base/c.hpp", "");
  write(root / "src/net/b.hpp", "#include \"base/c.hpp\"\n");
  // A folder of base's own that shares a later module's name is no include of it.
  write(root / "src/base/sub/net/b.hpp", "");
  write(root / "src/base/sub/d.cpp", "#include \"net/b.hpp\"\n#include \"kmr_common/log/log.hpp\"\n");
  write(root / "src/top/t.hpp", "#include \"net/b.hpp\"\n");
  write(root / "src/stray/s.cpp", "#include \"top/t.hpp\"\n");
  EXPECT_EQ(against_order(root), (std::vector<std::string>{"src/stray: not in src/CMakeLists.txt",
                                                           "src/base/a.hpp: net/b.hpp (net is listed after base)"}));
  fs::remove_all(root);
}

}  // namespace
