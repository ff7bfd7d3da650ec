// Writes the daemon's system unit and the session agent's user unit for an
// install root, as --install-service writes them, into <folder>/system and
// <folder>/user, and prints each one's path below <folder>. Run by
// `cmake --install` for the prefix's unit folders.
//   veltrano_unit_files <install root> <folder>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/process.hpp"
#include "root_service/service_jobs.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::cerr << "usage: veltrano_unit_files <install root> <folder>\n";
    return 2;
  }
  marivolte::common::testing::set_install_root(fs::path(argv[1]));
  const fs::path out = argv[2];
  const struct {
    const char* kind;
    std::string name, text;
  } units[] = {{"system", marivolte::root_service::daemon_unit_name(), marivolte::root_service::daemon_unit_text()},
               {"user", marivolte::root_service::agent_unit_name(), marivolte::root_service::agent_unit_text()}};
  for (const auto& u : units) {
    std::error_code ec;
    fs::create_directories(out / u.kind, ec);
    std::ofstream f(out / u.kind / u.name);
    f << u.text;
    f.close();
    if (!f) {
      std::cerr << "veltrano_unit_files: cannot write " << (out / u.kind / u.name).string() << "\n";
      return 1;
    }
    std::cout << u.kind << "/" << u.name << "\n";  // below <folder>
  }
  return 0;
}
