// How the bridge functions reach a session by its UI id: run a step on it,
// or read one of its stored view settings. Nothing happens (and nothing is
// read) when no session holds the id. Any bridge thread.
#pragma once

#include <sodium.h>

#include <optional>

#include "kmr_common/base/result.hpp"
#include "ux/bridge.hpp"
#include "ux_ffi/bridge_api.hpp"

namespace marivolte::ux::api {

// Runs `f` on the session when one holds the id.
template <class F>
kmr_common::Status with_session(const ux_ffi::SessionIdArg& id, F&& f) {
  if (auto s = find_session_by_id(id)) f(*s);
  return {};
}

// A stored view setting of the session, none without one. The copy of the
// peer's settings it is read from has its password wiped.
template <class T, class F>
kmr_common::Result<std::optional<T>> stored(const ux_ffi::SessionIdArg& id, F&& field) {
  auto s = find_session_by_id(id);
  if (!s) return std::optional<T>();
  auto c = s->peer_config();
  sodium_memzero(c.password.data(), c.password.size());
  return std::optional<T>(field(c));
}

}  // namespace marivolte::ux::api
