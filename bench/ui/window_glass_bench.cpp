// Glass to glass through the window: the whole screen (or a square at its
// middle) of a peer `veltrano --server` (uid 65534, a 1920x1080 Xvfb of its
// own) changes colour, until the session window of the real `veltrano`
// program, connected to it on another Xvfb with openbox, shows the colour,
// read back from that X server (a few pixels at the window's centre, polled
// every 0.5 ms). Beside it, in the same run and on the same two screens,
// x11vnc on the peer's screen shown by TigerVNC's viewer, full screen, with
// stock settings and then tuned for latency (-wait 1 -defer 1 -nonap). Bytes are what crossed loopback in the bench's own
// network namespace while the changes ran; the CPU is the window process's
// (or the viewer's) while the peer's screen plays a 1080p picture that moves
// at 30 frames a second. Printed beside them: the one-minute load as the
// session opens and the codec threads the thread rule gives at that load,
// which the encoder and the decoder of both programs take as they start a
// moment later; most of our figure is codec work, so it follows that count
// (1 thread on a machine whose load nears its processor count). Memory: the
// window process's (and the viewer's) resident and proportional MiB on a
// still picture after the changes and at the end of the play, and on stderr
// the files with the most resident pages in each (which library a saving
// comes from).
// Root only (private /tmp, network namespace, the peer's uid).
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "bench/client/local_x11vnc.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "tests/ui/first_hour_fixture.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "variz/common/codec_base.hpp"

namespace {

using namespace first_hour;

constexpr int kW = 1920, kH = 1080;
constexpr uint32_t kColours[2] = {0xd02020, 0x2040d0};
constexpr int kChanges = 40;
constexpr auto kPlay = 10s;
constexpr const char* kViewer = "/usr/bin/xtigervncviewer";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A private network namespace with loopback up: its counters see only the bench's traffic.
bool ownLoopback() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return ok;
}

// Bytes received on loopback so far (this namespace's).
long long loopbackBytes() {
  std::istringstream in(marivolte::testing::readAll("/proc/self/net/dev"));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos) continue;
    std::istringstream f(line.substr(colon + 1));
    long long bytes = -1;
    f >> bytes;
    return bytes;
  }
  return -1;
}

// User and system CPU seconds of the processes, so far.
double cpuSeconds(const std::vector<pid_t>& pids) {
  double ticks = 0;
  for (pid_t p : pids) {
    const std::string stat = marivolte::testing::readAll("/proc/" + std::to_string(p) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream f(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && f >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident and proportional memory (MiB) and threads of the processes, now;
// the resident part split into anonymous (heap, pictures, codec buffers),
// file (library pages) and shared (the X backing store). The file pages split
// again by whose they are: the program's own libraries, modules and
// executable, Qt's libraries, every other library, and other files (fonts,
// locale data); with the main heap and the number of files mapped.
struct Memory {
  double rss = -1, pss = -1, threads = -1, anon = -1, file = -1, shmem = -1;
  double ours = -1, qt = -1, libs = -1, data = -1, heap = -1, files = -1;
  std::map<std::string, double> perFile;  // resident MiB by file name
};
// Adds each mapping's resident KiB to its share (see Memory).
void splitMappings(pid_t p, Memory& m) {
  std::istringstream smaps(marivolte::testing::readAll("/proc/" + std::to_string(p) + "/smaps"));
  std::set<std::string> files;
  double* share = nullptr;
  std::string mapped;  // the file of the mapping whose lines follow
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream f(line);
    std::string first, perms, offset, dev, inode, name;
    f >> first;
    if (first == "Rss:") {
      double kib = 0;
      if (f >> kib && share != nullptr) {
        *share += kib / 1024;
        if (share != &m.heap) m.perFile[mapped] += kib / 1024;
      }
      continue;
    }
    if (first.find('-') == std::string::npos || first.back() == ':') continue;
    f >> perms >> offset >> dev >> inode >> name;
    const std::string base = name.substr(name.rfind('/') + 1);
    share = nullptr;
    mapped = name;
    if (name == "[heap]") {
      share = &m.heap;
    } else if (!name.empty() && name.front() == '/' && inode != "0" && !name.starts_with("/memfd:") &&
               !name.starts_with("/SYSV") && !name.starts_with("/dev/shm/")) {  // the X stores are shmem
      files.insert(name);
      const bool own = base.starts_with("libmarivolte") || base.starts_with("libveltrano") || base == "libApp.so" ||
                       base == "veltrano";
      share = own ? &m.ours : base.starts_with("libQt6") ? &m.qt : base.find(".so") != std::string::npos ? &m.libs : &m.data;
    }
  }
  m.files += static_cast<double>(files.size());
}
Memory memoryOf(const std::vector<pid_t>& pids) {
  Memory m{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}};
  for (pid_t p : pids) {
    splitMappings(p, m);
    std::istringstream rollup(marivolte::testing::readAll("/proc/" + std::to_string(p) + "/smaps_rollup"));
    for (std::string key, unit; rollup >> key;) {
      double kib = 0;
      if (key == "Rss:" && rollup >> kib >> unit) m.rss += kib / 1024;
      if (key == "Pss:" && rollup >> kib >> unit) m.pss += kib / 1024;
    }
    std::istringstream status(marivolte::testing::readAll("/proc/" + std::to_string(p) + "/status"));
    for (std::string key; status >> key;) {
      double n = 0;
      if (key == "Threads:" && status >> n) m.threads += n;
      if (key == "RssAnon:" && status >> n) m.anon += n / 1024;
      if (key == "RssFile:" && status >> n) m.file += n / 1024;
      if (key == "RssShmem:" && status >> n) m.shmem += n / 1024;
    }
  }
  return m;
}

// The files with the most resident pages, one a line on stderr: which library
// a saving comes from.
void printFiles(std::string_view who, const Memory& m, size_t top = 40) {
  std::vector<std::pair<double, std::string>> byRss;
  for (const auto& [name, mib] : m.perFile) byRss.emplace_back(mib, name);
  std::sort(byRss.rbegin(), byRss.rend());
  for (size_t i = 0; i < std::min(top, byRss.size()); ++i)
    std::fprintf(stderr, "%.*s %8.2f MiB %s\n", static_cast<int>(who.size()), who.data(), byRss[i].first,
                 byRss[i].second.c_str());
}

struct Figures {
  std::vector<double> ms;
  int missed = 0;
  double bytesPerChange = -1, cpu = -1;
  Memory still, playing;  // after the changes (a still picture), at the end of the play
};

class WindowRig : public FirstHour {
 public:
  void TestBody() override {}
  using FirstHour::SetUp;
  using FirstHour::TearDown;

  // `prefer`: the codec the window's user default prefers ("vp9", "av1"), or
  // none for the one negotiated by default (H.265 between two of ours where
  // FFmpeg has its encoder). The label names the decoder the window made.
  // `square`: a 400x400 square at the middle of the peer's screen changes
  // instead of the whole screen.
  // `scaled`: the window's side has a 1280x720 screen and shows the peer's
  // screen scaled to its window ("Scale adaptive"), about two thirds.
  std::string run(benchmark::State& state, bool countBytes, std::string_view prefer, bool square, bool scaled) {
    area_ = square ? Area{kW / 2 - 200, kH / 2 - 200, 400, 400} : Area{0, 0, kW, kH};
    auto screen = fakes::XvfbServer::start({.screen = "1920x1080x24", .randr = true});
    if (!screen.ok()) return screen.error();
    peerScreen_ = std::move(screen).value();
    platform::testing::XPainter peer(peerScreen_->display());
    scene_ = std::make_unique<variz::testing::DesktopScene>(kW, kH);
    const auto& f0 = scene_->frame(0);
    peer.put_bgra(f0.data.data(), f0.stride, kW, kH);
    if (auto e = startBigPeer(); !e.empty()) return e;
    deskW_ = scaled ? 1280 : kW;
    deskH_ = scaled ? 720 : kH;
    Desk desk(std::to_string(deskW_) + "x" + std::to_string(deskH_) + "x24");
    if (!desk.error().empty()) return desk.error();

    // Ours: the program's own server, then the session window by address and password.
    if (!prefer.empty() || scaled) {
      std::ofstream options(home_ / ".config/com.dovrent.Veltrano/Veltrano_default.toml");
      options << "[options]\n";
      if (!prefer.empty()) options << "'codec-preference' = '" << prefer << "'\n";
      if (scaled) options << "'view_style' = 'adaptive'\n";
    }
    spawn(home_, desk.display(), {"--server"});
    const variz::SystemInfo& sys = variz::host_system_info();
    const double load = sys.load_average_1m();
    state.counters["load_1m"] = load;
    state.counters["codec_threads"] = variz::codec_thread_count(sys.configured_cpus(), load, sys.available_memory(), 64);
    spawn(home_, desk.display(), {"--connect", address(), "--password", peerPassword_});
    // A session the command line opens is confirmed first, in the home window.
    std::optional<Desk::Win> asking;
    std::optional<Spot> ok;
    if (!until([&] { return (asking = desk.window(isHome)) && (ok = dialogButton(desk, *asking)); }, 60s))
      return "no question before the session" + logsOf(home_).substr(0, 4000);
    desk.click(ok->first, ok->second);
    std::optional<Desk::Win> w;
    if (!until([&] { return (w = sessionWindow(desk, address())) && toolbarClose(desk, *w); }, 60s)) {
      if (w && dialogButton(desk, *w)) {  // the password asked for after all
        desk.type(peerPassword_);
        desk.press(Desk::kReturn);
      }
      if (!until([&] { return (w = sessionWindow(desk, address())) && toolbarClose(desk, *w); }, 30s))
        return "no session window with its toolbar" + logsOf(home_).substr(0, 4000);
    }
    std::this_thread::sleep_for(3s);  // past the first frames
    w = sessionWindow(desk, address());
    if (!w) return "the session window went";
    const int px = w->x + w->width / 2, py = w->y + w->height / 2 + 40;
    Figures ours = changes(peer, desk, px, py, countBytes);
    std::vector<pid_t> window;
    for (pid_t p : processesOf(home_, "--connect")) window.push_back(p);
    ours.still = memoryOf(window);
    printFiles("window", ours.still);
    ours.cpu = play(peer, window, ours.playing);
    state.SetLabel(decoderOf(logsOf(home_)));
    for (pid_t p : processesOf(home_, "")) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(1s);

    // The reference on the same two screens: stock, then tuned for latency.
    if (::access(kViewer, X_OK) != 0) return std::string(kViewer) + " is not installed (scripts/install-deps)";
    Figures theirs, tuned;
    if (auto e = viewerRun(peer, desk, countBytes, {}, theirs); !e.empty()) return e;
    if (auto e = viewerRun(peer, desk, countBytes, {"-wait", "1", "-defer", "1", "-nonap"}, tuned); !e.empty())
      return e;

    state.counters["ui_p50_ms"] = percentile(ours.ms, 0.5);
    state.counters["ui_p90_ms"] = percentile(ours.ms, 0.9);
    state.counters["ui_missed"] = ours.missed;
    state.counters["ui_bytes_per_change"] = ours.bytesPerChange;
    state.counters["ui_cpu_1080p30_pct"] = ours.cpu * 100;
    state.counters["vnc_p50_ms"] = percentile(theirs.ms, 0.5);
    state.counters["vnc_p90_ms"] = percentile(theirs.ms, 0.9);
    state.counters["vnc_missed"] = theirs.missed;
    state.counters["vnc_bytes_per_change"] = theirs.bytesPerChange;
    state.counters["viewer_cpu_1080p30_pct"] = theirs.cpu * 100;
    state.counters["vnc_tuned_p50_ms"] = percentile(tuned.ms, 0.5);
    state.counters["vnc_tuned_p90_ms"] = percentile(tuned.ms, 0.9);
    state.counters["vnc_tuned_missed"] = tuned.missed;
    state.counters["ui_rss_still_mib"] = ours.still.rss;
    state.counters["ui_pss_still_mib"] = ours.still.pss;
    state.counters["ui_rss_playing_mib"] = ours.playing.rss;
    state.counters["ui_pss_playing_mib"] = ours.playing.pss;
    state.counters["ui_threads"] = ours.playing.threads;
    state.counters["ui_anon_still_mib"] = ours.still.anon;
    state.counters["ui_file_still_mib"] = ours.still.file;
    state.counters["ui_shmem_still_mib"] = ours.still.shmem;
    state.counters["ui_file_ours_mib"] = ours.still.ours;
    state.counters["ui_file_qt_mib"] = ours.still.qt;
    state.counters["ui_file_other_libs_mib"] = ours.still.libs;
    state.counters["ui_file_data_mib"] = ours.still.data;
    state.counters["ui_files_mapped"] = ours.still.files;
    state.counters["ui_heap_mib"] = ours.still.heap;
    state.counters["viewer_file_other_libs_mib"] = theirs.still.libs;
    state.counters["viewer_file_data_mib"] = theirs.still.data;
    state.counters["viewer_files_mapped"] = theirs.still.files;
    state.counters["viewer_heap_mib"] = theirs.still.heap;
    state.counters["viewer_anon_still_mib"] = theirs.still.anon;
    state.counters["viewer_file_still_mib"] = theirs.still.file;
    state.counters["viewer_rss_still_mib"] = theirs.still.rss;
    state.counters["viewer_pss_still_mib"] = theirs.still.pss;
    state.counters["viewer_rss_playing_mib"] = theirs.playing.rss;
    state.counters["viewer_pss_playing_mib"] = theirs.playing.pss;
    return {};
  }

 private:
  // x11vnc with `flags` on the peer's screen, shown full screen by the viewer.
  std::string viewerRun(platform::testing::XPainter& peer, Desk& desk, bool countBytes,
                        const std::vector<std::string>& flags, Figures& out) {
    auto vnc = bench_client::LocalX11vnc::start(peerScreen_->display(), 15s, flags);
    if (!vnc.ok()) return vnc.error();
    const fs::path viewerHome = tempDir("window_glass_viewer");
    const pid_t viewer = marivolte::e2e::spawn_process(
        {.exe = kViewer,
         .args = {"-FullScreen", "127.0.0.1::" + std::to_string((*vnc)->port())},
         .home = viewerHome,
         .display = desk.display(),
         .uid = 0,
         .netns_path = {}});
    children_.push_back(viewer);
    // The viewer shows the peer's screen once a change comes through it.
    const int vx = deskW_ / 2, vy = deskH_ / 2;
    bool warm = false;
    for (int i = 0; i < 20 && !warm; ++i) {
      fill(peer, kColours[1]);
      warm = until([&] { return shows(desk, vx, vy, kColours[1]); }, 1s);
      fill(peer, kColours[0]);
    }
    if (!warm) return "the viewer showed no change in 20 s " + logsOf(viewerHome);
    std::this_thread::sleep_for(2s);
    out = changes(peer, desk, vx, vy, countBytes);
    out.still = memoryOf({viewer});
    if (flags.empty()) printFiles("viewer", out.still, 15);
    out.cpu = play(peer, {viewer}, out.playing);
    marivolte::e2e::stop_process_group(viewer);
    std::error_code ec;
    fs::remove_all(viewerHome, ec);
    return {};
  }
  // The decoder the window's log says it made ("VP9", "H265", ...), the last one.
  static std::string decoderOf(const std::string& log) {
    static constexpr std::string_view kMade = "create ", kSuccess = " decoder success";
    const auto end = log.rfind(kSuccess);
    if (end == std::string::npos) return "no decoder";
    const auto start = log.rfind(kMade, end);
    return start == std::string::npos ? "no decoder" : log.substr(start + kMade.size(), end - start - kMade.size());
  }
  // The peer as startPeer makes it, on a 1920x1080 screen.
  std::string startBigPeer() {
    peerHome_ = tempDir("window_glass_peer");
    writeOptions(peerHome_,
                 {{"direct-server", "Y"},
                  {"direct-access-port", std::to_string(peerPort_)},
                  {"custom-rendezvous-server", "127.0.0.1:" + std::to_string(closedPort_)}},
                 "password = '" + peerPassword_ + "'\nsalt = 'abcdefghijkmnpqrstuvwxyz23456789'\n");
    for (const auto& p : fs::recursive_directory_iterator(peerHome_)) (void)::chown(p.path().c_str(), 65534, 65534);
    (void)::chown(peerHome_.c_str(), 65534, 65534);
    spawn(peerHome_, peerScreen_->display(), {"--server"}, 65534);
    if (!until([&] { return portOpen(peerPort_); }, 60s)) return "the peer did not listen" + logsOf(peerHome_);
    return {};
  }
  // Every pixel of a 4x4 square at (x, y) within 40 a channel of `colour`.
  static bool shows(Desk& desk, int x, int y, uint32_t colour) {
    const auto px = desk.pixels(x - 2, y - 2, 4, 4);
    if (px.size() != 16) return false;
    for (uint32_t p : px)
      for (int sh : {0, 8, 16})
        if (std::abs(int(p >> sh & 0xff) - int(colour >> sh & 0xff)) > 40) return false;
    return true;
  }
  // kChanges colour changes, each timed until the window's pixels at (x, y)
  // show it (3 s at most). The pause after a change is 150 ms and a part of
  // a 30 fps frame period drawn afresh each time (the same draws for both
  // pairs): a fixed pause locks each change to the same place in the peer's
  // frame period, and its wait for the next capture to one value (near a
  // whole period or near none, depending on the run) instead of its spread.
  Figures changes(platform::testing::XPainter& peer, Desk& desk, int x, int y, bool countBytes) {
    Figures out;
    std::mt19937 draws(91);
    std::uniform_int_distribution<int> apart(0, 33332);
    const long long before = countBytes ? loopbackBytes() : -1;
    for (int i = 0; i < kChanges; ++i) {
      const uint32_t c = kColours[i % 2];
      const auto t0 = Clock::now();
      fill(peer, c);
      bool seen = false;
      while (!(seen = shows(desk, x, y, c)) && Clock::now() - t0 < 3s) std::this_thread::sleep_for(500us);
      if (seen) {
        out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      } else {
        ++out.missed;
      }
      std::this_thread::sleep_for(150ms + std::chrono::microseconds(apart(draws)));
    }
    if (before >= 0) out.bytesPerChange = static_cast<double>(loopbackBytes() - before) / kChanges;
    return out;
  }
  // The share of one core the processes use while the peer's screen shows a
  // new picture 30 times a second (the scene's windows move each frame).
  // Their memory at the end of it goes to `memory`.
  double play(platform::testing::XPainter& peer, const std::vector<pid_t>& pids, Memory& memory) {
    const double c0 = cpuSeconds(pids);
    const auto t0 = Clock::now();
    auto next = t0;
    for (uint32_t n = 1; Clock::now() - t0 < kPlay; ++n) {
      const auto& f = scene_->frame(n);
      peer.put_bgra(f.data.data(), f.stride, kW, kH);
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    memory = memoryOf(pids);
    return (cpuSeconds(pids) - c0) / wall;
  }

  struct Area {
    int16_t x, y;
    uint16_t w, h;
  };
  void fill(platform::testing::XPainter& peer, uint32_t colour) { peer.fill(area_.x, area_.y, area_.w, area_.h, colour); }

  std::unique_ptr<variz::testing::DesktopScene> scene_;
  Area area_{0, 0, kW, kH};
  int deskW_ = kW, deskH_ = kH;  // the window's (and the viewer's) screen
};

constexpr std::string_view kPrefer[] = {"", "vp9", "av1"};

void BM_WindowGlassToGlass(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("needs root (private /tmp, the peer's uid, a network namespace)");
  const bool countBytes = ownLoopback();
  WindowRig rig;
  rig.SetUp();
  if (::testing::Test::HasFailure()) return state.SkipWithError("no private /tmp");
  std::string error;
  for (auto _ : state)
    error = rig.run(state, countBytes, kPrefer[state.range(0)], state.range(1) == 1, state.range(2) == 1);
  rig.TearDown();
  if (!error.empty()) state.SkipWithError(error.c_str());
}
// (codec, area, scaled): the codec negotiated by default, VP9 or AV1
// preferred by the window's side; the whole screen or a square changes; the
// window shows the picture as it is or scaled to a smaller screen.
BENCHMARK(BM_WindowGlassToGlass)
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
