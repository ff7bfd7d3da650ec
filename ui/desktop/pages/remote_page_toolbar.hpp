// The remote page's toolbar step: the RemoteToolbar over the page's picture,
// bound to the page's models, its dialogs and the session's voice-call events.
// Threading: GUI thread only.
#pragma once

namespace veltrano::ui {

class RemotePage;
class RemoteToolbar;

// The page's installToolbar step; returns the toolbar (owned by the page's overlay).
RemoteToolbar* installRemoteToolbar(RemotePage& page);

}  // namespace veltrano::ui
