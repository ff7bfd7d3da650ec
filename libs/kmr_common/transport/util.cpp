#include "kmr_common/transport/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

namespace kmr_common {

namespace {

// Decimal digits only (a sign or blanks make the part "not a number").
int64_t number_or_zero(std::string_view s) {
  if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int64_t get_time() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms > 0 ? ms : 0;
}

int64_t get_version_number(std::string_view version) {
  auto dash = version.find('-');
  std::string_view release = version.substr(0, dash);
  // Wrapping arithmetic: absurdly long texts give a number, never undefined behaviour.
  uint64_t n = 0;
  uint64_t last = 0;
  size_t start = 0;
  while (true) {
    size_t dot = release.find('.', start);
    auto part = static_cast<uint64_t>(number_or_zero(release.substr(start, dot - start)));
    n = n * 1000 + part;
    last = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  n += 9 * last;
  if (dash != std::string_view::npos) {
    std::string_view build = version.substr(dash + 1);
    build = build.substr(0, build.find('-'));
    n += static_cast<uint64_t>(number_or_zero(build));
  }
  return static_cast<int64_t>(n);
}

bool is_valid_id(std::string_view id) {
  if (id.size() < 6 || id.size() > 16 || !ascii_letter(id.front())) return false;
  for (char c : id.substr(1))
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '-') return false;
  return true;
}

uint32_t rand_u15() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint32_t t = ns > 0 ? static_cast<uint32_t>(ns) : 0;
  t ^= t << 13;
  return (t ^ (t >> 7)) & 0x7FFF;
}

std::chrono::system_clock::time_point get_exe_time() {
  struct statx st{};
  if (statx(AT_FDCWD, "/proc/self/exe", 0, STATX_MTIME | STATX_BTIME, &st) != 0) return {};
  auto to_tp = [](const struct statx_timestamp& ts) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  };
  std::chrono::system_clock::time_point best{};
  if (st.stx_mask & STATX_MTIME) best = std::max(best, to_tp(st.stx_mtime));
  if (st.stx_mask & STATX_BTIME) best = std::max(best, to_tp(st.stx_btime));
  return best;
}

}  // namespace kmr_common
