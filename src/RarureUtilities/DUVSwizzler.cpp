/*
 * Replaces and reads method implementations through the Objective-C runtime and collects the
 * strong objects held in an object's own variables. Replacing and reading first check their
 * arguments on the caller's thread, then do the lookup and the change as one step on a shared
 * serial queue, and carry any exception back to the caller. The existence test and the variable
 * listing bypass that queue. Failure reports go through the assertion handler, which may raise or
 * return, so the code after each report has to cope with both.
 */
#include "RarureUtilities/DUVSwizzler.h"

#include <exception>
#include <set>

#include "RarureUtilities/DUVFormat.h"
#include "objc/NSAssertionHandler.h"

namespace {

// Weak layouts count in words while variable offsets are in bytes; this converts between them.
constexpr std::ptrdiff_t kWordSize = 8;

objc::Method findMethod(objc::Class* cls, const std::string& selector, bool isClassSelector) {
  return isClassSelector ? objc::class_getClassMethod(cls, selector) : objc::class_getInstanceMethod(cls, selector);
}

// Runs the work on the swizzler's queue and waits for it; what the work
// raises (an assertion's exception) reaches the caller.
void onQueue(const std::function<void()>& work) {
  // The exception is caught inside the block and raised again here, so it never unwinds through
  // the queue's own code. Capturing locals by reference works because sync returns only after the
  // block has run.
  std::exception_ptr raised;
  GetDUVSwizzlingQueue()->sync([&] {
    try {
      work();
    } catch (...) {
      raised = std::current_exception();
    }
  });
  if (raised) std::rethrow_exception(raised);
}

// False (after the assertion handler returned) for a null class or selector.
bool checkArguments(objc::Class* cls, const std::string& selector) {
  // Each problem is reported separately, so a null class with an empty selector gives two reports
  // when the handler returns.
  if (selector.empty()) NSAssertionHandler::handleFailure("The selector cannot be NULL");
  if (!cls) NSAssertionHandler::handleFailure("The class cannot be Nil");
  return cls && !selector.empty();
}

}  // namespace

dispatch::QueuePtr GetDUVSwizzlingQueue() {
  // Held through a pointer that is never deleted, so the queue stays usable while other static
  // objects are destroyed at exit.
  static auto* queue = new dispatch::QueuePtr(dispatch::Queue::serial("com.rarure.DUVSwizzler"));
  return *queue;
}

void DUVSwizzler::swizzleClass(objc::Class* cls, const std::string& selector, bool isClassSelector,
                               objc::ImplementationBody block) {
  if (!checkArguments(cls, selector)) return;
  onQueue([&] {
    // The lookup also finds inherited methods, so the method may belong to a superclass. The
    // replacement below still goes to the class itself, and the superclass keeps its own.
    objc::Method method = findMethod(cls, selector, isClassSelector);
    if (!method) {
      NSAssertionHandler::handleFailure(DUVStringWithFormatArgs(
          "You're attempting to swizzle a method that doesn't exist. (%@, %@)", objc::class_getName(cls), selector));
      return;
    }
    // Class methods are stored on the metaclass; replacing on the class would add an instance
    // method instead.
    objc::Class* target = isClassSelector ? objc::objc_getMetaClass(cls) : cls;
    objc::class_replaceMethod(target, selector, objc::imp_implementationWithBlock(std::move(block)),
                              objc::method_getTypeEncoding(method));
  });
}

objc::IMP DUVSwizzler::currentImplementationForClass(objc::Class* cls, const std::string& selector,
                                                     bool isClassSelector) {
  if (!checkArguments(cls, selector)) return nullptr;
  objc::IMP imp;
  onQueue([&] {
    objc::Method method = findMethod(cls, selector, isClassSelector);
    const std::string className = objc::class_getName(cls);
    if (!method) {
      NSAssertionHandler::handleFailure(DUVStringWithFormatArgs(
          "The Method for this class/selector combo doesn't exist (%@, %@).", className, selector));
    }
    // Also reached with a null method when the handler returned. The implementation is then null
    // as well, so a missing method gives two reports and a null answer.
    imp = objc::method_getImplementation(method);
    if (!imp) {
      NSAssertionHandler::handleFailure(DUVStringWithFormatArgs(
          "The IMP for this class/selector combo doesn't exist (%@, %@).", className, selector));
    }
  });
  return imp;
}

bool DUVSwizzler::selector(const std::string& sel, objc::Class* cls, bool isClassSelector) {
  // A null class is an ordinary "no" here and raises no assertion.
  return cls && findMethod(cls, sel, isClassSelector) != nullptr;
}

ns::Array DUVSwizzler::ivarObjectsForObject(const objc::Id& object) {
  ns::Array objects;
  objc::Class* cls = objc::object_getClass(object);
  auto ivars = objc::class_copyIvarList(cls);
  // Ends here for a null object too, and guarantees that `front()` below has an element.
  if (ivars.empty()) return objects;

  std::set<std::ptrdiff_t> weakOffsets;
  auto layout = objc::class_getWeakIvarLayout(cls);
  if (!layout.empty()) {
    // The layout is counted from the first variable of this class, so the lowest offset is its
    // origin.
    std::ptrdiff_t base = objc::ivar_getOffset(ivars.front());
    for (objc::Ivar ivar : ivars) base = std::min(base, objc::ivar_getOffset(ivar));
    std::ptrdiff_t index = 0;
    for (std::uint8_t byte : layout) {
      if (byte == 0) break;
      // The high half of a byte is the number of words to skip, the low half the number of weak
      // words after them. With 0x11 at index 0, one word is skipped, base + 8 is marked weak, and
      // the index moves on to 2.
      const std::ptrdiff_t skip = byte >> 4, count = byte & 0x0F;
      for (std::ptrdiff_t i = 0; i < count; ++i) weakOffsets.insert(base + kWordSize * (index + skip + i));
      index += skip + count;
    }
  }

  for (objc::Ivar ivar : ivars) {
    const std::string types = objc::ivar_getTypeEncoding(ivar);
    // Object types begin with '@', with or without a class name after it; a type such as "q" is
    // passed over.
    if (types.empty() || types[0] != '@' || weakOffsets.count(objc::ivar_getOffset(ivar))) continue;
    ns::Value value = objc::object_getIvar(object, ivar);
    if (!value.isNull()) objects.push_back(std::move(value));
  }
  return objects;
}
