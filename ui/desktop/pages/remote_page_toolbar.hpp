// The remote page's toolbar step: the RemoteToolbar over the page's picture,
// bound to the page's models, its dialogs and the session's voice-call events.
// Threading: GUI thread only.
#pragma once

#include "ui/desktop/widgets/remote_toolbar/toolbar_menus.hpp"

namespace veltrano::ui {

class RemotePage;
class RemoteToolbar;
class SessionChat;

// The page's installToolbar step; returns the toolbar (owned by the page's overlay).
// `menus`: the menus that come with the display and session menus.
RemoteToolbar* installRemoteToolbar(RemotePage& page, ToolbarMenus menus = {});
// The session shortcuts with the page's real targets: its tab bar, toolbar
// state and voice call, recording, chat, display switching and close dialog.
void registerPageShortcutActions(RemotePage& page, RemoteToolbar* toolbar, SessionChat* chat);

}  // namespace veltrano::ui
