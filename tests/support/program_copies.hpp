// Copies of the build's programs in a folder every local user can enter, for
// tests that run a program as another uid (or as root when it starts children
// as another uid): a checkout in a folder only its owner may enter (a 0700
// home, a mktemp -d folder) is out of that uid's reach, so such a program
// runs from here, never from the checkout. The folder holds the programs, the
// build's shared libraries they load and the modules the program opens, side
// by side: the programs find the libraries through $ORIGIN in their build
// RUNPATH, and the module loader looks beside libmarivolte. Hard links where
// the file system allows (no time, no space), else copies. The folder goes
// with the object. No gtest here: benchmarks start processes too.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace marivolte::testing {

class ProgramCopies {
 public:
  // {name in the folder, program of the build}.
  using Programs = std::vector<std::pair<std::string, std::string>>;
  // A new folder of this path for the copies (an install layout's bin/).
  struct Into {
    std::filesystem::path folder;
  };
  // error() says why when the folder could not be made.
  explicit ProgramCopies(const Programs& programs) : ProgramCopies(programs, Into{}) {}
  ProgramCopies(const Programs& programs, const Into& into) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!into.folder.empty()) {
      if (!fs::create_directory(into.folder, ec)) {
        error_ = "cannot make " + into.folder.string() + " for the programs' copies";
        return;
      }
      dir_ = into.folder;
    } else {
      // /var/tmp lies on the root file system as a checkout usually does (hard
      // links); a private /tmp of a test is a tmpfs of its own.
      std::string tmpl = (fs::is_directory("/var/tmp", ec) ? "/var/tmp" : "/tmp") + std::string("/veltrano-programs-XXXXXX");
      if (::mkdtemp(tmpl.data()) == nullptr) {
        error_ = "cannot make a folder for the programs' copies in " + fs::path(tmpl).parent_path().string();
        return;
      }
      dir_ = tmpl;
    }
    if (::chmod(dir_.c_str(), 0755) != 0) {
      error_ = "cannot open " + dir_.string() + " to other users";
      return;
    }
    std::set<fs::path> files;
    for (const auto& [name, program] : programs) {
      const fs::path from = fs::canonical(program, ec);
      if (ec) {
        error_ = "no program " + program;
        return;
      }
      const fs::path build = build_root(from);
      if (build.empty()) {
        error_ = program + " lies in no build folder (no CMakeCache.txt above it)";
        return;
      }
      if (!place(from, dir_ / name)) return;
      for (const auto& lib : own_libraries(from, build)) files.insert(lib);
      for (const auto& m : fs::directory_iterator(build / "modules", ec)) {
        if (m.path().extension() != ".so") continue;
        files.insert(m.path());
        for (const auto& lib : own_libraries(m.path(), build)) files.insert(lib);
      }
    }
    for (const auto& f : files) {
      if (!place(f, dir_ / f.filename())) return;
    }
  }
  ~ProgramCopies() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ProgramCopies(const ProgramCopies&) = delete;
  ProgramCopies& operator=(const ProgramCopies&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  // The folder above `p` that holds CMakeCache.txt, or nothing.
  static std::filesystem::path build_root(const std::filesystem::path& p) {
    std::error_code ec;
    for (auto d = p.parent_path(); !d.empty() && d != d.root_path(); d = d.parent_path()) {
      if (std::filesystem::exists(d / "CMakeCache.txt", ec)) return d;
    }
    return {};
  }
  // The shared libraries `file` loads from the build folder, as the loader resolves them.
  static std::vector<std::filesystem::path> own_libraries(const std::filesystem::path& file,
                                                          const std::filesystem::path& build) {
    std::vector<std::filesystem::path> out;
    const std::string cmd = "ldd '" + file.string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      const std::string l(line);
      const size_t arrow = l.find("=> ");
      if (arrow == std::string::npos) continue;
      const std::string lib = l.substr(arrow + 3, l.find(" (", arrow) - arrow - 3);
      // One library can be reached by two spellings ($ORIGIN/../x and x): one copy.
      if (lib.starts_with(build.string() + "/")) out.emplace_back(std::filesystem::weakly_canonical(lib));
    }
    ::pclose(p);
    return out;
  }
  bool place(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, ec);
    if (!ec) fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec, ec);
    if (ec) error_ = "cannot place " + from.string() + " in " + to.parent_path().string() + ": " + ec.message();
    return !ec;
  }

  std::filesystem::path dir_;
  std::string error_;
};

// `exe` as a program another uid can run: `exe` itself unless it lies in a
// build folder, else its copy in a folder of copies kept for the rest of this
// process (a test case runs in a process of its own) and removed at its exit.
// Throws when the copies cannot be made, so the test fails at once, saying why.
inline std::string runnable_by_others(const std::string& exe) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ProgramCopies>> made;
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(exe, ec);
  bool in_build = false;
  for (auto d = canonical.parent_path(); !ec && !d.empty() && d != d.root_path(); d = d.parent_path()) {
    if (std::filesystem::exists(d / "CMakeCache.txt", ec)) in_build = true;
  }
  if (!in_build) return exe;
  std::lock_guard lock(mu);
  auto& copies = made[exe];
  const std::string name = canonical.filename().string();
  if (!copies) copies = std::make_unique<ProgramCopies>(ProgramCopies::Programs{{name, exe}});
  if (!copies->ok()) throw std::runtime_error("cannot run " + exe + " as another user: " + copies->error());
  return copies->path(name);
}

}  // namespace marivolte::testing
