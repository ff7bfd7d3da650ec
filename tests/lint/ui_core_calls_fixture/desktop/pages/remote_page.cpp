// Listed by prefix: still allowed.
void RemotePage::x() { engine_.core().session_send_chat({}, {}); }
