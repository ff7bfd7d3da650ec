#include "ui/desktop/widgets/remote_toolbar/toolbar_docking.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace veltrano::ui {
namespace {

constexpr const char* kEdgeKey = "remote-menubar-edge";
constexpr const char* kFracKey = "remote-menubar-frac";
constexpr const char* kDragXKey = "remote-menubar-drag-x";
constexpr const char* kDragLeftKey = "remote-menubar-drag-left";
constexpr const char* kDragRightKey = "remote-menubar-drag-right";
constexpr const char* kMultiEdgeKey = "allow-multi-edge-toolbar-dock";
// Keeps the preview on its edge until another edge is clearly nearer.
constexpr double kPreviewEdgeStickiness = 50;
constexpr DockSize kUnmeasuredToolbar{360, 40};

double holdWithin(double v, double low, double high) {
  if (v < low) return low;
  if (v > high) return high;
  return v;
}

// Bounds from two option texts: unreadable or crossed ones are (0, 1).
std::pair<FractionBounds, bool> boundsFrom(const std::string& left, const std::string& right) {
  const auto l = parseFraction(left), r = parseFraction(right);
  FractionBounds b{l.value_or(0.0), r.value_or(1.0)};
  const bool crossed = l && r && *l > *r;
  if (crossed) b = FractionBounds{};
  return {b, crossed};
}

}  // namespace

const char* toolbarEdgeName(ToolbarEdge e) {
  switch (e) {
    case ToolbarEdge::top: return "top";
    case ToolbarEdge::right: return "right";
    case ToolbarEdge::bottom: return "bottom";
    case ToolbarEdge::left: return "left";
  }
  return "top";
}

ToolbarEdge parseToolbarEdge(const std::string& s) {
  if (s == "right") return ToolbarEdge::right;
  if (s == "bottom") return ToolbarEdge::bottom;
  if (s == "left") return ToolbarEdge::left;
  return ToolbarEdge::top;
}

std::string formatFraction(double f) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  if (std::isfinite(f) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::optional<double> parseFraction(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = s.find_last_not_of(" \t\r\n");
  const std::string t = s.substr(first, last - first + 1);
  double v = 0;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;  // from_chars takes no plus sign
  const auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return std::nullopt;
  return v;
}

DockPoint alignmentForEdge(ToolbarEdge e, double f) {
  const double u = 2 * f - 1;
  switch (e) {
    case ToolbarEdge::top: return {u, -1};
    case ToolbarEdge::right: return {1, u};
    case ToolbarEdge::bottom: return {u, 1};
    case ToolbarEdge::left: return {-1, u};
  }
  return {u, -1};
}

DockPoint toolbarOffsetForEdge(ToolbarEdge e, DockSize s, DockSize t, double f) {
  switch (e) {
    case ToolbarEdge::top: return {(s.w - t.w) * f, 0};
    case ToolbarEdge::right: return {s.w - t.w, (s.h - t.h) * f};
    case ToolbarEdge::bottom: return {(s.w - t.w) * f, s.h - t.h};
    case ToolbarEdge::left: return {0, (s.h - t.h) * f};
  }
  return {};
}

DockSize toolbarSizeForEdge(ToolbarEdge e, std::optional<DockSize> measured) {
  const DockSize m = measured.value_or(kUnmeasuredToolbar);
  const double longer = std::max(m.w, m.h), shorter = std::min(m.w, m.h);
  return isHorizontalEdge(e) ? DockSize{longer, shorter} : DockSize{shorter, longer};
}

FractionBounds fractionBoundsForEdge(ToolbarEdge e, double low, double high) {
  return isHorizontalEdge(e) ? FractionBounds{low, high} : FractionBounds{0, 1};
}

double fractionForAlignedDrag(double pos, double grab, double low, double extent, double high, double size) {
  const double room = extent - size;
  if (room <= 0) return holdWithin(0.5, low, high);
  return holdWithin((pos - grab) / room, low, high);
}

std::string toolbarRawFraction(ToolbarEdge e, const std::string& dragX, bool multiEdge, const std::string& frac) {
  if (multiEdge) {
    if (!frac.empty()) return frac;
    if (e != ToolbarEdge::top) return "0.5";
  }
  return dragX.empty() ? "0.5" : dragX;
}

ToolbarEdge nearestToolbarEdge(DockPoint p, DockSize s, bool multiEdge, ToolbarEdge current,
                               std::optional<ToolbarEdge> preview) {
  if (!multiEdge) return current;
  const std::pair<ToolbarEdge, double> dist[] = {{ToolbarEdge::top, p.y},
                                                 {ToolbarEdge::right, s.w - p.x},
                                                 {ToolbarEdge::bottom, s.h - p.y},
                                                 {ToolbarEdge::left, p.x}};
  std::optional<std::pair<ToolbarEdge, double>> best;
  for (auto [edge, d] : dist) {
    if (preview && *preview == edge) d -= kPreviewEdgeStickiness;
    if (!best || d < best->second) best = std::make_pair(edge, d);
  }
  return best->first;
}

FractionBounds readDragBounds(const std::function<std::string(const std::string&)>& get,
                              const std::function<void(const std::string&, const std::string&)>& set) {
  const std::string left = get(kDragLeftKey), right = get(kDragRightKey);
  auto [b, crossed] = boundsFrom(left, right);
  if (crossed || !parseFraction(left)) set(kDragLeftKey, "0.0");
  if (crossed || !parseFraction(right)) set(kDragRightKey, "1.0");
  return b;
}

ToolbarDocking::ToolbarDocking(ToolbarDockingStore store, ToolbarDockingCache& cache, std::string sessionId)
    : store_(std::move(store)), cache_(cache), sessionId_(std::move(sessionId)), alive_(std::make_shared<bool>(true)) {}

ToolbarDocking::~ToolbarDocking() { dispose(); }

bool ToolbarDocking::multiEdgeOption() const { return store_.localOption(kMultiEdgeKey) == "Y"; }

void ToolbarDocking::initState() {
  const auto it = cache_.find(sessionId_);
  const bool m = multiEdgeOption();
  const bool has = it != cache_.end();
  const bool stale = has && it->second.multiEdge && !m;
  if (has && !stale) {
    edge_ = it->second.edge;
    fraction_ = it->second.fraction;
    multiEdge_ = m;
    ready_ = true;
    changed();
  }
  const bool force = !has || stale;
  std::weak_ptr<bool> alive = alive_;
  store_.afterFrame([this, alive, force] {
    if (!alive.expired()) sync(force);
  });
}

void ToolbarDocking::dispose() {
  ++generation_;
  alive_.reset();
}

void ToolbarDocking::sync(bool force) {
  const std::uint64_t n = ++generation_;
  if (dragging_) {
    deferSync();
    return;
  }
  const std::uint64_t d = epoch_;
  const bool m = multiEdgeOption();
  const auto it = cache_.find(sessionId_);
  const std::optional<ToolbarDockingOptions> c =
      it == cache_.end() ? std::nullopt : std::optional<ToolbarDockingOptions>(it->second);
  if (!c && !store_.peerInfoReady()) return;
  const bool cm = c ? c->multiEdge : multiEdge_;
  if (!force && c && m == cm) {
    pendingSync_ = false;
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  auto current = [this, alive, n] { return !alive.expired() && n == generation_; };
  store_.peerOption(kFracKey, [=, this](std::optional<std::string> f) {
    if (!current()) return;
    store_.peerOption(kDragXKey, [=, this](std::optional<std::string> x) {
      if (!current()) return;
      const std::string frac = f.value_or(""), dragX = x.value_or("");
      if (!m) {
        finishSync(n, d, m, ToolbarEdge::top, frac, dragX, false);
      } else if (force || cm || !c) {
        store_.peerOption(kEdgeKey, [=, this](std::optional<std::string> e) {
          if (!current()) return;
          finishSync(n, d, m, parseToolbarEdge(e.value_or("")), frac, dragX, false);
        });
      } else {
        finishSync(n, d, m, c->edge, formatFraction(c->fraction), dragX, true);
      }
    });
  });
}

void ToolbarDocking::finishSync(std::uint64_t n, std::uint64_t d, bool m, ToolbarEdge edge, std::string frac,
                                const std::string& dragX, bool fromCache) {
  if (alive_ == nullptr || n != generation_) return;
  const std::string raw = toolbarRawFraction(edge, dragX, m, frac);
  const FractionBounds stored = boundsFrom(store_.localOption(kDragLeftKey), store_.localOption(kDragRightKey)).first;
  const FractionBounds b = fractionBoundsForEdge(edge, stored.low, stored.high);
  const double f = holdWithin(parseFraction(raw).value_or(0.5), b.low, b.high);
  if (dragging_ || epoch_ != d) {
    deferSync();
    return;
  }
  edge_ = edge;
  fraction_ = f;
  multiEdge_ = m;
  ready_ = true;
  cache_[sessionId_] = {edge, f, m};
  pendingSync_ = false;
  if (!m || fromCache) {
    store_.setPeerOption(kEdgeKey, toolbarEdgeName(edge));
    store_.setPeerOption(kFracKey, formatFraction(f));
  }
  changed();
}

void ToolbarDocking::deferSync() {
  pendingSync_ = true;
  if (!dragging_) syncAfterDragIfNeeded();
}

void ToolbarDocking::syncAfterDragIfNeeded() {
  if (!pendingSync_) return;
  std::weak_ptr<bool> alive = alive_;
  store_.afterFrame([this, alive] {
    if (!alive.expired()) sync(false);
  });
}

void ToolbarDocking::readDragBounds() {
  bounds_ = ui::readDragBounds(store_.localOption, store_.setLocalOption);
}

void ToolbarDocking::ensureGrabOffset(DockPoint p, DockSize window) {
  if (grabOffset_) return;
  const DockSize t = toolbarSizeForEdge(edge_, measured_);
  grabSize_ = t;
  const DockPoint o = toolbarOffsetForEdge(edge_, window, t, fraction_);
  grabOffset_ = DockPoint{p.x - o.x, p.y - o.y};
  grabMain_ = isHorizontalEdge(edge_) ? grabOffset_->x : grabOffset_->y;
}

void ToolbarDocking::dragStart(DockSize window) {
  ++epoch_;
  if (pointerDown_) ensureGrabOffset(*pointerDown_, window);
  dragging_ = true;
  previewEdge_ = edge_;
  previewFraction_ = fraction_;
  changed();
}

void ToolbarDocking::dragUpdate(DockPoint p, DockSize s) {
  if (!dragging_) return;
  ensureGrabOffset(p, s);
  const ToolbarEdge e = nearestToolbarEdge(p, s, multiEdge_, edge_, previewEdge_);
  previewEdge_ = e;
  const DockSize t = toolbarSizeForEdge(e, grabSize_);
  const double along = isHorizontalEdge(e) ? t.w : t.h;
  const double g = holdWithin(grabMain_.value_or(0.0), 0, along);
  previewFraction_ = isHorizontalEdge(e) ? fractionForAlignedDrag(p.x, g, bounds_.low, s.w, bounds_.high, t.w)
                                         : fractionForAlignedDrag(p.y, g, 0, s.h, 1, t.h);
  changed();
}

void ToolbarDocking::dragEnd() {
  const auto e = previewEdge_;
  const auto f = previewFraction_;
  previewEdge_.reset();
  previewFraction_.reset();
  dragging_ = false;
  ++epoch_;
  pointerDown_.reset();
  grabOffset_.reset();
  grabMain_.reset();
  grabSize_.reset();
  syncAfterDragIfNeeded();
  if (!e || !f) {
    changed();
    return;
  }
  edge_ = *e;
  fraction_ = *f;
  cache_[sessionId_] = {*e, *f, multiEdge_};
  store_.setPeerOption(kEdgeKey, toolbarEdgeName(*e));
  store_.setPeerOption(kFracKey, formatFraction(*f));
  if (!multiEdge_) store_.setPeerOption(kDragXKey, formatFraction(*f));
  changed();
}

}  // namespace veltrano::ui
