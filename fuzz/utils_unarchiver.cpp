// Keyed archives from untrusted bytes, as the keychain object store reads
// them: decoding answers a value or an error, never a crash, and whatever
// decodes archives again to bytes that decode to the same thing.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "RarureUtilities/DUVKeychainStorage.h"
#include "foundation/KeyedArchiver.h"

namespace {

// A record with fields of every kind and children of its own class.
class FuzzNode : public ns::SecureCoding {
 public:
  ns::Value name, children, when, blob, extra;
  std::int64_t count = 0;
  double ratio = 0;
  bool flag = false;

  std::string className() const override { return "FuzzNode"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override {
    coder.encodeObject(name, "name");
    coder.encodeObject(children, "children");
    coder.encodeObject(when, "when");
    coder.encodeObject(blob, "blob");
    coder.encodeObject(extra, "extra");
    coder.encodeInteger(count, "count");
    coder.encodeDouble(ratio, "ratio");
    coder.encodeBool(flag, "flag");
  }
  static std::shared_ptr<FuzzNode> initWithCoder(ns::KeyedUnarchiver& coder) {
    auto n = std::make_shared<FuzzNode>();
    n->name = coder.decodeObjectOfClass(ns::CodingClass::String, "name");
    n->children = coder.decodeObjectOfClasses({ns::CodingClass::Array, "FuzzNode"}, "children");
    n->when = coder.decodeObjectOfClass(ns::CodingClass::Date, "when");
    n->blob = coder.decodeObjectOfClass(ns::CodingClass::Data, "blob");
    n->extra = coder.decodeObjectOfClasses(
        {ns::CodingClass::Dictionary, ns::CodingClass::Array, ns::CodingClass::String, ns::CodingClass::Number},
        "extra");
    n->count = coder.decodeIntegerForKey("count");
    n->ratio = coder.decodeDoubleForKey("ratio");
    n->flag = coder.decodeBoolForKey("flag");
    return n;
  }
};

const std::set<std::string> kEveryClass = {
    ns::CodingClass::Number,
    ns::CodingClass::String,
    ns::CodingClass::Data,
    ns::CodingClass::Date,
    ns::CodingClass::Array,
    ns::CodingClass::Dictionary,
    "FuzzNode",
};

// Archiving a decoded value succeeds, and the archive reads back to a value
// that archives to the same bytes.
void checkStable(const ns::Value& decoded) {
  ns::Error error;
  auto first = ns::KeyedArchiver::archivedDataWithRootObject(decoded, &error);
  if (!first) std::abort();
  ns::Value again = ns::KeyedUnarchiver::unarchivedObjectOfClasses(kEveryClass, *first, &error);
  auto second = ns::KeyedArchiver::archivedDataWithRootObject(again, &error);
  if (!second || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    ns::registerCodingClass<FuzzNode>("FuzzNode");
    return true;
  }();
  (void)registered;
  const ns::Data bytes(data, data + size);

  ns::Error error;
  ns::Value node = DUVKeychainStorage::unarchivedObjectOfClass("FuzzNode", bytes, &error);
  if (!node.isNull() && !node.ifObject<FuzzNode>()) std::abort();

  ns::Value any = ns::KeyedUnarchiver::unarchivedObjectOfClasses(kEveryClass, bytes, &error);
  if (!any.isNull()) checkStable(any);

  // An old class name mapped onto the current class.
  if (auto unarchiver = ns::KeyedUnarchiver::initForReadingFromData(bytes, &error)) {
    unarchiver->setClassForClassName("FuzzNode", "LegacyNode");
    ns::Value legacy = unarchiver->decodeObjectOfClasses(kEveryClass, ns::NSKeyedArchiveRootObjectKey);
    if (!legacy.isNull() && !unarchiver->error()) checkStable(legacy);
    unarchiver->decodeIntegerForKey("count");
  }
  return 0;
}
