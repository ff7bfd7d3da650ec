// A page through its model only.
void Page::load() { store_.loadRecent(); }
