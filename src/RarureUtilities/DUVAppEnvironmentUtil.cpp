/*
 * Derives facts about the running process and machine from loaded images, the main bundle,
 * firmware data and the kernel. The store check first rules out a simulator and a sandbox receipt,
 * then relies on the encryption probe, which passes the header segment of loaded images to a
 * parser that works on a bounded byte span. Both model getters go through the same raw reader and
 * decoder, and keep their result in a function-local static. Two process-wide test overrides, one
 * atomic and one guarded by a mutex, are consulted on each call, so they can change while the
 * process runs.
 */
#include "RarureUtilities/DUVAppEnvironmentUtil.h"

#include <elf.h>
#include <link.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "dispatch/ThreadSafety.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/NoDestroy.h"
#include "foundation/Unicode.h"

namespace {

constexpr std::uint32_t kMachOMagic32 = 0xFEEDFACE;
constexpr std::uint32_t kMachOMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kMachOFileTypeExecute = 2;
constexpr std::uint32_t kLoadCommandEncryptionInfo = 33;
constexpr std::uint32_t kLoadCommandEncryptionInfo64 = 44;
constexpr std::size_t kHeaderSize32 = 28;
constexpr std::size_t kHeaderSize64 = 32;
constexpr std::size_t kLoadCommandMinSize = 8;
// Counted from the start of the command: four 32-bit words (command, size, crypt offset, crypt
// size) come before the crypt ID.
constexpr std::size_t kCryptIdOffset = 16;

// Loaded images are always in the machine's own byte order.
std::uint32_t word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Copying avoids an unaligned read through a cast pointer. There is no bounds check here, so the
  // caller must already know that offset + 4 bytes lie inside the span.
  std::uint32_t w;
  std::memcpy(&w, bytes.data() + offset, sizeof w);
  return w;
}

dispatch::Mutex processInfoMutex;
// A test's override, read on any thread until the end.
std::shared_ptr<ns::ProcessInfo>& processInfoOverride() TV_REQUIRES(processInfoMutex) {
  static ns::NoDestroy<std::shared_ptr<ns::ProcessInfo>> processInfo;
  return *processInfo;
}

// 0: the probe decides; 1: not encrypted; 2: encrypted.
std::atomic<int> encryptedOverride{0};

bool probeLoadedImages() {
  DUVImageEncryption found = DUVImageEncryption::NotExecutable;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* context) -> int {
        auto& result = *static_cast<DUVImageEncryption*>(context);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          // The readable segment that starts at the image's first byte holds its header.
          if (ph.p_type != PT_LOAD || ph.p_offset != 0 || !(ph.p_flags & PF_R)) continue;
          // p_vaddr is relative to the load address, so the two are added. The span ends at
          // p_filesz, which keeps the parser within the file-backed part of the segment.
          std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + ph.p_vaddr),
                                              ph.p_filesz);
          result = DUVImageEncryptionOfImage(image);
          break;
        }
        // A non-zero return stops dl_iterate_phdr, so later images cannot overwrite the answer.
        return result == DUVImageEncryption::NotExecutable ? 0 : 1;  // the first executable decides
      },
      &found);
  return found == DUVImageEncryption::Encrypted;
}

// The platform's stand-in for sysctlbyname: the raw bytes of a setting.
std::optional<std::string> readSystemSetting(const char* name) {
  if (std::strcmp(name, "hw.model") == 0) {
    // The product name from the firmware tables the kernel exposes.
    std::ifstream f("/sys/class/dmi/id/product_name", std::ios::binary);
    if (!f) return std::nullopt;
    std::string value(256, '\0');
    f.read(value.data(), static_cast<std::streamsize>(value.size()));
    // A name shorter than 256 bytes makes read() hit the end of the file and set the stream's fail
    // state, but gcount() still gives the bytes received. A longer name is cut at 256.
    value.resize(static_cast<std::size_t>(f.gcount()));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    if (value.empty()) return std::nullopt;
    // The terminator gives the value the shape of a raw C string setting; DUVStringFromSysctlValue
    // cuts it off again.
    value.push_back('\0');
    return value;
  }
  return std::nullopt;
}

}  // namespace

DUVImageEncryption DUVImageEncryptionOfImage(std::span<const std::uint8_t> image) {
  // The smaller header size is enough to read the magic, the file type at 12 and the command count
  // at 16. Only after the magic is known can the 64-bit size be required.
  if (image.size() < kHeaderSize32) return DUVImageEncryption::NotExecutable;
  const std::uint32_t magic = word(image, 0);
  if (magic != kMachOMagic32 && magic != kMachOMagic64) return DUVImageEncryption::NotExecutable;
  const bool is64 = magic == kMachOMagic64;
  const std::size_t headerSize = is64 ? kHeaderSize64 : kHeaderSize32;
  if (image.size() < headerSize || word(image, 12) != kMachOFileTypeExecute) return DUVImageEncryption::NotExecutable;

  const std::uint32_t commandCount = word(image, 16);
  const std::uint32_t wanted = is64 ? kLoadCommandEncryptionInfo64 : kLoadCommandEncryptionInfo;
  std::size_t offset = headerSize;
  for (std::uint32_t i = 0; i < commandCount; ++i) {
    // This cannot wrap: offset starts within the image and grows only by sizes already checked
    // against remaining. Each step advances at least 8 bytes, so even a count of 0xFFFFFFFF ends
    // with the image.
    const std::size_t remaining = image.size() - offset;
    if (remaining < kLoadCommandMinSize) break;
    const std::uint32_t command = word(image, offset);
    const std::uint32_t size = word(image, offset + 4);
    // A size below a command's own header would never advance; one past the
    // end would walk out of the image. Either ends the walk.
    if (size < kLoadCommandMinSize || size > remaining) break;
    if (command == wanted) {
      // The crypt ID occupies bytes 16 to 19, so a command below 20 bytes does not hold one, and
      // the image then counts as unencrypted.
      if (size < kCryptIdOffset + 4) break;
      return word(image, offset + kCryptIdOffset) != 0 ? DUVImageEncryption::Encrypted
                                                       : DUVImageEncryption::Unencrypted;
    }
    offset += size;
  }
  return DUVImageEncryption::Unencrypted;
}

bool IsAppEncrypted() {
  switch (encryptedOverride.load()) {
    case 1: return false;
    case 2: return true;
    default: break;
  }
  // Reached only when no override is set, so a test's override never ends up in the cached value.
  // Initialization of the static is thread-safe and runs the probe once.
  static const bool encrypted = probeLoadedImages();
  return encrypted;
}

std::optional<std::string> DUVStringFromSysctlValue(std::string_view raw) {
  // The cut comes before the UTF-8 check, so bytes after the first NUL cannot make a good value
  // fail: "abc\0garbage" gives "abc".
  if (auto nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  if (!ns::isValidUTF8(raw)) return std::nullopt;
  return std::string(raw);
}

void DUVAppEnvironmentUtil::setAppEncryptedForTest(std::optional<bool> encrypted) {
  encryptedOverride.store(encrypted ? (*encrypted ? 2 : 1) : 0);
}

bool DUVAppEnvironmentUtil::isFromAppStore() {
  if (isSimulator()) return false;
  // A sandbox receipt outweighs the encryption state, so an encrypted executable with such a
  // receipt still gives false.
  if (isAppStoreReceiptSandbox()) return false;
  return IsAppEncrypted();
}

bool DUVAppEnvironmentUtil::isAppStoreReceiptSandbox() {
  auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return false;
  ns::Value check = bundle->objectForInfoDictionaryKey("VivodivuAppStoreReceiptURLCheckEnabled");
  // Only a numeric zero turns the check off. A missing key or a string such as "NO" leaves it on.
  if (check.isNumber() && check.numberAsDouble() == 0) return false;
  auto receipt = bundle->appStoreReceiptURL();
  if (!receipt) return false;
  return ns::FileManager::lastPathComponent(*receipt) == "sandboxReceipt";
}

std::optional<std::string> DUVAppEnvironmentUtil::getSysctlEntry(const char* name) {
  if (!name) return std::nullopt;
  auto raw = readSystemSetting(name);
  if (!raw || raw->empty()) return std::nullopt;
  return DUVStringFromSysctlValue(*raw);
}

std::string DUVAppEnvironmentUtil::deviceModel() {
  // Never destroyed: the user agent of installations work, which the ordered shutdown does not own, reads it.
  static const ns::NoDestroy<std::string> model([] {
    auto entry = getSysctlEntry("hw.model");
    if (entry && !entry->empty()) return *entry;
    utsname names{};
    // strnlen bounds the read to the field, whether or not it holds a terminator.
    if (uname(&names) == 0) return std::string(names.machine, strnlen(names.machine, sizeof names.machine));
    return entry.value_or("");
  }());
  return *model;
}

std::optional<std::string> DUVAppEnvironmentUtil::deviceSimulatorModel() {
  static const std::optional<std::string>& model =
      ns::neverDestroyed<std::optional<std::string>>(getSysctlEntry("hw.model"));
  return model;
}

std::shared_ptr<ns::ProcessInfo> DUVAppEnvironmentUtil::processInfo() {
  {
    dispatch::MutexLock lock(processInfoMutex);
    // The shared_ptr is copied while the lock is held, so the caller's object stays alive if
    // another thread replaces the override. The lock is released before the shared object is
    // fetched.
    if (processInfoOverride()) return processInfoOverride();
  }
  return ns::ProcessInfo::processInfo();
}

void DUVAppEnvironmentUtil::setProcessInfoForTest(std::shared_ptr<ns::ProcessInfo> processInfo) {
  dispatch::MutexLock lock(processInfoMutex);
  processInfoOverride() = std::move(processInfo);
}

std::string DUVAppEnvironmentUtil::systemVersion() {
  ns::OperatingSystemVersion version;
  if (auto info = processInfo()) version = info->operatingSystemVersion();
  std::string text = std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion);
  // A zero patch is dropped: 13.6.1 gives "13.6.1", while 14.0.0 gives "14.0".
  if (version.patchVersion != 0) text += "." + std::to_string(version.patchVersion);
  return text;
}
