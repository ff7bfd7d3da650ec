// The plain C exports beside the wire entries: the RGBA frame readers and
// the application-delegate hook, whose platform handler is plugged in here.
#pragma once

#include <functional>

namespace marivolte::ux_ffi {

// The platform layer's reaction to a click on the application's icon;
// nothing is done until one is set.
void set_reopen_icon_click_handler(std::function<void()> handler);

}  // namespace marivolte::ux_ffi
