// The arena: every recognizer that saw a pointer go down competes for it,
// and the arena decides which one wins once the others give up.
#include "ui/models/input/gestures.hpp"

#include <algorithm>

namespace veltrano::ui {

// ---- arena ----

void GestureArena::add(int pointer, GestureArenaMember* m) {
  // operator[] opens the arena on the first add; a member that joins twice is stored once.
  auto& e = arenas_[pointer];
  if (std::find(e.members.begin(), e.members.end(), m) == e.members.end()) e.members.push_back(m);
}

void GestureArena::close(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  it->second.open = false;
  tryLastMember(pointer);
}

void GestureArena::sweep(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  // A held arena only notes the sweep; the release() of the last holder runs it again.
  if (!it->second.holders.empty()) {
    it->second.sweepPending = true;
    return;
  }
  // The first member is the one added earliest. With no members left, the null winner just drops
  // the entry.
  decide(pointer, it->second.members.empty() ? nullptr : it->second.members.front());
}

void GestureArena::hold(int pointer, GestureArenaMember* m) {
  if (auto it = arenas_.find(pointer); it != arenas_.end()) it->second.holders.insert(m);
}

void GestureArena::release(int pointer, GestureArenaMember* m) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  it->second.holders.erase(m);
  if (it->second.holders.empty() && it->second.sweepPending) sweep(pointer);
}

void GestureArena::resolve(int pointer, GestureArenaMember* m, bool accept) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  auto& members = it->second.members;
  if (std::find(members.begin(), members.end(), m) == members.end()) return;
  if (accept) {
    decide(pointer, m);
    return;
  }
  // The member leaves the list before its callback, so a nested resolve() from rejectGesture()
  // stops at the membership check above.
  members.erase(std::remove(members.begin(), members.end(), m), members.end());
  m->rejectGesture(pointer);
  tryLastMember(pointer);
}

void GestureArena::removeMember(GestureArenaMember* m) {
  // Leaves silently: no callback runs, since this is called from the base destructor of the
  // recognizer.
  for (auto& [p, e] : arenas_) {
    e.members.erase(std::remove(e.members.begin(), e.members.end(), m), e.members.end());
    e.holders.erase(m);
  }
}

void GestureArena::tryLastMember(int pointer) {
  auto it = arenas_.find(pointer);
  // Looks the arena up afresh because a callback may have ended it. An open arena waits for
  // close(), as more members may still join; holders do not delay a last member's win.
  if (it == arenas_.end() || it->second.open) return;
  if (it->second.members.empty()) {
    arenas_.erase(it);
  } else if (it->second.members.size() == 1) {
    decide(pointer, it->second.members.front());
  }
}

void GestureArena::decide(int pointer, GestureArenaMember* winner) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  // A copy, because the entry is erased before the loop. Calls back into the arena for this
  // pointer then find nothing and return.
  const auto members = it->second.members;
  arenas_.erase(it);  // decided before the callbacks, which may join new arenas
  for (auto* m : members) {
    if (m == winner) {
      m->acceptGesture(pointer);
    } else {
      m->rejectGesture(pointer);
    }
  }
}

}  // namespace veltrano::ui
