// Touch gestures over the remote image: our own gesture arena and the
// recognisers that compete in it (hold-tap-move, two-finger tap, the
// one/two/three-finger touch gestures, a long press). The touch region feeds
// every touch point to every recogniser; each follows only the pointers it
// was allowed. Per pointer the arena decides: a held arena waits for its
// release, an accept wins, the last member left wins, and at the lift an
// unheld arena goes to its first member.
//
// Timers run on the given UiClock. Threading: GUI thread only.
#pragma once

#include <QPointF>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "ui/common/ui_clock.hpp"
#include "ui/models/input/input_types.hpp"

namespace veltrano::ui {

inline constexpr double kTapSlopPx = 18;
inline constexpr double kDoubleTapSlopPx = 100;
inline constexpr int kTapMinMs = 40;
inline constexpr int kHoldTapMs = 300;
inline constexpr int kTwoFingerTapMs = 300;
inline constexpr int kDoubleTapMs = 300;
inline constexpr int kTouchDebounceMs = 200;
inline constexpr int kLongPressMs = 500;
inline constexpr int kPrimaryButton = 1;

enum class TouchPhase { down, move, up, cancel };
struct TouchPoint {
  int pointer = 0;
  PointerKind kind = PointerKind::touch;
  int buttons = kPrimaryButton;
  QPointF global, local, delta;
  TouchPhase phase = TouchPhase::down;
};

class GestureArenaMember {
 public:
  virtual ~GestureArenaMember() = default;
  virtual void acceptGesture(int pointer) = 0;
  virtual void rejectGesture(int pointer) = 0;
};

class GestureArena {
 public:
  void add(int pointer, GestureArenaMember* m);
  // After every recogniser had the down: the arena is open for decisions.
  void close(int pointer);
  // At the lift: an unheld arena goes to its first member.
  void sweep(int pointer);
  // Each member holds for itself: the arena waits until every holder released.
  void hold(int pointer, GestureArenaMember* m);
  void release(int pointer, GestureArenaMember* m);
  void resolve(int pointer, GestureArenaMember* m, bool accept);
  // A member that goes away leaves every arena.
  void removeMember(GestureArenaMember* m);

 private:
  struct Entry {
    std::vector<GestureArenaMember*> members;
    std::set<GestureArenaMember*> holders;
    bool open = true, sweepPending = false;
  };
  void decide(int pointer, GestureArenaMember* winner);
  void tryLastMember(int pointer);
  std::map<int, Entry> arenas_;
};

struct GestureDetails {
  QPointF global, local, delta, focal, localFocal;
  PointerKind kind = PointerKind::touch;
  double scale = 1.0, velocity = 0;
  int pointerCount = 0;
};

// Base of the recognisers: tracked pointers with their down point and time.
class TouchRecognizer : public GestureArenaMember {
 public:
  TouchRecognizer(GestureArena& arena, UiClock& clock) : arena_(arena), clock_(clock) {}
  ~TouchRecognizer() override;
  TouchRecognizer(const TouchRecognizer&) = delete;
  TouchRecognizer& operator=(const TouchRecognizer&) = delete;
  // Every touch point of the region.
  virtual void handle(const TouchPoint& p) = 0;
  void acceptGesture(int) override {}
  void rejectGesture(int) override {}

 protected:
  struct Tracker {
    int pointer = 0;
    QPointF initial;
    int buttons = 0;
    qint64 downMs = 0;
    bool within(const TouchPoint& p, double tol) const;
  };
  void stopTimer(UiClock::TimerId& t);
  static bool touchBased(PointerKind k);
  GestureArena& arena_;
  UiClock& clock_;
};

class HoldTapMoveGestureRecognizer final : public TouchRecognizer {
 public:
  using TouchRecognizer::TouchRecognizer;
  ~HoldTapMoveGestureRecognizer() override { reset(); }
  std::function<void(const GestureDetails&)> onHoldDragStart, onHoldDragUpdate, onHoldDragEnd;
  void handle(const TouchPoint& p) override;
  void rejectGesture(int pointer) override;
  bool started() const { return started_; }

 private:
  bool allowed(const TouchPoint& p) const;
  void track(const TouchPoint& p);
  void event(Tracker t, const TouchPoint& p);
  void registerFirstTap(const Tracker& t);
  void registerSecondTap(const Tracker& t);
  void resolve();
  void reject(const Tracker& t);
  void reset();
  bool started_ = false;
  UiClock::TimerId firstTapUpTimer_ = 0, secondTapDownTimer_ = 0;
  std::optional<Tracker> firstTap_, secondTap_;
  PointerKind lastDownKind_ = PointerKind::touch;
  std::map<int, Tracker> trackers_;
};

class DoubleFinerTapGestureRecognizer final : public TouchRecognizer {
 public:
  using TouchRecognizer::TouchRecognizer;
  ~DoubleFinerTapGestureRecognizer() override { reset(); }
  std::function<void(const GestureDetails&)> onDoubleFinerTapDown, onDoubleFinerTap;
  void handle(const TouchPoint& p) override;
  void rejectGesture(int pointer) override;

 private:
  void timeoutCheck();
  void reject(int pointer);
  void reset();
  UiClock::TimerId windowTimer_ = 0;
  PointerKind firstKind_ = PointerKind::touch;
  bool started_ = false;
  std::set<int> lifted_;
  std::map<int, Tracker> trackers_;
};

enum class GestureState { none, oneFingerPan, twoFingerScale, threeFingerVerticalDrag };

// One-finger pan, pinch and three-finger vertical drag over a scale tracker
// of the pointers down: a change of the finger count ends the gesture and
// starts it again.
class CustomTouchGestureRecognizer final : public TouchRecognizer {
 public:
  CustomTouchGestureRecognizer(GestureArena& arena, UiClock& clock);
  ~CustomTouchGestureRecognizer() override { stopTimer(debounce_); }
  std::function<void(const GestureDetails&)> onOneFingerPanStart, onOneFingerPanUpdate, onOneFingerPanEnd,
      onTwoFingerScaleStart, onTwoFingerScaleUpdate, onTwoFingerScaleEnd, onThreeFingerVerticalDragUpdate;
  std::function<void()> onOneFingerPanCancel;
  void handle(const TouchPoint& p) override;
  void acceptGesture(int pointer) override;
  void rejectGesture(int pointer) override;
  GestureState state() const { return state_; }

 private:
  void update(const GestureDetails& d);
  void end(const GestureDetails& d);
  void restartSpan();
  GestureDetails details() const;
  GestureState state_ = GestureState::none;
  UiClock::TimerId debounce_ = 0;
  std::map<int, TouchPoint> points_;
  std::set<int> won_;
  QPointF lastFocal_;
  double initialSpan_ = 0;
  bool active_ = false;
};

// A tap: down at the touch, up once the arena gave it the pointer (other
// recognisers that hold the arena delay it).
class TapGestureRecognizer final : public TouchRecognizer {
 public:
  using TouchRecognizer::TouchRecognizer;
  std::function<void(const GestureDetails&)> onTapDown, onTapUp;
  void handle(const TouchPoint& p) override;
  void acceptGesture(int pointer) override;
  void rejectGesture(int pointer) override;

 private:
  std::optional<Tracker> tracker_;
  TouchPoint down_, up_;
  bool lifted_ = false, won_ = false;
};

// Two taps of one finger: the first tap's arena waits up to 300 ms for a
// second down within 100 px (not sooner than 40 ms after the first lift);
// down at the second touch, the double tap at its lift. A timeout hands the
// first tap back to the others.
class DoubleTapGestureRecognizer final : public TouchRecognizer {
 public:
  using TouchRecognizer::TouchRecognizer;
  ~DoubleTapGestureRecognizer() override { reset(); }
  std::function<void(const GestureDetails&)> onDoubleTapDown, onDoubleTap;
  void handle(const TouchPoint& p) override;
  void rejectGesture(int pointer) override;

 private:
  void track(const TouchPoint& p);
  void reset();
  UiClock::TimerId timer_ = 0;
  std::optional<Tracker> first_;  // the first tap, lifted
  std::optional<Tracker> current_;
  TouchPoint secondDown_;
  qint64 firstUpMs_ = 0;
};

// A finger held still for 500 ms: down at the start, moves while held, up at the lift.
class LongPressGestureRecognizer final : public TouchRecognizer {
 public:
  using TouchRecognizer::TouchRecognizer;
  ~LongPressGestureRecognizer() override { stopTimer(timer_); }
  std::function<void(const GestureDetails&)> onLongPressDown, onLongPress, onLongPressUp, onLongPressMoveUpdate;
  void handle(const TouchPoint& p) override;
  void rejectGesture(int pointer) override;

 private:
  UiClock::TimerId timer_ = 0;
  std::optional<Tracker> tracker_;
  TouchPoint down_;
  bool pressed_ = false;
};

}  // namespace veltrano::ui
