// The hardware probe and GPU signature, and the parent-death monitor of the
// hardware check child.
//
// On this platform the probe asks FFmpeg: a VAAPI render node that opens as a
// VAAPI device, and FFmpeg's h264_vaapi / hevc_vaapi encoders and VAAPI
// decoding on it. The signature packs the four answers; the cached hardware
// configuration is trusted only while it matches.
//
// The monitor watches the parent through a pidfd on its own thread, which
// ends the whole process with status 1 when the parent exits; it lives to
// the end of the process. Thread-safe.
#pragma once

#include <cstdint>

namespace dadodur {

struct HwProbe {
  int h264_encoder = 0;
  int hevc_encoder = 0;
  int h264_decoder = 0;
  int hevc_decoder = 0;
};

HwProbe probe_hardware();
// Whether /dev/dri holds a render node (without one probe_hardware finds nothing).
bool render_node_present();
// (h264 encoder << 24) | (hevc encoder << 16) | (h264 decoder << 8) | hevc decoder.
uint64_t signature_of(const HwProbe& p);
uint64_t hardware_signature();

// 0 when the monitor thread runs, -1 when it could not be set up.
int setup_parent_death_monitor();
// Once per process; logs the outcome.
void init_parent_death_monitor();

}  // namespace dadodur
