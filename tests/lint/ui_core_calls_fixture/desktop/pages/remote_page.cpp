// The by-name transport under the typed face.
void RemotePage::x(BridgeTransport& wire) { wire.callSync("session_send_chat", {}); }
