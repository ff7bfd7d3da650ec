#include "server/services/cursor_service.hpp"

#include <chrono>

#include "common/cursor_digest.hpp"
#include "kmr_common/compress/compress.hpp"

namespace marivolte::server::services {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server::cursor"};

int64_t system_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ShapeState {
  SharedMessage current;
};

// last_cursor_seed: the seed handled last; 0 makes the next tick fetch.
kmr_common::Status shape_tick(CursorService& self, ShapeState& st, platform::CursorSource& source, CursorCache& cache,
                              std::atomic<uint32_t>& last_cursor_seed) {
  if (!st.current) st.current = std::make_shared<const kmr::Message>();
  SharedMessage msg = st.current;
  KMR_TRY_ASSIGN(const uint32_t seed, source.seed());
  if (seed != last_cursor_seed.load()) {
    // Stored before the fetch: a failed fetch waits for the next change.
    last_cursor_seed = seed;
    auto fetched = source.current();
    if (!fetched) return fetched.error_value();
    const uint64_t id = common::cursor_digest(fetched->width, fetched->height, fetched->hotx, fetched->hoty,
                                              fetched->rgba);
    if (auto cached = cache.get(id)) {
      msg = std::move(cached);
    } else {
      KMR_TRY_ASSIGN(kmr::CursorData cd, platform::cursor_data(std::move(fetched).value(), id));
      cd.colors = kmr_common::compress(cd.colors);
      kmr::Message m;
      m.set_cursor_data(std::move(cd));
      msg = cache.cache(std::make_shared<const kmr::Message>(std::move(m)));
      if (cache.bytes() >= kCursorCacheLimit) {
        cache.clear();
        msg = cache.cache(msg);
      }
    }
    KMR_LOG_TRACE(logger, "Cursor data updated, hcursor: {}", seed);
  }
  if (msg != st.current) {
    self.send_shared(msg);
    st.current = msg;
  }
  const SharedMessage snap = st.current;
  return self.snapshot([&snap](SnapshotScope<CursorSubscriber>& scope) -> kmr_common::Status {
    if (snap->union_case() != kmr::Message::UnionCase::kNone) scope.send_shared(snap);
    return {};
  });
}

struct PosState {
  std::optional<platform::PointerLocation> last;
};

kmr::Message position_message(const platform::PointerLocation& p) {
  kmr::CursorPosition cp;
  cp.x = p.x;
  cp.y = p.y;
  kmr::Message m;
  m.set_cursor_position(cp);
  return m;
}

}  // namespace

CursorCache& CursorCache::global() {
  static CursorCache cache;
  return cache;
}

SharedMessage CursorCache::cache(const SharedMessage& msg) {
  if (!msg || !msg->has_cursor_data()) return msg;
  std::lock_guard lk(mu_);
  const auto [it, inserted] = entries_.emplace(msg->cursor_data().id, msg);
  if (inserted) bytes_ += msg->cursor_data().colors.size();
  return it->second;
}

SharedMessage CursorCache::get(uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

void CursorCache::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
  bytes_ = 0;
}

uint64_t CursorCache::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

size_t CursorCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

SharedMessage get_cached_cursor_data(uint64_t id) { return CursorCache::global().get(id); }

CursorTracking::CursorTracking(Locate locate, ServiceClock& clock) : locate_(std::move(locate)), clock_(clock) {}

CursorTracking::~CursorTracking() {
  std::lock_guard lk(thread_mu_);
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

CursorTracking& CursorTracking::global() {
  static CursorTracking tracking;
  return tracking;
}

bool CursorTracking::start() {
  std::lock_guard lk(thread_mu_);
  if (running_.load()) return false;
  // A thread stopped just before is ending on its own (within one period):
  // the flag stays clear until it has, so it cannot run on beside the new one.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void CursorTracking::stop_if_idle(size_t remote_desktop_connections) {
  if (remote_desktop_connections == 0) running_ = false;
}

std::optional<platform::PointerLocation> CursorTracking::latest() const {
  std::lock_guard lk(mu_);
  return latest_;
}

void CursorTracking::loop() {
  Locate locate = locate_;
  std::unique_ptr<platform::CursorSource> own;
  if (!locate) {
    if (auto made = platform::make_cursor_source()) {
      own = std::move(made).value();
      locate = [&own] { return own->pointer_location(); };
    } else {
      KMR_LOG_WARN(logger, "no pointer tracking: {}", made.error());
    }
  }
  while (running_.load()) {
    const auto began = clock_.now();
    if (locate) {
      if (auto p = locate()) {
        std::lock_guard lk(mu_);
        if (!latest_ || latest_->x != p->x || latest_->y != p->y) latest_ = *p;
      }
    }
    const auto spent = clock_.now() - began;
    if (spent < kCursorPeriod) clock_.sleep_for(kCursorPeriod - spent);
  }
  std::lock_guard lk(mu_);
  latest_.reset();
}

kmr_common::Result<CursorService> new_cursor_shape_service(CursorShapeDeps deps, ServiceClock& clock) {
  if (!deps.source) return kmr_common::make_error("no cursor source");
  CursorCache* cache = deps.cache != nullptr ? deps.cache : &CursorCache::global();
  auto svc = CursorService::create("mouse_cursor", true, clock);
  auto source = deps.source;
  auto release = std::move(deps.release_held_keys);
  auto seed = std::make_shared<std::atomic<uint32_t>>(0);
  auto started = svc.template repeat<ShapeState>(
      kCursorPeriod,
      [source, cache, seed](CursorService& self, ShapeState& st) {
        return shape_tick(self, st, *source, *cache, *seed);
      },
      ShapeState{},
      [cache, release, seed] {
        // The last viewer left: forget the cursor and let go of held keys.
        cache->clear();
        *seed = 0;
        if (release) release();
      });
  if (!started) return started.error_value();
  return svc;
}

kmr_common::Result<ConnService> new_cursor_pos_service(CursorPosDeps deps, ServiceClock& clock) {
  CursorTracking* tracking = deps.tracking != nullptr ? deps.tracking : &CursorTracking::global();
  auto wall = deps.wall_ms ? std::move(deps.wall_ms) : std::function<int64_t()>(system_wall_ms);
  auto latest_input = std::move(deps.latest_input);
  auto svc = ConnService::create("mouse_pos", true, clock);
  auto started = svc.template repeat<PosState>(
      kCursorPeriod, [tracking, wall, latest_input](ConnService& self, PosState& st) -> kmr_common::Status {
        const auto now_pos = tracking->latest();
        if (!now_pos) return {};
        if (st.last && (st.last->x != now_pos->x || st.last->y != now_pos->y)) {
          int32_t excluded = 0;
          bool exclude = false;
          if (latest_input) {
            const auto [at, conn] = latest_input();
            if (at != 0 && wall() - at < kOwnMoveMs) {
              excluded = conn;
              exclude = true;
            }
          }
          auto msg = std::make_shared<const kmr::Message>(position_message(*now_pos));
          self.send_shared_if(msg, [&](int32_t id) { return !exclude || id != excluded; });
        }
        const platform::PointerLocation p = *now_pos;
        KMR_TRY(self.snapshot([&p](SnapshotScope<ConnInner>& scope) -> kmr_common::Status {
          scope.send(position_message(p));
          return {};
        }));
        st.last = p;
        return {};
      });
  if (!started) return started.error_value();
  return svc;
}

kmr_common::Result<std::unique_ptr<Service>> make_cursor_shape_service(std::function<void()> release_held_keys) {
  KMR_TRY_ASSIGN(auto source, platform::make_cursor_source());
  CursorShapeDeps deps;
  deps.source = std::shared_ptr<platform::CursorSource>(std::move(source));
  deps.release_held_keys = std::move(release_held_keys);
  KMR_TRY_ASSIGN(auto svc, new_cursor_shape_service(std::move(deps)));
  return std::unique_ptr<Service>(std::make_unique<CursorService>(std::move(svc)));
}

kmr_common::Result<std::unique_ptr<Service>> make_cursor_pos_service(
    std::function<std::pair<int64_t, int32_t>()> latest_input) {
  CursorPosDeps deps;
  deps.latest_input = std::move(latest_input);
  KMR_TRY_ASSIGN(auto svc, new_cursor_pos_service(std::move(deps)));
  return std::unique_ptr<Service>(std::make_unique<ConnService>(std::move(svc)));
}

}  // namespace marivolte::server::services
