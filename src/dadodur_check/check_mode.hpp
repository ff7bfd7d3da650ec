// The --check-dadodur-config mode of the executable, and the server's answer
// to the configuration it delivers.
//
// The check child runs the hardware self-test, then hands the JSON text to the
// background server as Data::DaDodurConfig over the main IPC socket. The
// server adopts it and answers with Data::DaDodurConfig carrying what it now
// holds; the child is done when that echo equals what it sent, and sends
// again (five times at most) otherwise. The child ends with status 1 when
// its parent exits (pidfd monitor).
//
// Frames on the socket are the transports' length-prefixed frames around the
// compact JSON of one Data value. Blocking calls on the calling thread.
#pragma once

#include <chrono>
#include <string>

#include "dadodur/hw_config.hpp"
#include "ipc/data.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::dadodur_check {

inline constexpr int kDeliveryAttempts = 5;
// How long the child waits for the server's echo of one attempt.
inline constexpr std::chrono::milliseconds kEchoWait{3000};

// One Data value in a frame, and the next frame's Data from a socket.
kmr_common::Status send_data(int fd, const ipc::Data& d);
kmr_common::Result<ipc::Data> read_data(int fd, std::chrono::milliseconds wait);

// Sends json until the server echoes an equal configuration.
kmr_common::Status deliver_dadodur_config(const std::string& socket_path, const std::string& json,
                                          int attempts = kDeliveryAttempts, std::chrono::milliseconds wait = kEchoWait);

// The mode's body: 0 when the server confirmed the configuration, else 1.
int run_check_dadodur_config_mode();
int run_check_dadodur_config_mode(const std::string& socket_path);

// The server's handling of a Data::DaDodurConfig: with a text, adopt it (an
// unreadable one is refused and the old state kept); either way answer with
// the configuration held now (none before one was received).
ipc::Data answer_dadodur_config(const ipc::data::DaDodurConfig& msg, dadodur::HwConfigState& state);

}  // namespace marivolte::dadodur_check
