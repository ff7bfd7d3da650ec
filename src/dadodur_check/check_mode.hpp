// The --check-dadodur-config mode of the executable, and the server's answer
// to the configuration it delivers.
//
// The check child runs the hardware self-test once and hands its JSON text to
// the background server with the IPC client's report (ipc::send_dadodur_config:
// at most five attempts; an installed child asks back and counts only an
// answer that carries a configuration). The server adopts a delivered text
// without answering it and answers a read with what it holds, so a child whose
// text was adopted sends it once. The child ends with status 1 when its parent
// exits (pidfd monitor). Blocking calls on the calling thread.
#pragma once

#include <optional>
#include <string>

#include "dadodur/hw_config.hpp"
#include "ipc/data.hpp"
#include "ipc/handler.hpp"

namespace marivolte::dadodur_check {

// The mode's body: 0 when the configuration was delivered, else 1.
int run_check_dadodur_config_mode();

// The held configuration as the server sends it (keys signature, ram_encode,
// ram_decode), none before one was received.
std::optional<std::string> held_config_text(const dadodur::HwConfigState& state);

// The server's hooks for DaDodurConfig over `state` (which must outlive them).
void install_dadodur_hooks(ipc::ServerHooks& hooks, dadodur::HwConfigState& state);

// The server's handling of a Data::DaDodurConfig over `state`, by the IPC
// handler's rule: a text is adopted (an unreadable one is refused and the old
// state kept) and gets no reply; a read gets the configuration held now.
std::optional<ipc::Data> answer_dadodur_config(const ipc::data::DaDodurConfig& msg, dadodur::HwConfigState& state);

}  // namespace marivolte::dadodur_check
