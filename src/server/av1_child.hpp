// The AV1 self-test's measurement in a child process: this executable again
// with --test-av1, which encodes the frames and prints its verdict. The
// encoder's 100 MB at 1080p and the codec libraries it maps then never enter
// the background server, which would keep the libraries mapped for good.
#pragma once

#include <chrono>
#include <string>

#include "platform_base/system_commands.hpp"

namespace marivolte::server {

inline constexpr const char* kTestAv1Arg = "--test-av1";
// Ten 1080p encodes take a second or two; a child still busy after this is
// too slow for AV1 anyway.
inline constexpr std::chrono::milliseconds kAv1ChildTimeout{60000};

// "Y" only when the child ended well and printed Y; anything else (no
// executable, a crash, a time-out, another text) is "N", as every failure of
// the measurement is.
std::string av1_verdict_of_child(platform::SystemCommands& commands, const std::string& exe);

}  // namespace marivolte::server
