// What every process of the program runs with, installed by the entry before
// any mode, server or window starts: the codec context (options from the
// configuration store, the hardware codec layer over this process's
// hardware codec configuration) and the IPC client's hooks into the IPv6
// test and that configuration. Main thread, once per process.
#pragma once

namespace marivolte::core_main {

void install_process_layers();

}  // namespace marivolte::core_main
