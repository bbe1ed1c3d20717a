#include "foundation/UserDefaults.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <map>
#include <mutex>

#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/ProcessInfo.h"
#include "foundation/PropertyList.h"

namespace ns {

namespace {

constexpr std::size_t kMaxDomainFileBytes = 64u << 20;

struct Domain {
  std::string name;
  std::string path;
  Dictionary values;
  bool dirty = false;  // the last write to the file failed
};

struct Store {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Domain>> domains;
  std::optional<Dictionary> arguments;
  Dictionary registered;
  std::shared_ptr<UserDefaults> standard;
};

Store& store() {
  static Store* s = new Store();  // never destroyed: defaults may be used while the process exits
  return *s;
}

void warn(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  std::fprintf(stderr, "warning: user defaults: %s\n", out.c_str());
}

bool usableFileName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() + 6 <= 255;
}

std::string fileNameFor(const std::string& domain) {
  return domain == NSGlobalDomain ? ".GlobalPreferences.plist" : domain + ".plist";
}

bool isPersistentDomainName(const std::string& name) {
  return name == NSGlobalDomain || (name != NSArgumentDomain && name != NSRegistrationDomain && usableFileName(name));
}

Error invalidValueError(const std::string& key) {
  return Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
               Dictionary{{NSLocalizedDescriptionKey, "The value for the user default \"" + key +
                                                          "\" is not a property-list value."}});
}

Error badDomainError(const std::string& name) {
  return Error(NSCocoaErrorDomain, NSFileWriteUnknownError,
               Dictionary{{NSLocalizedDescriptionKey, "\"" + name + "\" cannot name a persistent domain."}});
}

// Under the store's lock.
std::shared_ptr<Domain> domainNamed(Store& s, const std::string& name) {
  if (auto it = s.domains.find(name); it != s.domains.end()) return it->second;
  auto d = std::make_shared<Domain>();
  d->name = name;
  d->path = preferencesDirectory() + "/" + fileNameFor(name);
  if (FileManager::fileExistsAtPath(d->path)) {
    Error error;
    auto bytes = FileManager::contentsAtPath(d->path, &error, kMaxDomainFileBytes);
    std::optional<Value> value;
    if (bytes) value = PropertyList::read(*bytes, &error);
    if (value && value->isDictionary()) {
      d->values = value->asDictionary();
    } else {
      warn("ignoring the unreadable file of domain \"" + name + "\" (" + d->path + "): " +
           (value ? std::string("the top level is not a dictionary") : error.localizedDescription()));
    }
  }
  s.domains.emplace(name, d);
  return d;
}

// Under the store's lock.
bool flush(Domain& d, Error* error) {
  Error e;
  auto bytes = PropertyList::write(Value(d.values), PropertyList::Format::Binary, &e);
  bool ok = bytes.has_value();
  if (ok) {
    std::string dir = FileManager::deletingLastPathComponent(d.path);
    ok = FileManager::createDirectoryAtPath(dir, true, &e) &&
         FileManager::writeAtomically(d.path, *bytes, &e, AtomicWriteOptions{.mode = 0600});
  }
  d.dirty = !ok;
  if (!ok) {
    warn("cannot save domain \"" + d.name + "\": " + e.localizedDescription());
    if (error) *error = e;
  }
  return ok;
}

Value argumentValue(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i < text.size() && text[i] == '<') {
    if (auto v = PropertyList::read(std::string_view(text), nullptr)) return *v;
  }
  return Value(text);
}

// Under the store's lock.
const Dictionary& argumentDomain(Store& s) {
  if (!s.arguments) {
    Dictionary d;
    auto args = ProcessInfo::processInfo()->arguments();
    for (std::size_t i = 1; i + 1 < args.size();) {
      const std::string& a = args[i];
      if (a.size() > 1 && a[0] == '-') {
        d[a.substr(1)] = argumentValue(args[i + 1]);
        i += 2;
      } else {
        ++i;
      }
    }
    s.arguments = std::move(d);
  }
  return *s.arguments;
}

std::string_view skipSpace(std::string_view t) {
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r')) t.remove_prefix(1);
  return t;
}

// Leading number of a text, as a platform string's integer value reads it.
std::int64_t integerOfText(std::string_view t) {
  t = skipSpace(t);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

double doubleOfText(std::string_view t) {
  t = skipSpace(t);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc()) d = 0;
  return negative ? -d : d;
}

bool boolOfText(std::string_view t) {
  t = skipSpace(t);
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  while (!t.empty() && t[0] == '0') t.remove_prefix(1);
  if (t.empty()) return false;
  char c = t[0];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int64_t checkedInteger(double d) {
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(d);
}

}  // namespace

UserDefaults::UserDefaults(std::string persistentDomain) : domain_(std::move(persistentDomain)) {}

std::string UserDefaults::applicationDomainName() {
  auto id = Bundle::mainBundle()->bundleIdentifier();
  if (id && usableFileName(*id)) return *id;
  return kFallbackApplicationDomain;
}

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  auto& s = store();
  {
    std::lock_guard lock(s.mutex);
    if (s.standard) return s.standard;
  }
  auto made = std::make_shared<UserDefaults>(applicationDomainName());
  std::lock_guard lock(s.mutex);
  if (!s.standard) s.standard = made;
  return s.standard;
}

std::shared_ptr<UserDefaults> UserDefaults::initWithSuiteName(const std::optional<std::string>& suiteName) {
  std::string app = applicationDomainName();
  if (!suiteName) return std::make_shared<UserDefaults>(app);
  const std::string& n = *suiteName;
  if (n == NSGlobalDomain || n == NSArgumentDomain || n == NSRegistrationDomain || n == app || !usableFileName(n)) {
    return nullptr;
  }
  return std::make_shared<UserDefaults>(n);
}

void UserDefaults::resetForTest() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.domains.clear();
  s.arguments.reset();
  s.registered.clear();
  s.standard.reset();
}

std::vector<std::string> UserDefaults::searchList() const {
  return {NSArgumentDomain, domain_, NSGlobalDomain, NSRegistrationDomain};
}

Value UserDefaults::objectForKey(const std::string& key) const {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  const Dictionary* layers[] = {&argumentDomain(s), &domainNamed(s, domain_)->values,
                                &domainNamed(s, NSGlobalDomain)->values, &s.registered};
  for (auto layer : layers) {
    if (auto it = layer->find(key); it != layer->end()) return it->second;
  }
  return Value();
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto s = v.ifString()) return *s;
  if (auto i = v.ifInteger()) return std::to_string(*i);
  if (auto b = v.ifBool()) return std::string(*b ? "1" : "0");
  if (auto d = v.ifDouble()) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto a = v.ifArray()) return *a;
  return std::nullopt;
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(const std::string& key) const {
  auto a = arrayForKey(key);
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  for (auto& e : *a) {
    auto s = e.ifString();
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto d = v.ifDictionary()) return *d;
  return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto d = v.ifData()) return *d;
  return std::nullopt;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto b = v.ifBool()) return *b;
  if (auto i = v.ifInteger()) return *i != 0;
  if (auto d = v.ifDouble()) return *d != 0;
  if (auto s = v.ifString()) return boolOfText(*s);
  return false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto i = v.ifInteger()) return *i;
  if (auto b = v.ifBool()) return *b ? 1 : 0;
  if (auto d = v.ifDouble()) return checkedInteger(*d);
  if (auto s = v.ifString()) return integerOfText(*s);
  return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (auto d = v.ifDouble()) return *d;
  if (auto i = v.ifInteger()) return static_cast<double>(*i);
  if (auto b = v.ifBool()) return *b ? 1.0 : 0.0;
  if (auto s = v.ifString()) return doubleOfText(*s);
  return 0;
}

bool UserDefaults::setObject(const Value& value, const std::string& key, Error* error) {
  if (value.isNull()) return removeObjectForKey(key, error);
  // A key no property list can hold would stop every later write of the
  // domain from reaching its file.
  if (key.find('\0') != std::string::npos || !PropertyList::isPropertyListValue(value)) {
    if (error) *error = invalidValueError(key);
    return false;
  }
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto d = domainNamed(s, domain_);
  d->values[key] = value;
  return flush(*d, error);
}

bool UserDefaults::setBool(bool value, const std::string& key, Error* error) { return setObject(value, key, error); }
bool UserDefaults::setInteger(std::int64_t value, const std::string& key, Error* error) {
  return setObject(value, key, error);
}
bool UserDefaults::setDouble(double value, const std::string& key, Error* error) {
  return setObject(value, key, error);
}

bool UserDefaults::removeObjectForKey(const std::string& key, Error* error) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto d = domainNamed(s, domain_);
  if (d->values.erase(key) == 0 && !d->dirty) return true;
  return flush(*d, error);
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  for (auto& [k, v] : defaults) s.registered[k] = v;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  Dictionary out = s.registered;
  const Dictionary* layers[] = {&domainNamed(s, NSGlobalDomain)->values, &domainNamed(s, domain_)->values,
                                &argumentDomain(s)};
  for (const Dictionary* layer : layers) {
    for (auto& [k, v] : *layer) out[k] = v;
  }
  return out;
}

std::optional<Dictionary> UserDefaults::persistentDomainForName(const std::string& name) const {
  if (!isPersistentDomainName(name)) return std::nullopt;
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto d = domainNamed(s, name);
  if (d->values.empty()) return std::nullopt;
  return d->values;
}

bool UserDefaults::setPersistentDomain(const Dictionary& domain, const std::string& name, Error* error) {
  if (!isPersistentDomainName(name)) {
    if (error) *error = badDomainError(name);
    return false;
  }
  for (auto& [k, v] : domain) {
    if (k.find('\0') != std::string::npos || !PropertyList::isPropertyListValue(v)) {
      if (error) *error = invalidValueError(k);
      return false;
    }
  }
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto d = domainNamed(s, name);
  d->values = domain;
  return flush(*d, error);
}

bool UserDefaults::removePersistentDomainForName(const std::string& name, Error* error) {
  if (!isPersistentDomainName(name)) {
    if (error) *error = badDomainError(name);
    return false;
  }
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto d = domainNamed(s, name);
  d->values.clear();
  d->dirty = false;
  if (!FileManager::fileExistsAtPath(d->path)) return true;
  Error e;
  if (FileManager::removeItemAtPath(d->path, &e)) return true;
  if (error) *error = e;
  return false;
}

bool UserDefaults::synchronize(Error* error) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  bool ok = true;
  for (auto& [name, d] : s.domains) {
    if (d->dirty && !flush(*d, error)) ok = false;
  }
  return ok;
}

}  // namespace ns
