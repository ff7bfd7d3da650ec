// The controlling side of the NAT lab as a program of its own, started in a
// lab host: runs this host's NAT type test, connects to a device by id and
// logs in, printing one "name: value" line per fact for the test to read.
//
//   natlab_peer --rendezvous HOST:PORT --key KEY [--id ID --password PW] [--udp | --webrtc ICE-URL]
//
// Without --id only the NAT test runs. Exit status 0 when everything asked
// for worked, 1 with an "error: " line otherwise.
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/e2e/natlab/lab_peer.hpp"

int main(int argc, char** argv) {
  marivolte::natlab::PeerOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--udp") {
      o.udp_punch = true;
    } else if (a == "--webrtc" && has_value) {
      o.webrtc_ice = argv[++i];
    } else if (a == "--rendezvous" && has_value) {
      o.rendezvous = argv[++i];
    } else if (a == "--key" && has_value) {
      o.key = argv[++i];
    } else if (a == "--id" && has_value) {
      o.device_id = argv[++i];
    } else if (a == "--password" && has_value) {
      o.password = argv[++i];
    } else {
      std::printf("error: unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  marivolte::natlab::configure_peer(o);
  auto nat = marivolte::natlab::run_nat_test();
  if (!nat.ok()) {
    std::printf("error: nat test: %s\n", nat.error().c_str());
    return 1;
  }
  std::printf("nat_type: %d\n", *nat);
  std::fflush(stdout);
  if (o.device_id.empty()) return 0;
  auto run = marivolte::natlab::connect_and_login(o);
  if (!run.ok()) {
    std::printf("error: connect: %s\n", run.error().c_str());
    return 1;
  }
  std::printf("leg: %s\ndirect: %d\nkeyed: %d\nconnect_ms: %llu\nlogin: %s\n", run->leg.c_str(),
              run->direct ? 1 : 0, run->keyed ? 1 : 0, static_cast<unsigned long long>(run->connect_ms),
              run->login.c_str());
  return run->login == "ok" ? 0 : 1;
}
