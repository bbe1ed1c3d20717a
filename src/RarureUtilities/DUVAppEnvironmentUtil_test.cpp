/*
 * Checks the environment facts from three sides: parsing of hand-built image bytes, the answers
 * for the real test process, and store detection over a temporary main bundle. The table-driven
 * tests name most of their cases through SCOPED_TRACE, so a failure points at its row. Bundle,
 * encryption and process-info overrides are process-wide state, so the tests that set them also
 * clear them; otherwise later tests would see replaced values. Values cached inside the code under
 * test are only compared with the machine's own data, since a test cannot reset them.
 */
#include "RarureUtilities/DUVAppEnvironmentUtil.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <initializer_list>

#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"
#include "testsupport/TestHome.h"

namespace {

// One load command for image(). Keeping the declared size apart from the bytes present lets a case
// lie about its length: {kSegment64, 0, 0, 72} declares size 0 but occupies 72 bytes.
struct Command {
  std::uint32_t cmd;
  std::uint32_t size;  // as written into the command
  std::uint32_t cryptId = 0;
  std::size_t bytes = 0;  // bytes actually present (0: `size`)
};

// Appends the word in the host's byte order, which is how the parser's memcpy reads it back.
void put(std::vector<std::uint8_t>& out, std::uint32_t w) {
  std::uint8_t b[4];
  std::memcpy(b, &w, 4);
  out.insert(out.end(), b, b + 4);
}

// A Mach-O image: header then the given commands, each padded (or cut) to its byte count.
std::vector<std::uint8_t> image(bool is64, std::uint32_t fileType, std::uint32_t count,
                                std::initializer_list<Command> commands) {
  std::vector<std::uint8_t> out;
  put(out, is64 ? 0xFEEDFACF : 0xFEEDFACE);
  put(out, is64 ? 0x01000007 : 7);  // CPU type
  put(out, 3);                      // CPU subtype
  put(out, fileType);
  // The count is written as given and need not match the commands that follow, so cases can claim
  // too many or too few.
  put(out, count);
  put(out, 0);  // size of the commands (not relied on)
  put(out, 0);  // flags
  // The 64-bit header has an eighth word, making it 32 bytes instead of 28. Without it the parser
  // would look for the first command 4 bytes too late.
  if (is64) put(out, 0);
  for (const auto& c : commands) {
    std::vector<std::uint8_t> body;
    // Each command gets the five words of an encryption command, whatever its type. For a segment
    // command the extra words are just filler, as the parser reads only its command and size.
    put(body, c.cmd);
    put(body, c.size);
    put(body, 0x4000);  // crypt offset
    put(body, 0x1000);  // crypt size
    put(body, c.cryptId);
    const std::size_t want = c.bytes ? c.bytes : c.size;
    // Pads with zeros up to the wanted length or cuts the 20 bytes down. A length of 6, for
    // example, leaves the command word and half of the size word.
    body.resize(want, 0);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

constexpr std::uint32_t kExecute = 2, kDylib = 6, kEnc32 = 33, kEnc64 = 44, kSegment64 = 0x19;
using E = DUVImageEncryption;

// Covers the three outcomes, with emphasis on malformed input: a walk that has to stop early in an
// executable yields Unencrypted, while a bad or short header yields NotExecutable.
TEST(DUVAppEnvironmentUtil, EncryptionProbeOverSyntheticImages) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    E expected;
  };
  // Some rows traced: crypt ID 7 counts as encrypted because any non-zero value does. A declared
  // size of 0x10000 with 72 bytes left ends the walk. A 12-byte encryption command passes the
  // general size check but is too short to hold a crypt ID.
  const Case cases[] = {
      {"64-bit encrypted", image(true, kExecute, 1, {{kEnc64, 24, 1}}), E::Encrypted},
      {"64-bit crypt ID 0", image(true, kExecute, 1, {{kEnc64, 24, 0}}), E::Unencrypted},
      {"64-bit ignores the 32-bit command", image(true, kExecute, 1, {{kEnc32, 20, 1}}), E::Unencrypted},
      {"32-bit encrypted", image(false, kExecute, 1, {{kEnc32, 20, 1}}), E::Encrypted},
      {"32-bit ignores the 64-bit command", image(false, kExecute, 1, {{kEnc64, 24, 1}}), E::Unencrypted},
      {"after a segment command", image(true, kExecute, 2, {{kSegment64, 72}, {kEnc64, 24, 7}}), E::Encrypted},
      {"the first encryption command decides", image(true, kExecute, 2, {{kEnc64, 24, 0}, {kEnc64, 24, 1}}),
       E::Unencrypted},
      {"no load commands", image(true, kExecute, 0, {{kEnc64, 24, 1}}), E::Unencrypted},
      {"walk stops at the command count", image(true, kExecute, 1, {{kSegment64, 72}, {kEnc64, 24, 1}}),
       E::Unencrypted},
      {"no encryption command", image(true, kExecute, 1, {{kSegment64, 72}}), E::Unencrypted},
      {"dynamic library", image(true, kDylib, 1, {{kEnc64, 24, 1}}), E::NotExecutable},
      {"zero command size", image(true, kExecute, 0xFFFFFFFF, {{kSegment64, 0, 0, 72}, {kEnc64, 24, 1}}),
       E::Unencrypted},
      {"command size below its header", image(true, kExecute, 2, {{kSegment64, 4, 0, 72}, {kEnc64, 24, 1}}),
       E::Unencrypted},
      {"command size past the image", image(true, kExecute, 2, {{kSegment64, 0x10000, 0, 72}}), E::Unencrypted},
      {"encryption command cut short", image(true, kExecute, 1, {{kEnc64, 12, 1, 12}}), E::Unencrypted},
      {"count beyond the commands present", image(false, kExecute, 0xFFFFFFFF, {{kSegment64, 56}}), E::Unencrypted},
      {"half a command header", image(true, kExecute, 1, {{kEnc64, 24, 1, 6}}), E::Unencrypted},
      {"truncated header", {0xCF, 0xFA, 0xED, 0xFE, 7, 0, 0, 1, 3, 0}, E::NotExecutable},
      {"64-bit header cut after 28 bytes",
       [] {
         auto b = image(true, kExecute, 0, {});
         // 28 bytes pass the parser's first length check, so this case reaches the second one,
         // which wants 32 once the magic says 64-bit.
         b.resize(28);
         return b;
       }(),
       E::NotExecutable},
      {"ELF header",
       {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x3E, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       E::NotExecutable},
      {"empty", {}, E::NotExecutable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so that reading past the end is caught.
    std::vector<std::uint8_t> exact(c.bytes);
    EXPECT_EQ(DUVImageEncryptionOfImage(exact), c.expected);
  }
}

// Runs the real probe over the images of the test process. It needs the encryption override to be
// unset, which is why StoreBundle clears it in TearDown.
TEST(DUVAppEnvironmentUtil, ThisProcessIsNotAnEncryptedStoreBuild) {
  EXPECT_FALSE(IsAppEncrypted());
  EXPECT_FALSE(DUVAppEnvironmentUtil::isFromAppStore());
}

TEST(DUVAppEnvironmentUtil, SysctlValueReadsAtMostItsSize) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NUL in the view; a conversion from a plain char pointer would
  // stop before it and leave nothing to test.
  EXPECT_EQ(DUVStringFromSysctlValue("MacBookPro18,3\0"sv), "MacBookPro18,3");
  EXPECT_EQ(DUVStringFromSysctlValue("abc\0garbage"sv), "abc");
  // No terminating NUL: the value ends where its size says.
  EXPECT_EQ(DUVStringFromSysctlValue(std::string_view("abcdef", 3)), "abc");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so decoding fails.
  EXPECT_EQ(DUVStringFromSysctlValue("\xC3\x28"sv), std::nullopt);
  EXPECT_EQ(DUVAppEnvironmentUtil::getSysctlEntry("no.such.entry"), std::nullopt);
  EXPECT_EQ(DUVAppEnvironmentUtil::getSysctlEntry(nullptr), std::nullopt);
}

// The expected source depends on the machine running the test: firmware name when there is one,
// otherwise the uname machine. The test therefore repeats the choice instead of fixing a string.
TEST(DUVAppEnvironmentUtil, DeviceModelFallsBackToTheMachineName) {
  const std::string model = DUVAppEnvironmentUtil::deviceModel();
  EXPECT_FALSE(model.empty());
  // A second call has to return the same text as the first, which comes from the stored value.
  EXPECT_EQ(DUVAppEnvironmentUtil::deviceModel(), model);
  auto firmware = DUVAppEnvironmentUtil::deviceSimulatorModel();
  if (firmware && !firmware->empty()) {
    EXPECT_EQ(model, *firmware);
  } else {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(model, names.machine);
  }
}

TEST(DUVAppEnvironmentUtil, FixedAnswers) {
  EXPECT_FALSE(DUVAppEnvironmentUtil::isSimulator());
  EXPECT_FALSE(DUVAppEnvironmentUtil::isAppExtension());
  EXPECT_FALSE(DUVAppEnvironmentUtil::isAppClip());
  EXPECT_TRUE(DUVAppEnvironmentUtil::supportsBackgroundURLSessionUploads());
  EXPECT_EQ(DUVAppEnvironmentUtil::applePlatform(), "macos");
  EXPECT_EQ(DUVAppEnvironmentUtil::appleDevicePlatform(), "macos");
  EXPECT_EQ(DUVAppEnvironmentUtil::deploymentType(), "swiftpm");
  EXPECT_EQ(DUVNetworkInfo::getNetworkType(), -1);
  EXPECT_EQ(DUVNetworkInfo::getNetworkRadioType(), "");
}

// A main bundle with an optional receipt and Info.plist switch.
class StoreBundle : public ::testing::Test {
 protected:
  // Builds the bundle on disk before installing it as the main bundle. A null receipt creates no
  // receipt file, and a nullopt check leaves the key out of Info.plist, which differs from storing
  // false. It returns void because gtest's ASSERT macros need that.
  void make(const char* receipt, std::optional<ns::Value> check) {
    if (receipt) {
      ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(dir_.path() + "/_MASReceipt", true, nullptr));
      std::ofstream(dir_.path() + "/_MASReceipt/" + receipt) << "receipt";
    }
    ns::Dictionary info{{"CFBundleIdentifier", "com.example.vpn"}};
    if (check) info["VivodivuAppStoreReceiptURLCheckEnabled"] = *check;
    auto bytes = ns::PropertyList::write(ns::Value(info), ns::PropertyList::Format::XML, nullptr);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(ns::FileManager::writeAtomically(dir_.path() + "/Info.plist", *bytes, nullptr));
    ns::Bundle::setMainBundleForTest(std::make_shared<ns::Bundle>(dir_.path()));
  }
  // Runs after a failed assertion too, so neither the replaced bundle nor the encryption override
  // leaks into other tests.
  void TearDown() override {
    ns::Bundle::resetMainBundleForTest();
    DUVAppEnvironmentUtil::setAppEncryptedForTest(std::nullopt);
  }
  testsupport::TempDir dir_;
};

// Each row sets the encryption answer directly, so fromStore depends only on the receipt, the
// switch and that flag. With the switch off, a sandbox receipt is no longer recognized, and an
// encrypted build counts as coming from the store.
TEST_F(StoreBundle, SandboxReceiptAndItsSwitch) {
  struct Case {
    const char* name;
    const char* receipt;
    std::optional<ns::Value> check;
    bool encrypted;
    bool sandbox;
    bool fromStore;
  };
  const Case cases[] = {
      {"store receipt, encrypted", "receipt", std::nullopt, true, false, true},
      {"sandbox receipt, encrypted", "sandboxReceipt", std::nullopt, true, true, false},
      {"sandbox receipt, check switched off", "sandboxReceipt", ns::Value(false), true, false, true},
      {"sandbox receipt, check off as integer 0", "sandboxReceipt", ns::Value(0), true, false, true},
      {"sandbox receipt, check on", "sandboxReceipt", ns::Value(true), true, true, false},
      {"sandbox receipt, check as a string is ignored", "sandboxReceipt", ns::Value("NO"), true, true, false},
      {"no receipt, encrypted", nullptr, std::nullopt, true, false, true},
      {"store receipt, development build", "receipt", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is shared by all rows. Without this removal a receipt from an earlier row
    // would remain, and the "no receipt" row would not test an absent one.
    ns::FileManager::removeItemAtPath(dir_.path() + "/_MASReceipt", nullptr);
    make(c.receipt, c.check);
    DUVAppEnvironmentUtil::setAppEncryptedForTest(c.encrypted);
    EXPECT_EQ(DUVAppEnvironmentUtil::isAppStoreReceiptSandbox(), c.sandbox);
    EXPECT_EQ(DUVAppEnvironmentUtil::isFromAppStore(), c.fromStore);
  }
}

}  // namespace

namespace {

// Reports a version chosen by the test, so that formatting can be checked without depending on the
// running kernel.
class FixedVersionProcessInfo : public ns::ProcessInfo {
 public:
  explicit FixedVersionProcessInfo(ns::OperatingSystemVersion v) : version_(v) {}
  ns::OperatingSystemVersion operatingSystemVersion() const override { return version_; }

 private:
  ns::OperatingSystemVersion version_;
};

// The rows cover a dropped zero patch, a kept patch and numbers of more than one digit. The last
// part then checks that clearing the override brings back the real object.
TEST(DUVAppEnvironmentUtil, SystemVersionThroughAReplacedProcessInfo) {
  struct Case {
    ns::OperatingSystemVersion version;
    const char* expected;
  };
  const Case cases[] = {
      {{14, 0, 0}, "14.0"},   {{13, 6, 1}, "13.6.1"},   {{12, 0, 0}, "12.0"},
      {{15, 1, 2}, "15.1.2"}, {{6, 18, 44}, "6.18.44"}, {{0, 0, 0}, "0.0"},
  };
  for (const auto& c : cases) {
    DUVAppEnvironmentUtil::setProcessInfoForTest(std::make_shared<FixedVersionProcessInfo>(c.version));
    EXPECT_EQ(DUVAppEnvironmentUtil::systemVersion(), c.expected);
  }
  // Cleared: the running system again, from the kernel release.
  DUVAppEnvironmentUtil::setProcessInfoForTest(nullptr);
  // Read straight from the shared object, bypassing the override, so the comparison would fail if
  // the last row's replacement were still in place.
  auto running = ns::ProcessInfo::processInfo()->operatingSystemVersion();
  std::string expected = std::to_string(running.majorVersion) + "." + std::to_string(running.minorVersion);
  if (running.patchVersion) expected += "." + std::to_string(running.patchVersion);
  EXPECT_EQ(DUVAppEnvironmentUtil::systemVersion(), expected);
  // Shows that a real version was found; two sides that both read "0.0" would otherwise agree.
  EXPECT_GT(running.majorVersion, 0);
}

}  // namespace
