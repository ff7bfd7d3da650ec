#include "dadodur/probe.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dadodur/log_bridge.hpp"
#include "kmr_common/log/log.hpp"

namespace dadodur {
namespace {

const kmr_common::log::Logger logger{"dadodur::common"};
constexpr std::string_view kTag = "*";

bool vaapi_device_opens() {
  AVBufferRef* dev = nullptr;
  if (av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) return false;
  av_buffer_unref(&dev);
  return true;
}

bool decoder_has_vaapi(const char* name) {
  const AVCodec* c = avcodec_find_decoder_by_name(name);
  if (!c) return false;
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* cfg = avcodec_get_hw_config(c, i);
    if (!cfg) return false;
    if (cfg->device_type == AV_HWDEVICE_TYPE_VAAPI) return true;
  }
}

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

HwProbe probe_hardware() {
  HwProbe p;
  // Without a render node nothing is probed (and libva prints nothing).
  if (!render_node_present() || !vaapi_device_opens()) return p;
  p.h264_encoder = avcodec_find_encoder_by_name("h264_vaapi") ? 1 : 0;
  p.hevc_encoder = avcodec_find_encoder_by_name("hevc_vaapi") ? 1 : 0;
  p.h264_decoder = decoder_has_vaapi("h264") ? 1 : 0;
  p.hevc_decoder = decoder_has_vaapi("hevc") ? 1 : 0;
  return p;
}

uint64_t hardware_signature() { return signature_of(probe_hardware()); }

int setup_parent_death_monitor() {
  const pid_t parent = getppid();
  const int fd = open_pidfd(parent);
  if (fd < 0) {
    native_debug(kTag, "Failed to open a pidfd for parent monitoring");
    return -1;
  }
  // The parent may have gone between fork and here: then we are already orphaned.
  if (getppid() != parent) {
    close(fd);
    native_info(kTag, "Parent process died, terminating dadodur check process");
    std::_Exit(1);
  }
  try {
    std::thread([fd] {
      pollfd p{fd, POLLIN, 0};
      int n;
      do {
        n = poll(&p, 1, -1);
      } while (n < 0 && errno == EINTR);
      if (n < 1) return;
      native_info(kTag, "Parent process died, terminating dadodur check process");
      std::_Exit(1);
    }).detach();
  } catch (...) {
    native_error(kTag, "Failed to create parent death monitor thread");
    close(fd);
    return -1;
  }
  return 0;
}

void init_parent_death_monitor() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int r = setup_parent_death_monitor();
    if (r != 0) {
      KMR_LOG_WARN(logger, "Failed to set up parent death signal: {}", r);
    } else {
      KMR_LOG_DEBUG(logger, "Successfully set up parent death signal");
    }
  });
}

}  // namespace dadodur
