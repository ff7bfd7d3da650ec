// The TTL of the punch packets that open this side's NAT mapping without
// reaching the far one: enough to pass this side's router, too little to
// pass the next hop. Behind plain masquerade a peer's packet that arrives
// before this side's own becomes a connection of its own at this side's
// router and moves this side's mapping; a short-lived first packet lets the
// far side's packets find the mapping open instead.
#pragma once

namespace kmr_common {

inline constexpr int kPunchOpenTtl = 2;
// How long the ICE sockets of a WebRTC connection keep that TTL once their
// public mapping is known and their checks have started: the peer's checks
// get through meanwhile.
inline constexpr unsigned kIceOpenTtlMs = 1000;

}  // namespace kmr_common
