/*
 * Picks one network interface and answers with the bytes of its hardware address. A call first
 * looks for a test override under the mutex; without one it lists the link-layer entries from
 * getifaddrs, orders them by index and hands them to the choice, which touches no system state and
 * so can run on made-up lists. When the listing fails, the list is empty and so is the answer.
 */
#include "network/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "dispatch/ThreadSafety.h"
#include "foundation/NoDestroy.h"

namespace network {

namespace {

constinit dispatch::Mutex gOverrideMutex;
std::optional<ns::Data>& overrideSlot() TV_REQUIRES(gOverrideMutex) {
  static ns::NoDestroy<std::optional<ns::Data>> bytes;  // a test's override, read by any thread until the end
  return *bytes;
}

// Also true for an empty address, because all_of holds over an empty range.
bool isAllZeros(const ns::Data& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Every interface with a link-layer entry, in index order.
std::vector<network_detail::InterfaceHardwareAddress> systemInterfaces() {
  // Keyed by interface index, so walking the map gives index order whatever order getifaddrs used.
  std::map<unsigned, network_detail::InterfaceHardwareAddress> byIndex;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // ifa_addr can be null for an interface without an address, and only AF_PACKET entries may be
    // read as sockaddr_ll.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Keeps the copy inside sll_addr, which holds 8 bytes, even if the reported length is larger;
    // Ethernet reports 6.
    const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
    network_detail::InterfaceHardwareAddress item;
    item.name = entry->ifa_name;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    item.address.assign(link->sll_addr, link->sll_addr + length);
    byIndex.emplace(static_cast<unsigned>(link->sll_ifindex), std::move(item));
  }
  freeifaddrs(list);
  std::vector<network_detail::InterfaceHardwareAddress> out;
  for (auto& [index, item] : byIndex) out.push_back(std::move(item));
  return out;
}

}  // namespace

ns::Data network_detail::choosePrimaryHardwareAddress(const std::vector<InterfaceHardwareAddress>& interfaces,
                                                      const std::optional<std::string>& configuredName) {
  for (const auto& item : interfaces) {
    if (configuredName) {
      // With a configured name the other interfaces are passed over, and the first match decides
      // even when its address is unusable. If no name matches, the loop runs out and the result is
      // empty.
      if (item.name != *configuredName) continue;
      return isAllZeros(item.address) ? ns::Data() : item.address;
    }
    if (!item.loopback && !item.address.empty() && !isAllZeros(item.address)) return item.address;
  }
  return {};
}

ns::Data primaryHardwareAddress() {
  {
    dispatch::MutexLock lock(gOverrideMutex);
    // An override of empty bytes still counts as set, so it is returned instead of asking the
    // system. The result is copied while the lock is held.
    if (overrideSlot()) return *overrideSlot();
  }
  std::optional<std::string> configured;
  if (const char* name = std::getenv("TARVOLEN_DEVICE_INTERFACE"); name && *name) configured = name;
  return network_detail::choosePrimaryHardwareAddress(systemInterfaces(), configured);
}

void setPrimaryHardwareAddressForTesting(std::optional<ns::Data> bytes) {
  dispatch::MutexLock lock(gOverrideMutex);
  overrideSlot() = std::move(bytes);
}

}  // namespace network
