#include "dadodur_check/check_mode.hpp"

#include "ipc/client.hpp"

namespace marivolte::dadodur_check {

int run_check_dadodur_config_mode() {
  // The self-test does not depend on whether the application is installed.
  return ipc::send_dadodur_config([](bool) { return dadodur::check_available(); }) ? 0 : 1;
}

std::optional<std::string> held_config_text(const dadodur::HwConfigState& state) {
  auto held = state.get_config();
  if (!held) return std::nullopt;
  return dadodur::dadodur_config_to_json(*held, false);
}

void install_dadodur_hooks(ipc::ServerHooks& hooks, dadodur::HwConfigState& state) {
  hooks.dadodur_config = [&state] { return held_config_text(state); };
  // A refusal is logged by set_config; the held state stays as it was.
  hooks.set_dadodur_config = [&state](const std::string& text) { (void)state.set_config(text); };
}

std::optional<ipc::Data> answer_dadodur_config(const ipc::data::DaDodurConfig& msg, dadodur::HwConfigState& state) {
  ipc::ServerHooks hooks;
  install_dadodur_hooks(hooks, state);
  return ipc::answer_dadodur_config(msg, hooks.dadodur_config, hooks.set_dadodur_config);
}

}  // namespace marivolte::dadodur_check
