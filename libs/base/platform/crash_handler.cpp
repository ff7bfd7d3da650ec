#include "base/platform/crash_handler.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kmr_common/base/private_dirs.hpp"
#include "kmr_common/log/log.hpp"

namespace base::platform {
namespace {

static const kmr_common::log::Logger logger{"base::platform"};

std::atomic<CrashHook> g_hook{nullptr};
std::atomic<int> g_marker_fd{-1};

// A marker larger than this is not a stack of ours.
constexpr size_t kMaxMarker = 1 << 20;
constexpr int kMaxFrames = 128;

void write_text(int fd, const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void write_stack(int fd, int sig, void* const* frames, int count) {
  char line[64] = "Got signal ";
  char num[12];
  int len = 0;
  unsigned v = static_cast<unsigned>(sig);
  do {
    num[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && len < 11);
  size_t pos = std::strlen(line);
  while (len > 0) line[pos++] = num[--len];
  line[pos] = '\0';
  write_text(fd, line);
  write_text(fd, " and exit. stack:\n");
  ::backtrace_symbols_fd(frames, count, fd);
}

void crash_signal_handler(int sig) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  const int fd = g_marker_fd.load();
  if (fd >= 0) write_stack(fd, sig, frames, count);
  write_stack(STDERR_FILENO, sig, frames, count);
  if (CrashHook hook = g_hook.load()) hook();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                &std::free);
  return status == 0 && d ? std::string(d.get()) : name;
}

}  // namespace

void set_crash_hook(CrashHook hook) { g_hook.store(hook); }

std::vector<std::string> symbol_names(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t open = line.find('(');
    if (open == std::string_view::npos) continue;
    const size_t close = line.find_first_of("+)", open);
    if (close == std::string_view::npos || close == open + 1) continue;
    out.push_back(demangle(std::string(line.substr(open + 1, close - open - 1))));
  }
  return out;
}

CrashFindings scan_crash_stack(const std::vector<std::string>& names) {
  CrashFindings f;
  for (const std::string& n : names) {
    const std::string low = lower(n);
    if (n.find("nouveau_pushbuf_kick") != std::string::npos || low.find("nvidia") != std::string::npos ||
        n.find("gdk_window_end_draw_frame") != std::string::npos || n.find("glGetString") != std::string::npos) {
      f.software_render = true;
      break;
    }
  }
  for (const std::string& n : names) {
    const std::string low = lower(n);
    if (low.find("nvidia") != std::string::npos || low.find("amf") != std::string::npos ||
        low.find("mfx") != std::string::npos || n.find("cuProfilerStop") != std::string::npos) {
      f.disable_hwcodec = true;
      break;
    }
  }
  return f;
}

kmr_common::Status install_crash_handler(const std::filesystem::path& marker, const SetOption& set_option) {
  // The marker sits in the settings folder: made private, as the settings files make it.
  if (!marker.parent_path().empty()) KMR_TRY(kmr_common::make_private_dirs(marker.parent_path()));
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kmr_common::make_error("Failed to open crash marker " + marker.string() + ": " + std::strerror(errno));
  // A crash of an earlier run: apply what its stack says, then start empty.
  std::string text(kMaxMarker, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (!text.empty()) {
    const CrashFindings f = scan_crash_stack(symbol_names(text));
    if (f.software_render) {
      if (set_option) set_option("allow-always-software-render", "Y");
      KMR_LOG_INFO(logger, "Always use software rendering will be set.");
    }
    if (f.disable_hwcodec) {
      if (set_option) set_option("enable-dadodur", "N");
      KMR_LOG_INFO(logger, "Perhaps dadodur causing the crash, disable it first");
    }
    KMR_LOG_ERROR(logger, "{}", text);
    if (::ftruncate(fd, 0) != 0) KMR_LOG_WARN(logger, "Failed to clear crash marker: {}", std::strerror(errno));
  }
  // backtrace loads its unwinder on first use, which is not safe in a signal handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  const int old = g_marker_fd.exchange(fd);
  if (old >= 0) ::close(old);
  ::signal(SIGSEGV, crash_signal_handler);
  return {};
}

}  // namespace base::platform
