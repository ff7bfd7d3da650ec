#include "tests/fakes/platform/xvfb_server.hpp"

#include "tests/support/die_with_parent.hpp"
#include "tests/support/private_network.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/randr.h>
#include <xcb/xinput.h>
#include <xcb/shape.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>

namespace fakes {

namespace {

using kmr_common::make_error;

// Waits for the child; true when it exited with 0.
bool wait_exit_ok(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Asks the child to end and reaps it. The X server can miss a SIGTERM that
// comes just before it goes to sleep (its handler only sets a flag), and an
// idle server then sleeps for good: the ask is repeated each second, and a
// server still there after ten is killed.
void end_child(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (int ask = 0; fd >= 0 && ask < 10; ++ask) {
    kill(pid, SIGTERM);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) break;
    if (ask == 9) kill(pid, SIGKILL);
  }
  if (fd < 0) kill(pid, SIGTERM);
  else close(fd);
  wait_exit_ok(pid);
}

// Only async-signal-safe calls between fork and exec: the test process has threads.
[[noreturn]] void exec_child(char* const* args, char* const* env, int keep_fd,
                             const marivolte::testing::ParentWatch& parent) {
  marivolte::testing::die_with_parent(parent);
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) close(fd);
  execvpe(args[0], args, env);
  _exit(127);
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An abstract unix socket bound to `name`: -1 when another process holds it.
int bind_abstract(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 2));
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether an X server listens on the abstract socket of display n.
bool abstract_display_taken(int n) {
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  const int fd = bind_abstract(name);
  if (fd < 0) return true;
  close(fd);
  return false;
}

// A display number for a new server, and the lock that keeps it: the
// abstract socket namespace is shared by every private /tmp (each with its
// own lock files), so the number is claimed there, and the server then
// listens only on its socket file. Numbers start high, away from real
// sessions; one whose lock file, socket or abstract socket exists is passed over.
std::pair<int, int> claim_display_number_here() {
  for (int n = 110; n < 1000; ++n) {
    struct stat st {};
    if (stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0) continue;
    if (stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0) continue;
    const int lock = bind_abstract("veltrano-test-display-" + std::to_string(n));
    if (lock < 0) continue;
    if (abstract_display_taken(n)) {
      close(lock);
      continue;
    }
    return {n, lock};
  }
  return {-1, -1};
}

// In the network the process started in, when a test left it: another
// test's private network has abstract sockets of its own, and the same
// number in two of them would give two servers one keymap file.
std::pair<int, int> claim_display_number() {
  const int home = marivolte::testing::original_network();
  if (home < 0) return claim_display_number_here();
  std::pair<int, int> claimed{-1, -1};
  std::thread([&] {
    if (::setns(home, CLONE_NEWNET) == 0) claimed = claim_display_number_here();
  }).join();
  return claimed;
}

std::vector<std::string> environment_with(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

}  // namespace

kmr_common::Result<std::unique_ptr<XvfbServer>> XvfbServer::start(const Options& options) {
  auto [number, lock] = claim_display_number();
  if (number < 0) return make_error("no free display number");
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  server->options_ = options;
  server->number_lock_ = lock;
  auto launched = server->launch(number);
  if (!launched.ok()) return make_error(launched.error());
  return server;
}

kmr_common::Status XvfbServer::restart() {
  const int number = std::atoi(display_.c_str() + 1);
  stop();
  return launch(number);
}

void XvfbServer::stop() {
  if (pid_ > 0) end_child(pid_);
  pid_ = -1;
}

kmr_common::Status XvfbServer::launch(int number) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return make_error("pipe failed: " + std::string(std::strerror(errno)));
  std::vector<std::string> argv = {"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                                   "-screen", "0", options_.screen,
                                   // -noreset keeps monitors set by short-lived clients such as xrandr
                                   "-noreset", "-nolisten", "tcp",
                                   // No abstract socket: clients reach this server by its socket file only.
                                   "-nolisten", "local", "-br"};
  argv.push_back(options_.randr ? "+extension" : "-extension");
  argv.push_back("RANDR");
  auto args = c_strings(argv);
  auto env_strings = environment_with({});
  auto env = c_strings(env_strings);
  const marivolte::testing::ParentWatch parent;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return make_error("fork failed: " + std::string(std::strerror(errno)));
  }
  if (pid == 0) {
    fcntl(fds[1], F_SETFD, 0);
    exec_child(args.data(), env.data(), fds[1], parent);
  }
  close(fds[1]);
  pid_ = pid;
  // The server writes its display number and a newline once it accepts clients.
  std::string written;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, 20000);
    if (r <= 0) break;
    char c = 0;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    written.push_back(c);
  }
  close(fds[0]);
  if (written.empty()) return make_error("Xvfb did not start");
  display_ = ":" + written;
  return kmr_common::ok_status();
}

XvfbServer::~XvfbServer() {
  stop();
  if (number_lock_ >= 0) close(number_lock_);
}

kmr_common::Status XvfbServer::run_client(const std::vector<std::string>& argv) const {
  if (argv.empty()) return make_error("no program");
  auto argv_copy = argv;
  auto args = c_strings(argv_copy);
  auto env_strings = environment_with(display_);
  auto env = c_strings(env_strings);
  const marivolte::testing::ParentWatch parent;
  pid_t pid = fork();
  if (pid < 0) return make_error("fork failed: " + std::string(std::strerror(errno)));
  if (pid == 0) exec_child(args.data(), env.data(), -1, parent);
  if (!wait_exit_ok(pid)) return make_error(argv[0] + " failed");
  return {};
}

std::map<std::string, bool> XvfbServer::input_devices() const {
  std::map<std::string, bool> out;
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr));
    auto* r = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
    for (auto it = xcb_input_xi_query_device_infos_iterator(r); r != nullptr && it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
      const auto n = static_cast<size_t>(xcb_input_xi_device_info_name_length(it.data));
      out[std::string(xcb_input_xi_device_info_name(it.data), n)] = it.data->enabled != 0;
    }
    std::free(r);
  }
  xcb_disconnect(c);
  return out;
}

std::vector<std::vector<uint16_t>> XvfbServer::gamma_ramps() const {
  std::vector<std::vector<uint16_t>> out;
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* res =
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr);
    const xcb_randr_crtc_t* crtcs = res != nullptr ? xcb_randr_get_screen_resources_current_crtcs(res) : nullptr;
    for (int i = 0; res != nullptr && i < xcb_randr_get_screen_resources_current_crtcs_length(res); ++i) {
      auto* g = xcb_randr_get_crtc_gamma_reply(c, xcb_randr_get_crtc_gamma(c, crtcs[i]), nullptr);
      if (g == nullptr) continue;
      std::vector<uint16_t> ramp;
      for (const uint16_t* part : {xcb_randr_get_crtc_gamma_red(g), xcb_randr_get_crtc_gamma_green(g),
                                   xcb_randr_get_crtc_gamma_blue(g)}) {
        ramp.insert(ramp.end(), part, part + g->size);
      }
      out.push_back(std::move(ramp));
      std::free(g);
    }
    std::free(res);
  }
  xcb_disconnect(c);
  return out;
}

void XvfbServer::warp_pointer(int16_t x, int16_t y) const {
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_warp_pointer(c, XCB_NONE, s->root, 0, 0, 0, 0, x, y);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: the warp is done
  }
  xcb_disconnect(c);
}

std::optional<uint32_t> XvfbServer::pixel(int x, int y) const {
  std::optional<uint32_t> out;
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* r = xcb_get_image_reply(c,
                                  xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(x),
                                                static_cast<int16_t>(y), 1, 1, ~0u),
                                  nullptr);
    // A 24-bit screen gives 32-bit pixels, blue first.
    if (r != nullptr && xcb_get_image_data_length(r) >= 4) {
      const uint8_t* d = xcb_get_image_data(r);
      out = (uint32_t{d[2]} << 16) | (uint32_t{d[1]} << 8) | d[0];
    }
    std::free(r);
  }
  xcb_disconnect(c);
  return out;
}

namespace {

std::string text_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  std::string out;
  if (r != nullptr && r->format == 8) {
    out.assign(static_cast<const char*>(xcb_get_property_value(r)),
               static_cast<size_t>(xcb_get_property_value_length(r)));
  }
  std::free(r);
  return out;
}

std::vector<XvfbServer::Rect> shape_rects(xcb_connection_t* c, xcb_window_t w, xcb_shape_kind_t kind) {
  std::vector<XvfbServer::Rect> out;
  auto* r = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, w, kind), nullptr);
  if (r == nullptr) return out;
  const xcb_rectangle_t* rs = xcb_shape_get_rectangles_rectangles(r);
  for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r); ++i) {
    out.push_back({rs[i].x, rs[i].y, rs[i].width, rs[i].height});
  }
  std::free(r);
  return out;
}

}  // namespace

std::vector<XvfbServer::Window> XvfbServer::windows() const {
  std::vector<Window> out;
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto atom = [c](const char* name) {
      auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
      const xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
      std::free(r);
      return a;
    };
    const xcb_atom_t net_name = atom("_NET_WM_NAME");
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    const xcb_window_t* kids = tree != nullptr ? xcb_query_tree_children(tree) : nullptr;
    for (int i = 0; tree != nullptr && i < xcb_query_tree_children_length(tree); ++i) {
      auto* attr = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
      const bool mapped = attr != nullptr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attr);
      auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr);
      if (mapped && geo != nullptr) {
        Window w;
        w.title = text_property(c, kids[i], net_name);
        if (w.title.empty()) w.title = text_property(c, kids[i], XCB_ATOM_WM_NAME);
        w.geometry = {geo->x, geo->y, geo->width, geo->height};
        w.bounding = shape_rects(c, kids[i], XCB_SHAPE_SK_BOUNDING);
        w.input = shape_rects(c, kids[i], XCB_SHAPE_SK_INPUT);
        out.push_back(std::move(w));
      }
      std::free(geo);
    }
    std::free(tree);
  }
  xcb_disconnect(c);
  return out;
}

}  // namespace fakes
