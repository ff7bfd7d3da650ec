// The plain C exports beside the wire entries: the RGBA frame readers and
// the application-delegate hook, which hands an icon click to the platform layer.
#pragma once

namespace marivolte::ux {

int plain_exports_anchor();

}  // namespace marivolte::ux
