#include "platform/linux/x11_capture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kmr_common/log/log.hpp"

namespace platform::x11 {

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::platform::linux::x11_capture"};

using kmr_common::make_error;

// Depth 24 and 32 visuals whose pixels are B, G, R, X/A bytes in memory.
kmr_common::Result<bool> check_pixel_format(xcb_connection_t* c, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return make_error("unsupported X pixel format: most significant byte first");
  if (screen->root_depth != 24 && screen->root_depth != 32)
    return make_error("unsupported X pixel format: depth " + std::to_string(screen->root_depth));
  bool bpp32 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
  if (!bpp32) return make_error("unsupported X pixel format: not 32 bits per pixel");
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      if (v.data->red_mask != 0xff0000 || v.data->green_mask != 0xff00 || v.data->blue_mask != 0xff)
        return make_error("unsupported X pixel format: colour masks are not BGR");
      return screen->root_depth == 24;
    }
  }
  return make_error("unsupported X pixel format: root visual not found");
}

std::string x_error_text(const char* what, const xcb_generic_error_t* e) {
  return std::string(what) + " failed: X error " + std::to_string(e->error_code);
}

}  // namespace

void make_opaque(uint8_t* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // 16 bytes at a time, written only where an alpha byte is not 0xff yet:
  // most servers keep the padding opaque, and skipping the store spares
  // dirtying a whole picture of cache lines every grab.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i o = _mm_or_si128(v, alpha);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(o, v)) != 0xffff) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), o);
  }
#endif
  for (i += 3; i < n; i += 4) p[i] = 0xff;
}

kmr_common::Result<Connection> connect(const std::string& display_name) {
  int screen_num = 0;
  ConnectionPtr conn(xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_num));
  if (!conn || xcb_connection_has_error(conn.get()))
    return make_error("cannot connect to X display \"" + display_name + "\"");
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return make_error("X display has no screen " + std::to_string(screen_num));
  Connection out;
  out.screen = it.data;
  out.conn = std::move(conn);
  return out;
}

kmr_common::Result<std::vector<variz::MonitorDesc>> list_monitors(const Connection& c) {
  xcb_connection_t* conn = c.conn.get();
  std::vector<variz::MonitorDesc> out;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
  if (ext && ext->present) {
    XcbPtr<xcb_randr_query_version_reply_t> ver(
        xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
    if (ver && (ver->major_version > 1 || (ver->major_version == 1 && ver->minor_version >= 5))) {
      xcb_generic_error_t* err = nullptr;
      XcbPtr<xcb_randr_get_monitors_reply_t> mons(
          xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, c.screen->root, 1), &err));
      XcbPtr<xcb_generic_error_t> err_owner(err);
      if (!mons) {
        if (xcb_connection_has_error(conn)) return make_error("X connection lost while listing monitors");
        return make_error(err ? x_error_text("RandR GetMonitors", err) : "RandR GetMonitors failed");
      }
      for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        if (m->width == 0 || m->height == 0) continue;
        variz::MonitorDesc d;
        d.id = m->name;
        d.x = m->x;
        d.y = m->y;
        d.width = m->width;
        d.height = m->height;
        d.primary = m->primary != 0;
        out.push_back(d);
      }
    }
  }
  if (out.empty()) {
    if (xcb_connection_has_error(conn)) return make_error("X connection lost while listing monitors");
    variz::MonitorDesc whole;
    whole.width = c.screen->width_in_pixels;
    whole.height = c.screen->height_in_pixels;
    whole.primary = true;
    out.push_back(whole);
  }
  return out;
}

// ---- Grabber ----------------------------------------------------------------

// Four segments: the consumer's last picture, one it compares with it, one
// waiting in the slot, one being filled (a fresh-frame request grabs while
// one waits); so the capture thread always finds a free one.
constexpr size_t kShmSegments = 4;

struct Grabber::Pool {
  struct Segment {
    xcb_shm_seg_t seg = 0;
    uint8_t* addr = nullptr;
    size_t size = 0;
  };
  std::mutex mu;
  std::vector<Segment> all;
  std::vector<size_t> free_list;

  // The grabber detaches the segments from the server; this unmaps them.
  ~Pool() {
    for (auto& s : all)
      if (s.addr) shmdt(s.addr);
  }
};

namespace {

class ShmBuffer final : public variz::FrameBuffer {
 public:
  ShmBuffer(std::shared_ptr<Grabber::Pool> pool, size_t index, size_t used)
      : pool_(std::move(pool)), index_(index), used_(used) {}
  ~ShmBuffer() override {
    std::lock_guard lock(pool_->mu);
    pool_->free_list.push_back(index_);
  }
  std::span<const uint8_t> bytes() const override { return {pool_->all[index_].addr, used_}; }

 private:
  std::shared_ptr<Grabber::Pool> pool_;
  size_t index_;
  size_t used_;
};

class ReplyBuffer final : public variz::FrameBuffer {
 public:
  explicit ReplyBuffer(XcbPtr<xcb_get_image_reply_t> reply) : reply_(std::move(reply)) {}
  std::span<const uint8_t> bytes() const override {
    return {xcb_get_image_data(reply_.get()), static_cast<size_t>(xcb_get_image_data_length(reply_.get()))};
  }

 private:
  XcbPtr<xcb_get_image_reply_t> reply_;
};

kmr_common::Result<std::shared_ptr<Grabber::Pool>> attach_pool(xcb_connection_t* conn, size_t bytes) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
  if (!ext || !ext->present) return make_error("the X server has no MIT-SHM");
  auto pool = std::make_shared<Grabber::Pool>();
  for (size_t i = 0; i < kShmSegments; ++i) {
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return make_error("shmget failed: " + std::string(std::strerror(errno)));
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return make_error("shmat failed: " + std::string(std::strerror(errno)));
    }
    Grabber::Pool::Segment s;
    s.seg = xcb_generate_id(conn);
    s.addr = static_cast<uint8_t*>(addr);
    s.size = bytes;
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(conn, xcb_shm_attach_checked(conn, s.seg, id, 0)));
    // Marked for removal at once: the segment goes away with its last user,
    // even when this process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      shmdt(addr);
      return make_error(x_error_text("MIT-SHM attach", err.get()));
    }
    pool->all.push_back(s);
    pool->free_list.push_back(i);
  }
  return pool;
}

}  // namespace

kmr_common::Result<std::unique_ptr<Grabber>> Grabber::create(const std::string& display_name, Rect rect,
                                                            GrabMode preferred) {
  if (rect.width == 0 || rect.height == 0) return make_error("empty capture rectangle");
  std::unique_ptr<Grabber> g(new Grabber());
  KMR_TRY_ASSIGN(g->c_, connect(display_name));
  KMR_TRY_ASSIGN(g->opaque_fix_, check_pixel_format(g->c_.conn.get(), g->c_.screen));
  g->rect_ = rect;
  g->mode_ = GrabMode::GetImage;
  if (preferred == GrabMode::Shm) {
    auto pool = attach_pool(g->c_.conn.get(), static_cast<size_t>(rect.width) * rect.height * 4);
    if (pool.ok()) {
      g->pool_ = std::move(pool).value();
      g->mode_ = GrabMode::Shm;
    } else {
      KMR_LOG_WARN(logger, "shared-memory capture unavailable ({}), using GetImage", pool.error());
    }
  }
  return g;
}

Grabber::~Grabber() {
  // Detach before the connection closes; buffers still out keep the pool's
  // memory mapped until they are dropped.
  if (pool_) {
    std::lock_guard lock(pool_->mu);
    for (auto& s : pool_->all) xcb_shm_detach(c_.conn.get(), s.seg);
    xcb_flush(c_.conn.get());
  }
}

kmr_common::Result<variz::PendingFrame> Grabber::grab() {
  if (xcb_connection_has_error(c_.conn.get())) return make_error("X connection lost");
  return mode_ == GrabMode::Shm ? grab_shm() : grab_get_image();
}

kmr_common::Result<variz::PendingFrame> Grabber::grab_shm() {
  size_t index = 0;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->free_list.empty()) return make_error("no free capture buffer");
    index = pool_->free_list.back();
    pool_->free_list.pop_back();
  }
  // Owns the segment from here on: an early return gives it back.
  size_t bytes = static_cast<size_t>(rect_.width) * rect_.height * 4;
  auto buffer = std::make_unique<ShmBuffer>(pool_, index, bytes);
  const auto& seg = pool_->all[index];
  xcb_connection_t* conn = c_.conn.get();
  xcb_generic_error_t* err = nullptr;
  XcbPtr<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      conn,
      xcb_shm_get_image(conn, c_.screen->root, static_cast<int16_t>(rect_.x), static_cast<int16_t>(rect_.y),
                        static_cast<uint16_t>(rect_.width), static_cast<uint16_t>(rect_.height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg.seg, 0),
      &err));
  XcbPtr<xcb_generic_error_t> err_owner(err);
  if (!reply) {
    if (xcb_connection_has_error(conn)) return make_error("X connection lost");
    return make_error(err ? x_error_text("MIT-SHM GetImage", err) : "MIT-SHM GetImage failed");
  }
  if (reply->size < bytes) return make_error("MIT-SHM GetImage returned a short picture");
  if (opaque_fix_) make_opaque(seg.addr, bytes);
  return variz::PendingFrame{std::move(buffer), rect_.width * 4, rect_.width, rect_.height};
}

kmr_common::Result<variz::PendingFrame> Grabber::grab_get_image() {
  xcb_connection_t* conn = c_.conn.get();
  xcb_generic_error_t* err = nullptr;
  XcbPtr<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      conn,
      xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c_.screen->root, static_cast<int16_t>(rect_.x),
                    static_cast<int16_t>(rect_.y), static_cast<uint16_t>(rect_.width),
                    static_cast<uint16_t>(rect_.height), ~0u),
      &err));
  XcbPtr<xcb_generic_error_t> err_owner(err);
  if (!reply) {
    if (xcb_connection_has_error(conn)) return make_error("X connection lost");
    return make_error(err ? x_error_text("GetImage", err) : "GetImage failed");
  }
  size_t bytes = static_cast<size_t>(rect_.width) * rect_.height * 4;
  if (static_cast<size_t>(xcb_get_image_data_length(reply.get())) < bytes)
    return make_error("GetImage returned a short picture");
  if (opaque_fix_) make_opaque(xcb_get_image_data(reply.get()), bytes);
  return variz::PendingFrame{std::make_unique<ReplyBuffer>(std::move(reply)), rect_.width * 4, rect_.width,
                             rect_.height};
}

// ---- ChangeWatch ------------------------------------------------------------

std::unique_ptr<ChangeWatch> ChangeWatch::create(const std::string& display_name, Rect rect) {
  auto c = connect(display_name);
  if (!c.ok()) return nullptr;
  xcb_connection_t* conn = c->conn.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_damage_id);
  if (!ext || !ext->present) return nullptr;
  XcbPtr<xcb_damage_query_version_reply_t> version(
      xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), nullptr));
  if (!version) return nullptr;
  std::unique_ptr<ChangeWatch> w(new ChangeWatch());
  w->damage_ = xcb_generate_id(conn);
  // Delta rectangles: one notification per newly damaged area, none for an
  // area already damaged, until the next rearm.
  XcbPtr<xcb_generic_error_t> err(xcb_request_check(
      conn, xcb_damage_create_checked(conn, w->damage_, c->screen->root, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES)));
  if (err) return nullptr;
  w->first_event_ = ext->first_event;
  w->rect_ = rect;
  w->c_ = std::move(c).value();
  return w;
}

ChangeWatch::~ChangeWatch() {
  if (!c_.conn || xcb_connection_has_error(c_.conn.get())) return;
  xcb_damage_destroy(c_.conn.get(), damage_);
  xcb_flush(c_.conn.get());
}

int ChangeWatch::fd() const {
  // A broken connection's socket stays readable; the grab reports the break.
  return xcb_connection_has_error(c_.conn.get()) ? -1 : xcb_get_file_descriptor(c_.conn.get());
}

bool ChangeWatch::take_changes() {
  xcb_connection_t* conn = c_.conn.get();
  bool changed = false;
  while (XcbPtr<xcb_generic_event_t> ev{xcb_poll_for_event(conn)}) {
    if ((ev->response_type & 0x7f) != first_event_ + XCB_DAMAGE_NOTIFY) continue;
    // Sent before the server cleared the region: the grab after the rearm
    // has that change already. Counting it would grab an unchanged screen
    // and keep the next real change waiting behind that picture.
    if (static_cast<int32_t>(ev->full_sequence - armed_sequence_) < 0) continue;
    const auto* n = reinterpret_cast<const xcb_damage_notify_event_t*>(ev.get());
    const int64_t x0 = n->area.x, y0 = n->area.y, x1 = x0 + n->area.width, y1 = y0 + n->area.height;
    changed = changed || (x0 < int64_t{rect_.x} + rect_.width && x1 > rect_.x && y0 < int64_t{rect_.y} + rect_.height &&
                          y1 > rect_.y);
  }
  return changed || xcb_connection_has_error(conn) != 0;
}

void ChangeWatch::rearm() {
  armed_sequence_ = xcb_damage_subtract(c_.conn.get(), damage_, XCB_NONE, XCB_NONE).sequence;
  xcb_flush(c_.conn.get());
}

// ---- X11DisplayCapturer -----------------------------------------------------

kmr_common::Result<std::unique_ptr<X11DisplayCapturer>> X11DisplayCapturer::create(const std::string& display_name,
                                                                                  uint32_t display_id,
                                                                                  Options options) {
  Rect rect;
  {
    KMR_TRY_ASSIGN(Connection c, connect(display_name));
    KMR_TRY_ASSIGN(auto monitors, list_monitors(c));
    auto it = std::find_if(monitors.begin(), monitors.end(),
                           [&](const variz::MonitorDesc& m) { return m.id == display_id; });
    if (it == monitors.end()) return make_error("display " + std::to_string(display_id) + " not found");
    // A monitor may reach past the root window, where GetImage fails: keep the visible part.
    int64_t x0 = std::max<int64_t>(it->x, 0), y0 = std::max<int64_t>(it->y, 0);
    int64_t x1 = std::min<int64_t>(int64_t{it->x} + it->width, c.screen->width_in_pixels);
    int64_t y1 = std::min<int64_t>(int64_t{it->y} + it->height, c.screen->height_in_pixels);
    if (x1 <= x0 || y1 <= y0) return make_error("display " + std::to_string(display_id) + " lies off the screen");
    rect = Rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<uint32_t>(x1 - x0),
                static_cast<uint32_t>(y1 - y0)};
  }
  std::unique_ptr<X11DisplayCapturer> cap(new X11DisplayCapturer());
  KMR_TRY_ASSIGN(cap->grabber_, Grabber::create(display_name, rect, options.mode));
  // X reports pixels, so the backing scale is 1 and the capture size is the rectangle.
  cap->width_ = rect.width;
  cap->height_ = rect.height;
  cap->refresh_ = options.refresh_interval;
  cap->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cap->wake_fd_ < 0) return make_error(std::string("eventfd: ") + std::strerror(errno));
  cap->watch_ = ChangeWatch::create(display_name, rect);
  if (!cap->watch_) KMR_LOG_INFO(logger, "no XDamage on this display: grabbing every {} ms", cap->refresh_.count());
  KMR_LOG_INFO(logger, "capturing display {} ({}x{}+{}+{}) with {}", display_id, rect.width, rect.height, rect.x,
               rect.y, cap->grabber_->mode() == GrabMode::Shm ? "MIT-SHM" : "GetImage");
  cap->thread_ = std::thread([p = cap.get()] { p->run(); });
  return cap;
}

X11DisplayCapturer::~X11DisplayCapturer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // Drop a waiting picture before its segment's grabber goes.
  (void)slot_.try_take();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void X11DisplayCapturer::wake() {
  cv_.notify_all();
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void X11DisplayCapturer::run() {
  bool failed = false;
  bool changed = true;  // nothing grabbed yet
  auto next_refresh = std::chrono::steady_clock::now();
  while (true) {
    uint64_t drained = 0;
    (void)!::read(wake_fd_, &drained, sizeof drained);
    if (watch_ && watch_->take_changes()) changed = true;
    const auto now = std::chrono::steady_clock::now();
    uint64_t seq = 0;
    bool slot_empty = false;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      slot_empty = taken_;
      // A picture nobody took is not replaced; after a failure the next grab
      // waits until the consumer has seen it.
      const bool due = failed || (watch_ ? changed : now >= next_refresh);
      if (fresh_wanted_ || (taken_ && due)) {
        seq = ++started_;
        fresh_wanted_ = false;
        taken_ = false;
      }
    }
    if (seq != 0) {
      // Rearmed before the grab, so a change during the grab is seen again.
      if (watch_) watch_->rearm();
      changed = false;
      auto frame = grabber_->grab();
      failed = !frame.ok();
      if (failed) KMR_LOG_DEBUG(logger, "grab failed: {}", frame.error());
      slot_.park(std::move(frame));
      std::lock_guard lock(mu_);
      parked_ = seq;
      next_refresh = std::chrono::steady_clock::now() + refresh_;
      cv_.notify_all();
      continue;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watch_ ? watch_->fd() : -1, POLLIN, 0}};
    int timeout = -1;
    if (!watch_ && slot_empty && !failed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_refresh - now).count() + 1;
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    }
    (void)::poll(fds, watch_ ? 2 : 1, timeout);
  }
}

kmr_common::Result<variz::CaptureFrame> X11DisplayCapturer::frame(std::chrono::milliseconds timeout) {
  auto taken = slot_.try_take();
  if (!taken && timeout > std::chrono::milliseconds::zero()) {
    // Waits for the grab under way, or on a still screen for the grab of the
    // next change: a change is then handed out as soon as it is grabbed rather
    // than on the caller's next tick. The first grab begins with the capture
    // thread, so a frame() that comes before the thread has run waits too.
    std::unique_lock lock(mu_);
    ++waits_;  // the lock is held until the wait releases it
    const auto waiting = [&] { return (!taken_ && parked_ == started_) || stop_; };
    if (cv_.wait_for(lock, timeout, waiting)) {
      lock.unlock();
      taken = slot_.try_take();
    }
  }
  if (taken) {
    // The slot is empty now: the capture thread may fill it again.
    {
      std::lock_guard lock(mu_);
      taken_ = true;
    }
    wake();
  }
  return variz::hand_out(std::move(taken), last_, variz::Pixfmt::BGRA);
}

bool X11DisplayCapturer::wait_fresh_frame(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  uint64_t target = started_ + 1;
  fresh_wanted_ = true;
  lock.unlock();
  wake();
  lock.lock();
  return cv_.wait_for(lock, limit, [&] { return parked_ >= target || stop_; }) && parked_ >= target;
}

uint64_t X11DisplayCapturer::grabs() {
  std::lock_guard lock(mu_);
  return started_;
}

uint64_t X11DisplayCapturer::waits() {
  std::lock_guard lock(mu_);
  return waits_;
}

bool X11DisplayCapturer::wait_grabbed(uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return parked_ >= n || stop_; }) && parked_ >= n;
}

}  // namespace platform::x11
