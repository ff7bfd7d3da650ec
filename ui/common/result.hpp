// Result<T>: the value of a fallible UI step, or an English error text.
//
// The one Result both sides of the bridge use: the bridge's headers carry the
// core's own (veltrano_result.hpp beside veltrano_bridge.h in the build tree),
// so a core call's failure text goes on unchanged and ui/ still reads no
// header of the core. Plain values; any thread.
#pragma once

#include "veltrano_result.hpp"

namespace veltrano::ui {

using kmr_common::Error;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Result;
using kmr_common::Status;

}  // namespace veltrano::ui
