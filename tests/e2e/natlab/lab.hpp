// A small network of real Linux NATs for one test, in network namespaces:
//
//   wan    a router: 203.0.113.1 (the servers) and 203.0.113.66 (a stranger)
//   nat-a  203.0.113.10 on its own cable to wan, 198.18.1.1 on a's LAN
//   nat-b  203.0.113.20 on its own cable to wan, 198.18.2.1 on b's LAN bridge
//   a      198.18.1.2            b 198.18.2.2            b2 198.18.2.3
//
// The wan routes between the NATs (one hop, as on the internet), answering
// their ARP for the rest of 203.0.113.0/24. A port-restricted router is
// plain "masquerade", the Linux default: it keeps the source port and lets
// in only replies (and whatever its own connection tracking takes for a
// reply). A full-cone one also lets in what comes to a mapped port from
// anywhere; a symmetric one uses "masquerade random", so each destination
// gets its own port. Every name (namespaces, links, nft tables) carries the prefix
// "natlab-<pid>-<n>" of this process and lab, so parallel runs never meet;
// create() first removes the namespaces of runs whose process is gone.
//
// Lifecycle: create() builds everything or removes what it made and fails;
// the destructor removes the namespaces (with them their links and tables).
// Whatever lives in a namespace (a socket, a process) must end before.
// Methods may be called from any thread; run_in() blocks on its thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::natlab {

enum class Host { kWan, kNatA, kNatB, kA, kB, kB2 };
enum class NatKind { kPortRestricted, kFullCone, kSymmetric };

inline constexpr const char* kServerIp = "203.0.113.1";
inline constexpr const char* kStrangerIp = "203.0.113.66";
inline constexpr const char* kNatAIp = "203.0.113.10";
inline constexpr const char* kNatBIp = "203.0.113.20";
inline constexpr const char* kHostAIp = "198.18.1.2";
inline constexpr const char* kHostBIp = "198.18.2.2";
inline constexpr const char* kHostB2Ip = "198.18.2.3";

struct LabShape {
  NatKind nat_a = NatKind::kPortRestricted;
  NatKind nat_b = NatKind::kPortRestricted;
};

// Runs a tool (argv[0] looked up in PATH), in `netns` when not empty; its
// output is part of the error.
kmr_common::Status run_tool(const std::vector<std::string>& argv, const std::string& netns = "");

class NatLab {
 public:
  // Empty when this machine can build labs, else why not (no root, no
  // CAP_NET_ADMIN, `ip` or `nft` missing).
  static std::string unavailable_reason();
  static kmr_common::Result<std::unique_ptr<NatLab>> create(LabShape shape);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  std::string netns(Host h) const;
  // Moves the calling thread into h's namespace (a child after fork uses it
  // before exec). Async-signal-safe.
  static int enter(const char* netns_path);
  std::string netns_path(Host h) const { return "/run/netns/" + netns(h); }
  // Runs f on a new thread inside h's namespace and waits for it; threads
  // and sockets f creates stay in that namespace.
  kmr_common::Status run_in(Host h, const std::function<void()>& f) const;
  // Removes the namespaces of labs whose process is gone.
  static void remove_leftovers();

 private:
  explicit NatLab(std::string prefix) : prefix_(std::move(prefix)) {}
  kmr_common::Status build(LabShape shape);
  std::string prefix_;
  std::vector<std::string> made_;
};

}  // namespace marivolte::natlab
