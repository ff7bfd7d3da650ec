// SIGTERM and SIGINT end a process of the host executable cleanly: one log
// line, the pid files (and sockets) this process holds in its IPC folder
// and its update staging folder removed, the log written out, status 0. Handlers, not a blocked mask, so
// that the children it starts inherit the default dispositions.
#pragma once

#include <filesystem>

namespace marivolte::core_main {

// Once per process, by the exported entry (never by tests of core_main).
void end_cleanly_on_stop_signals();

// At the process's normal exit too (the window closed, the connection
// manager's server gone), its sockets and their pid files go. Once per
// process, by the exported entry once the command line has been read (the
// folder is the one of the name the process took).
void remove_own_sockets_at_exit();

// Removes every "<name>.pid" of `ipc_folder` that names this process, with
// its socket "<name>"; what the stop handler does before the process ends.
void remove_own_pid_files(const std::filesystem::path& ipc_folder);

}  // namespace marivolte::core_main
