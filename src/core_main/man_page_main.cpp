// Writes the manual page of the host executable, made from its flag table,
// to stdout. Run by the build.
#include <cstdio>

#include "core_main/flags.hpp"
#include "kmr_common/base/build_info.hpp"

int main() {
  // The page's date is the build's day: the commit's.
  const std::string page =
      marivolte::core_main::man_page("veltrano", kmr_common::kBuildVersion, kmr_common::kBuildDate.substr(0, 10));
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}
