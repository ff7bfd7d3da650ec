#include "kmr_common/config/system_hooks.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "kmr_common/config/machine_uid_cache.hpp"
#include "kmr_common/config/text_util.hpp"

namespace kmr_common::config {
namespace {

std::mutex& hooks_mu() {
  static auto* m = new std::mutex;
  return *m;
}

SystemHooks& installed() {
  static auto* h = new SystemHooks;
  return *h;
}

}  // namespace

void set_system_hooks(SystemHooks hooks) {
  std::lock_guard g(hooks_mu());
  installed() = std::move(hooks);
}

SystemHooks system_hooks() {
  SystemHooks h;
  {
    std::lock_guard g(hooks_mu());
    h = installed();
  }
  if (!h.machine_id) h.machine_id = read_system_machine_id;
  if (!h.host_name) h.host_name = read_system_host_name;
  if (!h.hardware_addresses) h.hardware_addresses = read_system_hardware_addresses;
  if (!h.effective_uid) h.effective_uid = [] { return static_cast<uint32_t>(::geteuid()); };
  if (!h.pause) h.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return h;
}

Result<std::string> read_system_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return make_error(std::strerror(errno));
  std::string name(buf);
  if (!is_valid_utf8(name)) return make_error("host name is not valid UTF-8");
  return name;
}

Result<std::vector<HardwareAddress>> read_system_hardware_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return make_error(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<HardwareAddress> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    HardwareAddress h;
    std::memcpy(h.data(), ll->sll_addr, 6);
    out.push_back(h);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace kmr_common::config
