/*
 * Checks the choice on a made-up interface list, so the results do not depend on the machine, then
 * the public call with an override, with a configured interface and with neither. The override and
 * the environment variable are process-wide, so the second test clears each before moving on.
 */
#include "network/NetworkInterfaces.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using network::network_detail::choosePrimaryHardwareAddress;
using network::network_detail::InterfaceHardwareAddress;

TEST(NetworkInterfaces, ThePrimaryAddressIsTheConfiguredOrTheFirstRealInterfaces) {
  const ns::Data eth = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  const ns::Data wlan = {0x3c, 0x22, 0xfb, 0x01, 0x02, 0x03};
  // Three unusable entries come first (loopback, no bytes, all zeros), so the automatic choice
  // must pass over each of them and stop at enp3s0, although wlp2s0 would qualify too.
  const std::vector<InterfaceHardwareAddress> system = {
      {"lo", true, {0, 0, 0, 0, 0, 0}},
      {"tun0", false, {}},
      {"dummy0", false, {0, 0, 0, 0, 0, 0}},
      {"enp3s0", false, eth},
      {"wlp2s0", false, wlan},
  };
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    ns::Data expected;
  };
  // The last three cases expect an empty result rather than a fallback to enp3s0.
  const Case cases[] = {
      {"first real interface", std::nullopt, eth},
      {"configured interface", "wlp2s0", wlan},
      {"configured interface without an address", "tun0", {}},
      {"configured loopback has only zeros", "lo", {}},
      {"configured interface that does not exist", "en0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choosePrimaryHardwareAddress(system, c.configured), c.expected);
  }
  EXPECT_TRUE(choosePrimaryHardwareAddress({{"lo", true, {0, 0, 0, 0, 0, 0}}}, std::nullopt).empty());
}

TEST(NetworkInterfaces, TestsInjectTheBytesAndTheSystemAnswersOtherwise) {
  network::setPrimaryHardwareAddressForTesting(ns::Data{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(network::primaryHardwareAddress(), (ns::Data{1, 2, 3, 4, 5, 6}));
  network::setPrimaryHardwareAddressForTesting(ns::Data());
  EXPECT_TRUE(network::primaryHardwareAddress().empty());
  network::setPrimaryHardwareAddressForTesting(std::nullopt);
  // The loopback is never the answer, however the machine is set up.
  setenv("TARVOLEN_DEVICE_INTERFACE", "lo", 1);
  EXPECT_TRUE(network::primaryHardwareAddress().empty());
  unsetenv("TARVOLEN_DEVICE_INTERFACE");
  const auto address = network::primaryHardwareAddress();
  // Both outcomes pass because the machine running the test may have only a loopback.
  EXPECT_TRUE(address.empty() || address.size() >= 6);
}

}  // namespace
