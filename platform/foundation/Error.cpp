/*
 * Builds the texts of errors, looks up their details, and compares, hashes and describes an error
 * held inside a value. ErrorObject handles its own level only and hands the detail values to the
 * walk that called it, so nested errors do not recurse here. Equality and hash both rest on
 * domain, code and details; a change to one needs the same change in the other.
 */
#include "foundation/Error.h"

#include "foundation/KeyedHash.h"

namespace ns {

std::string Error::localizedDescription() const {
  if (auto it = userInfo.find(NSLocalizedDescriptionKey); it != userInfo.end()) {
    // A description that is not a string is passed over and the generic text is used.
    if (auto s = it->second.ifString()) return *s;
  }
  return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::optional<Error> Error::underlyingError() const {
  if (auto it = userInfo.find(NSUnderlyingErrorKey); it != userInfo.end()) {
    if (auto e = it->second.ifObject<ErrorObject>()) return e->error;
  }
  return std::nullopt;
}

namespace {
// What an error's description starts with, before its details.
std::string describedHead(const Error& e) {
  return "Error Domain=" + e.domain + " Code=" + std::to_string(e.code) + " UserInfo=";
}
}  // namespace

std::string Error::description() const { return describedHead(*this) + Value(userInfo).description(); }

bool ErrorObject::isEqualAtThisLevel(const Object& other, EqualityWalk& walk) const {
  auto o = dynamic_cast<const ErrorObject*>(&other);
  // Equal sizes are required before the loop below, which checks only the first iterator for its
  // end.
  if (!o || o->error.domain != error.domain || o->error.code != error.code ||
      o->error.userInfo.size() != error.userInfo.size()) {
    return false;
  }
  for (auto i = error.userInfo.begin(), j = o->error.userInfo.begin(); i != error.userInfo.end(); ++i, ++j) {
    if (i->first != j->first || !walk.equal(i->second, j->second)) return false;
  }
  return true;
}

std::unique_ptr<HashFrame> ErrorObject::hashFrame() const {
  // The domain, the code, then each detail's key and value.
  class Frame final : public HashFrame {
   public:
    // The frame keeps iterators into the error's details, so the error must outlive it and stay
    // unchanged.
    explicit Frame(const Error& error) : at_(error.userInfo.begin()), end_(error.userInfo.end()) {
      hash_.addWord(keyedHash(error.domain));
      hash_.addWord(static_cast<std::uint64_t>(error.code));
    }
    const Value* next(const HashRule*&) override {
      if (at_ == end_) return nullptr;
      // The key goes into the hash before its value is handed out; the value's own hash comes back
      // through take.
      hash_.addWord(keyedHash(at_->first));
      return &(at_++)->second;
    }
    void take(std::uint64_t hash) override { hash_.addWord(hash); }
    std::optional<std::uint64_t> result() override { return hash_.finish(); }

   private:
    Dictionary::const_iterator at_, end_;
    KeyedHasher hash_;
  };
  return std::make_unique<Frame>(error);
}

bool ErrorObject::describeAtThisLevel(DescriptionWalk& walk) const {
  walk.text(describedHead(error));
  walk.valueMade(Value(error.userInfo));
  return true;
}

}  // namespace ns
