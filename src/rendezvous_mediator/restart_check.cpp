#include "rendezvous_mediator/restart_check.hpp"

#include <mutex>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/tls.hpp"
#include "rendezvous_mediator/mediator.hpp"

namespace marivolte::rendezvous_mediator {
namespace {
const kmr_common::log::Logger audio_logger{"vuzadozedid::server::audio_service"};

struct InstalledHooks {
  std::mutex mu;
  RestartHooks hooks;
};
InstalledHooks& installed() {
  static InstalledHooks h;
  return h;
}
}  // namespace

void install_restart_hooks(RestartHooks hooks) {
  std::lock_guard g(installed().mu);
  installed().hooks = std::move(hooks);
}

RestartHooks installed_restart_hooks() {
  std::lock_guard g(installed().mu);
  return installed().hooks;
}

RestartActions apply_restart_check(const RestartSnapshot& before, const RestartHooks& hooks) {
  RestartActions done;
  auto restart_mediators = [&] {
    if (hooks.restart_mediators) {
      hooks.restart_mediators();
    } else {
      restart();
    }
    done.mediators_restarted = true;
  };
  const RestartSnapshot now = RestartSnapshot::take();
  if (now.allow_insecure_tls_fallback != before.allow_insecure_tls_fallback) {
    // A cached choice may be one that only the old setting allowed.
    if (hooks.reset_tls_cache) {
      hooks.reset_tls_cache();
    } else {
      kmr_common::reset_tls_cache();
    }
    done.tls_cache_reset = true;
    restart_mediators();
  } else if (now.stop_service != before.stop_service || now.rendezvous_servers != before.rendezvous_servers ||
             now.allow_websocket != before.allow_websocket || now.disable_udp != before.disable_udp ||
             now.api_server != before.api_server) {
    restart_mediators();
  }
  if (now.audio_input != before.audio_input) {
    KMR_LOG_INFO(audio_logger, "restart the audio service, freezing now...");
    if (hooks.restart_audio) hooks.restart_audio();
    done.audio_restarted = true;
  }
  if (now.voice_call_input != before.voice_call_input) {
    if (hooks.set_voice_call_input) hooks.set_voice_call_input(now.voice_call_input);
    done.voice_call_input_set = true;
  }
  return done;
}

}  // namespace marivolte::rendezvous_mediator
