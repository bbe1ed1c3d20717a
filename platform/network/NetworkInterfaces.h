#pragma once
// The hardware (link-layer) address that identifies this machine, as the
// address of its primary Ethernet interface does elsewhere.
//
// The interface is the one named by $TARVOLEN_DEVICE_INTERFACE when that is
// set and not empty (only that one: when it has no address there is none);
// otherwise the first interface, in the kernel's index order, that is not
// the loopback and has a hardware address that is not all zeros (tunnels
// and the loopback have none worth the name). Read from the system at each
// call; any thread.

#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace network {

// The address's bytes (six for Ethernet); empty when there is none.
ns::Data primaryHardwareAddress();

// Test hook: primaryHardwareAddress() answers these bytes (empty: no
// address) until it is called with nullopt.
void setPrimaryHardwareAddressForTesting(std::optional<ns::Data> bytes);

namespace network_detail {
struct InterfaceHardwareAddress {
  std::string name;
  bool loopback = false;
  ns::Data address;
};
// The choice above among interfaces given in index order.
ns::Data choosePrimaryHardwareAddress(const std::vector<InterfaceHardwareAddress>& interfaces,
                                      const std::optional<std::string>& configuredName);
}  // namespace network_detail

}  // namespace network
