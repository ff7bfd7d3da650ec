// libs/ is one floor below src/: no file there includes a header of src/,
// ui/, service/ or host/, and its modules include each other one way only (a
// module is a folder of libs/, or of libs/kmr_common). An include that closes
// a circle or reaches up is named with the file that makes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Scan {
  // module -> module it includes -> one file that does
  std::map<std::string, std::map<std::string, std::string>> edges;
  std::vector<std::string> above;  // "file: include"
};

// "kmr_common/transport/webrtc/x.hpp" -> "kmr_common/transport"; "variz/record/x.hpp" -> "variz".
std::string module_of(const fs::path& rel) {
  auto it = rel.begin();
  std::string m = it->string();
  if (m == "kmr_common" && ++it != rel.end() && std::next(it) != rel.end()) m += "/" + it->string();
  return m;
}

Scan scan(const fs::path& root) {
  Scan s;
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  const fs::path libs = root / "libs";
  for (const auto& e : fs::recursive_directory_iterator(libs)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
    const fs::path rel = fs::relative(e.path(), libs);
    std::ifstream in(e.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include)) continue;
      const std::string inc = m[1];
      if (fs::exists(libs / inc)) {
        const std::string from = module_of(rel), to = module_of(inc);
        if (from != to) s.edges[from].emplace(to, rel.string());
      } else if (!fs::exists(e.path().parent_path() / inc)) {
        for (const char* floor : {"src", "ui", "service", "host"}) {
          if (fs::exists(root / floor / inc)) s.above.push_back(rel.string() + ": " + inc);
        }
      }
    }
  }
  return s;
}

// One circle as "a -> b (file) -> a (file)", or empty.
std::string find_circle(const Scan& s) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::string found;
  std::function<bool(const std::string&)> visit = [&](const std::string& m) {
    state[m] = 1;
    path.push_back(m);
    if (auto it = s.edges.find(m); it != s.edges.end()) {
      for (const auto& [to, file] : it->second) {
        if (state[to] == 1) {
          for (auto p = std::find(path.begin(), path.end(), to); p != path.end(); ++p) found += *p + " -> ";
          found += to + " (last arrow from " + file + ")";
          return true;
        }
        if (state[to] == 0 && visit(to)) return true;
      }
    }
    path.pop_back();
    state[m] = 2;
    return false;
  };
  for (const auto& [m, _] : s.edges) {
    if (state[m] == 0 && visit(m)) return found;
  }
  return found;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(LibsFloors, TheTreeHasNoCircleAndNoIncludeFromAbove) {
  const Scan s = scan(VELTRANO_SOURCE_DIR);
  EXPECT_TRUE(s.edges.count("dadodur")) << "the scan found the libs/ modules";
  EXPECT_EQ(find_circle(s), "");
  EXPECT_EQ(s.above, std::vector<std::string>{});
}

TEST(LibsFloors, ACircleAndAnIncludeFromAboveAreNamed) {
  const fs::path root = fs::path(::testing::TempDir()) / ("libs_floors_" + std::to_string(::getpid()));
  fs::remove_all(root);
  write(root / "libs/kmr_common/config/config.hpp", "#include \"kmr_common/transport/webrtc/ice.hpp\"\n");
  write(root / "libs/kmr_common/transport/webrtc/ice.hpp", "#include \"kmr_common/config/config.hpp\"\n");
  write(root / "libs/variz/record/muxer.cpp", "#include \"variz/record/muxer.hpp\"\n#include \"ipc/client.hpp\"\n");
  write(root / "libs/variz/record/muxer.hpp", "");
  write(root / "src/ipc/client.hpp", "");
  const Scan s = scan(root);
  EXPECT_EQ(find_circle(s),
            "kmr_common/config -> kmr_common/transport -> kmr_common/config (last arrow from "
            "kmr_common/transport/webrtc/ice.hpp)");
  EXPECT_EQ(s.above, std::vector<std::string>{"variz/record/muxer.cpp: ipc/client.hpp"});
  fs::remove_all(root);
}

}  // namespace
