// The root updater's one question before each irreversible step: does any
// logged-in user's background server have an active connection? Anything
// but a clear "nobody" counts as busy.
//
// Blocks its caller (a plain thread: the scheduler's or the root update
// run's) on a private runtime for as long as the per-user IPC query takes;
// never call it from inside an io_context.
#pragma once

namespace marivolte::updater {

// True when every logged-in user's server reports no active connection (also
// for nobody logged in); false when one has a connection, or when the state
// could not be determined (then a warning names the reason).
bool no_user_has_active_connections();

}  // namespace marivolte::updater
