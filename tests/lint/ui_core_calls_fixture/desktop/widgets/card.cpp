// A widget that calls the core itself.
void Card::load() {
  engine_.core().main_load_recent_peers();
}
