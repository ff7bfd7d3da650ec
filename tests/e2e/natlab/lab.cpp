#include "tests/e2e/natlab/lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace marivolte::natlab {
namespace {
namespace fs = std::filesystem;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Status;

constexpr const char* kPrefix = "natlab-";
std::atomic<int> labs_made{0};

const char* host_name(Host h) {
  switch (h) {
    case Host::kWan: return "wan";
    case Host::kNatA: return "nat-a";
    case Host::kNatB: return "nat-b";
    case Host::kA: return "a";
    case Host::kB: return "b";
    case Host::kB2: return "b2";
  }
  return "?";
}

constexpr Host kAllHosts[] = {Host::kWan, Host::kNatA, Host::kNatB, Host::kA, Host::kB, Host::kB2};

}  // namespace

int NatLab::enter(const char* netns_path) {
  const int fd = ::open(netns_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  return r;
}

Status run_tool(const std::vector<std::string>& argv, const std::string& netns) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return make_error("pipe: " + std::string(std::strerror(errno)));
  const std::string path = netns.empty() ? "" : "/run/netns/" + netns;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (!path.empty() && NatLab::enter(path.c_str()) != 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return make_error("fork: " + std::string(std::strerror(errno)));
  }
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return ok_status();
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  if (!netns.empty()) cmd += " (in " + netns + ")";
  const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return make_error(cmd + " failed with " + std::to_string(code) + ": " + text);
}

std::string NatLab::unavailable_reason() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (!run_tool({"ip", "-V"}).ok()) return "the `ip` tool (iproute2) is not installed";
  if (!run_tool({"nft", "--version"}).ok()) return "the `nft` tool (nftables) is not installed";
  // Making a namespace is the real test of CAP_NET_ADMIN.
  const std::string probe = std::string(kPrefix) + std::to_string(::getpid()) + "-probe";
  auto st = run_tool({"ip", "netns", "add", probe});
  if (!st.ok()) return "cannot make network namespaces (CAP_NET_ADMIN): " + st.error();
  (void)run_tool({"ip", "netns", "del", probe});
  return "";
}

void NatLab::remove_leftovers() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const std::string rest = name.substr(std::string(kPrefix).size());
    const auto dash = rest.find('-');
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    } catch (const std::exception&) {
      continue;
    }
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its run is still going
    (void)run_tool({"ip", "netns", "del", name});
  }
}

std::string NatLab::netns(Host h) const { return prefix_ + "-" + host_name(h); }

Status NatLab::run_in(Host h, const std::function<void()>& f) const {
  const std::string path = netns_path(h);
  Status st = ok_status();
  std::thread t([&] {
    if (enter(path.c_str()) != 0) {
      st = make_error("setns " + path + ": " + std::strerror(errno));
      return;
    }
    f();
  });
  t.join();
  return st;
}

kmr_common::Result<std::unique_ptr<NatLab>> NatLab::create(LabShape shape) {
  remove_leftovers();
  std::unique_ptr<NatLab> lab(
      new NatLab(std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(labs_made++)));
  if (auto st = lab->build(shape); !st.ok()) return kmr_common::Error{st.error()};
  return lab;
}

NatLab::~NatLab() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)run_tool({"ip", "netns", "del", *it});
}

Status NatLab::build(LabShape shape) {
  for (Host h : kAllHosts) {
    if (auto st = run_tool({"ip", "netns", "add", netns(h)}); !st.ok()) return st;
    made_.push_back(netns(h));
    if (auto st = run_tool({"ip", "-n", netns(h), "link", "set", "lo", "up"}); !st.ok()) return st;
  }
  // Link names carry the pid too; they are made inside the lab's namespaces
  // and never appear in this machine's own.
  const std::string tag = "nl" + std::to_string(::getpid());
  auto link = [&](const char* suffix) { return tag + suffix; };
  std::vector<std::pair<std::vector<std::string>, Host>> steps;
  auto ip = [&](Host h, std::vector<std::string> args) {
    std::vector<std::string> argv{"ip", "-n", netns(h)};
    argv.insert(argv.end(), args.begin(), args.end());
    steps.push_back({std::move(argv), h});
  };
  // The wan is a router, so that a packet between the NATs crosses one hop
  // that counts down its TTL. Its own addresses sit on its loopback; on each
  // cable it answers the NAT's ARP for the rest of the /24.
  const std::string lan_br = link("bl");
  ip(Host::kWan, {"addr", "add", std::string(kServerIp) + "/32", "dev", "lo"});
  ip(Host::kWan, {"addr", "add", std::string(kStrangerIp) + "/32", "dev", "lo"});
  struct Router {
    Host nat;
    const char* wan_ip;
    const char* w;  // wan's end of the cable
    const char* g;  // router's wan side
  };
  for (const Router& r : {Router{Host::kNatA, kNatAIp, "wa", "ga"}, Router{Host::kNatB, kNatBIp, "wb", "gb"}}) {
    ip(Host::kWan, {"link", "add", link(r.w), "type", "veth", "peer", "name", link(r.g), "netns", netns(r.nat)});
    ip(Host::kWan, {"link", "set", link(r.w), "up"});
    ip(Host::kWan, {"route", "add", std::string(r.wan_ip) + "/32", "dev", link(r.w)});
    ip(r.nat, {"addr", "add", std::string(r.wan_ip) + "/24", "dev", link(r.g)});
    ip(r.nat, {"link", "set", link(r.g), "up"});
  }
  // a's LAN is one cable; b's is a bridge with b and b2 on it.
  ip(Host::kNatA, {"link", "add", link("la"), "type", "veth", "peer", "name", link("ha"), "netns", netns(Host::kA)});
  ip(Host::kNatA, {"addr", "add", "198.18.1.1/24", "dev", link("la")});
  ip(Host::kNatA, {"link", "set", link("la"), "up"});
  ip(Host::kNatB, {"link", "add", lan_br, "type", "bridge"});
  ip(Host::kNatB, {"addr", "add", "198.18.2.1/24", "dev", lan_br});
  ip(Host::kNatB, {"link", "set", lan_br, "up"});
  struct Lan {
    Host host;
    const char* ip;
    const char* router_side;
    const char* host_side;
    Host router;
    const char* gateway;
  };
  for (const Lan& l : {Lan{Host::kA, kHostAIp, "la", "ha", Host::kNatA, "198.18.1.1"},
                       Lan{Host::kB, kHostBIp, "lb", "hb", Host::kNatB, "198.18.2.1"},
                       Lan{Host::kB2, kHostB2Ip, "lc", "hc", Host::kNatB, "198.18.2.1"}}) {
    if (l.host != Host::kA) {
      ip(l.router, {"link", "add", link(l.router_side), "type", "veth", "peer", "name", link(l.host_side), "netns",
                    netns(l.host)});
      ip(l.router, {"link", "set", link(l.router_side), "master", lan_br, "up"});
    }
    ip(l.host, {"addr", "add", std::string(l.ip) + "/24", "dev", link(l.host_side)});
    ip(l.host, {"link", "set", link(l.host_side), "up"});
    ip(l.host, {"route", "add", "default", "via", l.gateway});
  }
  for (auto& [argv, h] : steps) {
    if (auto st = run_tool(argv); !st.ok()) return st;
  }
  for (const std::string& key : {std::string("net.ipv4.ip_forward=1"), "net.ipv4.conf." + link("wa") + ".proxy_arp=1",
                                 "net.ipv4.conf." + link("wb") + ".proxy_arp=1"}) {
    if (auto st = run_tool({"sysctl", "-q", "-w", key}, netns(Host::kWan)); !st.ok()) return st;
  }
  struct Nat {
    Host nat;
    const char* g;
    NatKind kind;
  };
  for (const Nat& n : {Nat{Host::kNatA, "ga", shape.nat_a}, Nat{Host::kNatB, "gb", shape.nat_b}}) {
    if (auto st = run_tool({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}, netns(n.nat)); !st.ok()) return st;
    const std::string table = "natlab_" + std::to_string(::getpid());
    const std::string wan = "\"" + link(n.g) + "\"";
    std::string script = "add table ip " + table + "\n" + "add chain ip " + table +
                         " post { type nat hook postrouting priority srcnat; policy accept; }\n";
    if (n.kind == NatKind::kSymmetric) {
      script += "add rule ip " + table + " post oifname " + wan + " masquerade random\n";
    } else {
      // Masquerade alone filters by endpoint: a peer's first punch packet
      // arriving before this side's own becomes a local conntrack entry that
      // moves this side's mapping to another port.
      script += "add rule ip " + table + " post oifname " + wan + " masquerade\n";
    }
    if (n.kind == NatKind::kFullCone) {
      // It also admits whatever comes to a mapped port.
      script += "add chain ip " + table + " outbound { type filter hook forward priority filter; policy accept; }\n";
      script += "add chain ip " + table + " inbound { type nat hook prerouting priority dstnat; policy accept; }\n";
      for (const char* proto : {"udp", "tcp"}) {
        const std::string map = std::string(proto) + "_ports";
        script += "add map ip " + table + " " + map +
                  " { type inet_service : ipv4_addr; flags dynamic,timeout; timeout 120s; }\n";
        script += "add rule ip " + table + " outbound oifname " + wan + " meta l4proto " + proto + " update @" + map +
                  " { " + proto + " sport timeout 120s : ip saddr }\n";
        script += "add rule ip " + table + " inbound iifname " + wan + " meta l4proto " + proto + " dnat ip to " + proto +
                  " dport map @" + map + "\n";
      }
    }
    const std::string file = "/tmp/" + prefix_ + "-" + host_name(n.nat) + ".nft";
    {
      std::ofstream f(file);
      f << script;
    }
    auto st = run_tool({"nft", "-f", file}, netns(n.nat));
    std::error_code ec;
    fs::remove(file, ec);
    if (!st.ok()) return st;
  }
  return ok_status();
}

}  // namespace marivolte::natlab
