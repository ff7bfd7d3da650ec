// Sizing a frame's buffer without letting an allocation failure escape: a
// peer's size field decides how large some of these get.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace kmr_common {

// Exactly `size` when the buffer has no more room yet: a handed-out frame
// keeps the whole capacity alive.
inline Status grow_frame_buffer(UninitVector& buf, size_t size) {
  try {
    buf.reserve(size);
    buf.resize(size);
  } catch (const std::bad_alloc&) {
    return make_error("out of memory");
  } catch (const std::length_error&) {
    return make_error("out of memory");
  }
  return ok_status();
}

}  // namespace kmr_common
