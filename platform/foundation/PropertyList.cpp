#include "foundation/PropertyList.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/FileManager.h"
#include "foundation/PropertyListBinary.h"
#include "foundation/PropertyListBudget.h"
#include "foundation/PropertyListXML.h"
#include "foundation/Unicode.h"

namespace ns {

namespace propertylist {

std::uint64_t textCost(std::string_view utf8) {
  return isASCII(utf8) ? utf8.size() : 2 * std::uint64_t{utf16Length(utf8)};
}

std::string Budget::tooLarge() {
  return "too large: more than " + std::to_string(limits::kPropertyListBudgetBytes) +
         " bytes of strings, keys, data and objects (" + std::to_string(limits::kPropertyListObjectBytes) + " each)";
}

}  // namespace propertylist

namespace {

using propertylist::Failure;

constexpr std::string_view kBinaryMagic = "bplist";
// The pieces an XML document is handed to the parser in: what the parser
// holds at once beside its own tables (limits::kPropertyListXMLParserBytes).
constexpr std::size_t kXMLPieceBytes = 64 * 1024;
// A document given whole to the parser, which copies it: a fraction of what it may hold.
constexpr std::size_t kXMLWholeBytes = limits::kPropertyListXMLParserBytes / 2;

Error readError(const std::string& why) {
  return Error(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
               Dictionary{{NSDebugDescriptionErrorKey, why},
                          {NSLocalizedDescriptionKey,
                           "The data couldn't be read because it isn't in the correct format (" + why + ")."}});
}

Error writeError(const std::string& why) {
  return Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
               Dictionary{{NSDebugDescriptionErrorKey, why},
                          {NSLocalizedDescriptionKey, "The value couldn't be written as a property list (" + why + ")."}});
}

// A file that could not be read, carrying FileManager's error through the readers.
struct FileFailure {
  Error error;
};

// Runs a reading: the value, or nullopt with the error.
template <class Read>
std::optional<Value> reading(Error* error, Read&& read) {
  try {
    return read();
  } catch (const Failure& f) {
    if (error) *error = readError(f.why);
  } catch (FileFailure& f) {
    if (error) *error = std::move(f.error);
  } catch (const std::bad_alloc&) {
    if (error) *error = readError("out of memory");
  }
  return std::nullopt;
}

// A document held whole: in one piece when the parser may hold it all at
// once, else in pieces.
Value readXMLBytes(std::string_view bytes) {
  return propertylist::readXML([bytes](const auto& piece) {
    if (bytes.size() <= kXMLWholeBytes) return piece(bytes, true);
    for (std::size_t at = 0; at < bytes.size(); at += kXMLPieceBytes) piece(bytes.substr(at, kXMLPieceBytes), false);
  });
}

// Reads the file from its start, handing each piece to `piece` (false:
// stop); `size` receives the file's size before the first piece.
void readPieces(const std::string& path, const std::function<bool(std::string_view)>& piece,
                std::uint64_t* size = nullptr) {
  Error error;
  if (!FileManager::readAtPath(path, &error, piece, size)) throw FileFailure{std::move(error)};
}

[[noreturn]] void binaryFileTooLarge() {
  throw Failure{"too large: a binary property list of more than " +
                std::to_string(limits::kPropertyListBinaryFileBytes) + " bytes"};
}

}  // namespace

std::optional<Value> PropertyList::read(std::string_view bytes, Error* error, Format* format) {
  const bool binary = bytes.starts_with(kBinaryMagic);
  if (format) *format = binary ? Format::Binary : Format::XML;
  return reading(error, [&] { return binary ? propertylist::readBinary(bytes) : readXMLBytes(bytes); });
}

std::optional<Value> PropertyList::read(const Data& bytes, Error* error, Format* format) {
  return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error, format);
}

std::optional<Value> PropertyList::readFile(const std::string& path, Error* error, Format* format) {
  return reading(error, [&]() -> Value {
    // The first bytes tell the form: a binary file is read whole (within its
    // limit), an XML one handed to the reader as it comes.
    std::string head;
    std::uint64_t size = 0;
    bool binary = false;
    bool decided = false;
    readPieces(
        path,
        [&](std::string_view piece) {
          head.append(piece);
          if (head.size() < kBinaryMagic.size()) return true;
          if (!decided) {
            decided = true;
            binary = head.starts_with(kBinaryMagic);
            if (!binary) return false;
            // Refused at once when the file says so, else read into room of its size.
            if (size > limits::kPropertyListBinaryFileBytes) binaryFileTooLarge();
            head.reserve(static_cast<std::size_t>(size));
          }
          if (head.size() > limits::kPropertyListBinaryFileBytes) binaryFileTooLarge();
          return true;
        },
        &size);
    if (format) *format = binary ? Format::Binary : Format::XML;
    if (binary) return propertylist::readBinary(head);
    if (!decided) return readXMLBytes(head);  // shorter than the binary form's mark
    head = std::string();
    return propertylist::readXML([&](const auto& piece) {
      readPieces(path, [&](std::string_view bytes) {
        piece(bytes, false);
        return true;
      });
    });
  });
}

std::optional<Data> PropertyList::write(const Value& value, Format format, Error* error) {
  try {
    return format == Format::Binary ? propertylist::writeBinary(value) : propertylist::writeXML(value);
  } catch (const Failure& f) {
    if (error) *error = writeError(f.why);
  } catch (const std::bad_alloc&) {
    if (error) *error = writeError("out of memory");
  }
  return std::nullopt;
}

namespace {

bool isPropertyListKind(const Value& v) { return !v.isNull() && !v.isObject(); }

// What one value of a walk costs (not counting what it holds), with the key
// it stands under.
std::uint64_t costAt(const Value& v, const std::string* key) {
  std::uint64_t cost = limits::kPropertyListObjectBytes;
  if (key) cost += PropertyList::keyBudgetCost(*key);
  if (const std::string* s = v.ifString()) cost += propertylist::textCost(*s);
  if (const Data* d = v.ifData()) cost += d->size();
  return cost;
}

}  // namespace

bool PropertyList::isPropertyListValue(const Value& value) {
  return visitValues(value, kMaxDepth, [](const Value& v, const std::string*) { return isPropertyListKind(v); });
}

std::optional<std::uint64_t> PropertyList::budgetCost(const Value& value) {
  std::uint64_t cost = 0;
  const bool plist = visitValues(value, kMaxDepth, [&](const Value& v, const std::string* key) {
    cost += costAt(v, key);
    return isPropertyListKind(v);
  });
  if (!plist) return std::nullopt;
  return cost;
}

std::uint64_t PropertyList::keyBudgetCost(std::string_view key) {
  return limits::kPropertyListObjectBytes + propertylist::textCost(key);
}

bool PropertyList::isWithinBudget(const Dictionary& dictionary) {
  std::uint64_t spent = limits::kPropertyListObjectBytes;
  for (const auto& [key, value] : dictionary) {
    spent += keyBudgetCost(key);
    // One level below the dictionary; stops once past the budget.
    const bool within = visitValues(value, kMaxDepth - 1, [&](const Value& v, const std::string* k) {
      spent += costAt(v, k);
      return isPropertyListKind(v) && spent <= limits::kPropertyListBudgetBytes;
    });
    if (!within) return false;
  }
  return spent <= limits::kPropertyListBudgetBytes;
}

}  // namespace ns
