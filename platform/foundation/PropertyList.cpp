#include "foundation/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/KeyedHash.h"
#include "foundation/Unicode.h"

namespace ns {

namespace {

// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr double kEpoch2001 = 978307200.0;

using limits::kPropertyListBudgetBytes;
using limits::kPropertyListMaxDepth;
using limits::kPropertyListObjectBytes;
constexpr std::size_t kPropertyListRecursiveLevels = limits::kRecursiveLevels;

struct Failure {
  std::string why;
};

// The bytes a string takes in the binary form: ASCII as it is, anything else as UTF-16.
std::uint64_t binaryTextBytes(std::string_view utf8) {
  for (unsigned char c : utf8) {
    if (c >= 0x80) return 2 * std::uint64_t{utf16Length(utf8)};
  }
  return utf8.size();
}

// What a value holds, counted as the budget counts it
// (limits::kPropertyListBudgetBytes), by the writer and by the readers alike.
class Budget {
 public:
  // One more object, holding `bytes` of text or data.
  void spend(std::uint64_t bytes) {
    spent_ += kPropertyListObjectBytes + bytes;
    if (spent_ > kPropertyListBudgetBytes) throw Failure{tooLarge()};
  }
  static std::string tooLarge() {
    return "too large: more than " + std::to_string(kPropertyListBudgetBytes) +
           " bytes of strings, keys, data and objects (" + std::to_string(kPropertyListObjectBytes) + " each)";
  }

 private:
  std::uint64_t spent_ = 0;
};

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

struct FreeMalloced {
  void operator()(void* p) const { std::free(p); }
};
struct FreeNode {
  void operator()(void* p) const { plist_free(p); }
};
// Owns a libplist tree (a node without a parent).
using Node = std::unique_ptr<void, FreeNode>;

bool isContainer(plist_t node) {
  plist_type t = plist_get_node_type(node);
  return t == PLIST_ARRAY || t == PLIST_DICT;
}

// Steps through the children of an array, or the values of a dictionary.
class Children {
 public:
  explicit Children(plist_t node) : node_(node), type_(plist_get_node_type(node)) {
    void* iter = nullptr;
    if (type_ == PLIST_ARRAY) plist_array_new_iter(node, &iter);
    if (type_ == PLIST_DICT) plist_dict_new_iter(node, &iter);
    iter_.reset(iter);
  }
  // The next child (nullptr at the end); for a dictionary `key`, when given, receives its key.
  plist_t next(std::unique_ptr<char, FreeMalloced>* key = nullptr) {
    plist_t item = nullptr;
    if (!iter_) return nullptr;
    if (type_ == PLIST_ARRAY) {
      plist_array_next_item(node_, iter_.get(), &item);
    } else {
      char* k = nullptr;
      plist_dict_next_item(node_, iter_.get(), key ? &k : nullptr, &item);
      if (key) key->reset(k);
    }
    return item;
  }

 private:
  plist_t node_;
  plist_type type_;
  std::unique_ptr<void, FreeMalloced> iter_;
};

// ======================= limits libplist does not keep =======================

// Walks a tree bottom-up without recursion. `finish(node, height)` sees every
// container after its children with its height (a container of scalars is 1)
// and returns the height its parent should count for it.
template <typename Finish>
std::size_t walkContainers(plist_t root, Finish finish) {
  if (!isContainer(root)) return 0;
  struct Frame {
    plist_t node;
    Children children;
    std::size_t tallestChild;
  };
  std::vector<Frame> path;
  path.push_back(Frame{root, Children(root), 0});
  std::size_t result = 0;
  while (!path.empty()) {
    Frame& top = path.back();
    if (plist_t child = top.children.next()) {
      if (isContainer(child)) path.push_back(Frame{child, Children(child), 0});
      continue;
    }
    std::size_t counted = finish(top.node, top.tallestChild + 1);
    path.pop_back();
    if (path.empty()) {
      result = counted;
    } else {
      path.back().tallestChild = std::max(path.back().tallestChild, counted);
    }
  }
  return result;
}

// Containers on the longest path from the root, counted without recursion.
std::size_t nesting(plist_t root) {
  return walkContainers(root, [](plist_t, std::size_t height) { return height; });
}

// plist_free recurses once per level of nesting, and libplist's XML reader
// builds nesting of any depth (it does not recurse). A tree too deep to hand
// to plist_free is cut, bottom-up, into pieces at most kPieceHeight tall,
// each freed on its own.
void freeDeepTree(plist_t root) {
  constexpr std::size_t kPieceHeight = 64;
  std::vector<plist_t> pieces;  // children before their ancestors
  walkContainers(root, [&](plist_t node, std::size_t height) -> std::size_t {
    if (height < kPieceHeight) return height;
    pieces.push_back(node);
    return 0;
  });
  for (plist_t piece : pieces) {
    if (piece == root) break;  // the last one
    plist_t parent = plist_get_parent(piece);
    if (plist_get_node_type(parent) == PLIST_ARRAY) {
      plist_array_remove_item(parent, plist_array_get_item_index(piece));
    } else {
      // The XML reader keeps one value per key, so the key names this piece.
      char* key = nullptr;
      plist_dict_get_item_key(piece, &key);
      std::unique_ptr<char, FreeMalloced> owned(key);
      if (key) plist_dict_remove_item(parent, key);
    }
  }
  plist_free(root);
}

// Reads only the trailer, the offset table, the headers and references of
// arrays and dictionaries and the keys of dictionaries of a binary property
// list, before libplist sees it. libplist 2.2 decodes nesting by recursion
// without a limit, decodes a shared sub-object again at every reference to
// it (a few hundred bytes could ask for 2^40 objects, or for a large data
// object a million times over), and aborts on an assertion when a dictionary
// key holds a NUL character. This bounds the nesting and what the file
// stands for once every reference is expanded (the budget, counted as the
// writer counts it; what the library would build and what the value made
// from it holds), refuses cycles and keys that are not strings or hold a
// NUL; the scalars' contents are left to libplist.
class BinaryShape {
 public:
  explicit BinaryShape(std::string_view b) : b_(b) {}

  void check() {
    if (b_.size() < 8 + 32) throw Failure{"binary property list too short"};
    const std::size_t t = b_.size() - 32;
    offsetSize_ = byteAt(t + 6);
    refSize_ = byteAt(t + 7);
    const std::uint64_t numObjects = be(t + 8, 8);
    const std::uint64_t top = be(t + 16, 8);
    const std::uint64_t tableOffset = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) throw Failure{"bad trailer sizes"};
    if (numObjects == 0 || numObjects > t) throw Failure{"bad object count"};
    // A writer stores no object that nothing refers to, so each costs the
    // budget an object at least: past the objects it holds, a file is too
    // large before its table is walked (each one is noted while walking it).
    if (numObjects > kPropertyListBudgetBytes / kPropertyListObjectBytes) throw Failure{Budget::tooLarge()};
    if (top >= numObjects) throw Failure{"bad top object"};
    if (tableOffset < 8 || tableOffset > t || (t - tableOffset) / offsetSize_ < numObjects) {
      throw Failure{"bad offset table"};
    }
    numObjects_ = numObjects;
    tableOffset_ = static_cast<std::size_t>(tableOffset);
    objects_.assign(static_cast<std::size_t>(numObjects), Seen{});
    walk(top);
    // A container's children are counted as they join it; a scalar at the top joins nothing.
    if (objects_[static_cast<std::size_t>(top)].cost > kPropertyListBudgetBytes) throw Failure{Budget::tooLarge()};
  }

 private:
  enum State : std::uint8_t { kNew, kOnPath, kDone };
  struct Seen {
    State state = kNew;
    bool keyChecked = false;
    std::uint16_t height = 0;
    std::uint64_t cost = 0;  // what it stands for in the budget, every reference expanded
  };
  struct Header {
    unsigned kind;  // the high nibble of the marker
    std::uint64_t count;
    std::size_t pos;  // just past the length
  };
  struct Frame {
    std::uint64_t index;
    std::size_t nextRef;
    std::uint64_t refsLeft;
    std::uint64_t keysLeft;  // a dictionary's keys come before its values
    std::size_t tallestChild;
    std::uint64_t cost;
  };

  unsigned byteAt(std::size_t i) const { return static_cast<unsigned char>(b_[i]); }
  std::uint64_t be(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byteAt(at + i);
    return v;
  }
  // Object data lives between the header and the offset table.
  void need(std::size_t at, std::uint64_t n) const {
    if (at > tableOffset_ || n > tableOffset_ - at) throw Failure{"object runs past its bounds"};
  }

  Header header(std::uint64_t index) const {
    const std::uint64_t off = be(tableOffset_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_);
    if (off < 8 || off >= tableOffset_) throw Failure{"bad object offset"};
    std::size_t pos = static_cast<std::size_t>(off);
    const unsigned marker = byteAt(pos++);
    Header h{marker >> 4, marker & 0x0Fu, pos};
    if (h.count == 0xF && h.kind >= 0x4) {
      // The length follows as an integer object.
      need(h.pos, 1);
      const unsigned m = byteAt(h.pos);
      if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) throw Failure{"bad length field"};
      const std::size_t n = std::size_t{1} << (m & 0x0F);
      need(h.pos + 1, n);
      h.count = be(h.pos + 1, n);
      h.pos += 1 + n;
    }
    return h;
  }

  void checkKey(std::uint64_t index) {
    Seen& seen = objects_[static_cast<std::size_t>(index)];
    if (seen.keyChecked) return;
    const Header h = header(index);
    if (h.kind == 0x5) {
      need(h.pos, h.count);
      if (b_.substr(h.pos, static_cast<std::size_t>(h.count)).find('\0') != std::string_view::npos) {
        throw Failure{"dictionary key holds a NUL character"};
      }
    } else if (h.kind == 0x6) {
      if (h.count > tableOffset_ / 2) throw Failure{"object runs past its bounds"};
      need(h.pos, 2 * h.count);
      for (std::size_t i = 0; i < h.count; ++i) {
        if (be(h.pos + 2 * i, 2) == 0) throw Failure{"dictionary key holds a NUL character"};
      }
    } else {
      throw Failure{"dictionary key is not a string"};
    }
    seen.keyChecked = true;
  }

  // Starts on an object: a scalar is done at once; a container is pushed.
  void enter(std::uint64_t index, std::vector<Frame>& path) {
    Seen& seen = objects_[static_cast<std::size_t>(index)];
    if (seen.state == kDone) return;
    if (seen.state == kOnPath) throw Failure{"object contains itself"};
    const Header h = header(index);
    if (h.kind == 0xB || h.kind == 0xC) throw Failure{"unsupported object type (set)"};
    if (h.kind != 0xA && h.kind != 0xD) {
      std::uint64_t bytes = 0;
      if (h.kind == 0x4 || h.kind == 0x5) bytes = h.count;
      if (h.kind == 0x6) bytes = h.count > tableOffset_ ? tableOffset_ + 1 : 2 * h.count;
      need(h.pos, bytes);
      seen.state = kDone;
      seen.cost = kPropertyListObjectBytes + bytes;
      return;
    }
    const std::uint64_t room = (tableOffset_ - std::min(h.pos, tableOffset_)) / refSize_;
    if (h.count > room || (h.kind == 0xD && h.count > room / 2)) throw Failure{"container runs past its bounds"};
    if (path.size() >= kPropertyListMaxDepth) throw Failure{"nested too deeply"};
    seen.state = kOnPath;
    const std::uint64_t keys = h.kind == 0xD ? h.count : 0;
    path.push_back(Frame{index, h.pos, h.count + keys, keys, 0, kPropertyListObjectBytes});
  }

  void walk(std::uint64_t top) {
    std::vector<Frame> path;
    enter(top, path);
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.refsLeft > 0) {
        const std::uint64_t child = be(f.nextRef, refSize_);
        if (child >= numObjects_) throw Failure{"bad object reference"};
        f.nextRef += refSize_;
        --f.refsLeft;
        if (f.keysLeft > 0) {
          --f.keysLeft;
          checkKey(child);
        }
        const std::size_t before = path.size();
        enter(child, path);
        if (path.size() == before) add(path.back(), child);
        continue;
      }
      Seen& seen = objects_[static_cast<std::size_t>(f.index)];
      seen.state = kDone;
      seen.height = static_cast<std::uint16_t>(f.tallestChild + 1);
      seen.cost = f.cost;
      const std::uint64_t index = f.index;
      path.pop_back();
      if (!path.empty()) add(path.back(), index);
    }
  }

  void add(Frame& parent, std::uint64_t child) {
    const Seen& c = objects_[static_cast<std::size_t>(child)];
    parent.tallestChild = std::max<std::size_t>(parent.tallestChild, c.height);
    // Shared references are why the path alone does not bound the height.
    if (parent.tallestChild + 1 > kPropertyListMaxDepth) throw Failure{"nested too deeply"};
    // Each below the budget, so the sum cannot overflow.
    parent.cost += c.cost;
    if (parent.cost > kPropertyListBudgetBytes) throw Failure{Budget::tooLarge() + ", every reference counted"};
  }

  std::string_view b_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::uint64_t numObjects_ = 0;
  std::size_t tableOffset_ = 0;
  std::vector<Seen> objects_;
};

// Measures the nesting of an XML property list before libplist reads it,
// counts its objects and finds where its keys' text begins.
// libplist's XML reader builds a tree of any depth without recursion, but
// when the document turns out malformed it frees the part it built from
// inside plist_from_xml, by recursion: a document of a few hundred thousand
// unclosed <array> tags overflows the stack before our own check of the
// finished tree could run. So the depth is counted here, as libplist will
// build it, and a document deeper than the cap never reaches the library.
// So are its objects (every element but <plist>, as the reader counts them
// against the budget): a document of more than the budget holds never
// reaches the library either. And the places where the text of each <key>
// element begins are noted, so that the library can be given each key
// behind a prefix of its own (see readTree).
//
// The depth counted is the reader's own: the containers (<array> and <dict>)
// open at once, so that a file the reader takes (at most
// kPropertyListMaxDepth containers on any path) passes and a file one level
// deeper does not.
// <plist> wraps the value without being one, and scalar elements hold text,
// so neither counts. A self-closing <array/> or <dict/> is one level for its
// own place (the reader counts an empty container) and leaves nothing open.
//
// The scan follows libplist's own reading of the markup, so that what it
// skips is what libplist skips and a container hidden from the scan is one
// libplist never builds:
// - between elements: a comment runs from "<!--" to the next "-->" found
//   after it; a processing instruction from "<?" to the next "?>" outside
//   double quotes; "<!DOCTYPE" to the next '>' outside double quotes or, when
//   a '[' comes first, to the next "]>" outside double quotes (comments in it
//   are not recognised); a tag's name ends at white space, '/', '<' or '>',
//   and the tag at the next '>' outside double quotes, self-closing when the
//   byte before that '>' is '/';
// - inside a scalar element: only comments, "<![CDATA[" ... "]]>" and the
//   closing tag; anything else there is an error to libplist.
// A document holding a NUL character never comes here (libplist ends a tag's
// name at one too): it is not XML, and is refused as malformed beforehand.
// Where libplist would stop with an error, nothing it could still build
// follows, so what the scan makes of the rest cannot matter; it goes on
// counting rather than stopping, the safer of the two should libplist ever
// read on. A construct left open (a comment without its end) ends the scan:
// libplist reads no further either.
class XmlShape {
 public:
  explicit XmlShape(std::string_view x) : x_(x) {}

  // Where the text of each <key> element begins, in the document's order.
  const std::vector<std::size_t>& keyTexts() const { return keyTexts_; }

  void check() {
    bool inText = false;  // inside a scalar element (<string>, <key>, <integer>, ...)
    std::size_t at = 0;
    while ((at = x_.find('<', at)) != std::string_view::npos) {
      const std::string_view rest = x_.substr(at);
      if (rest.starts_with("<!--")) {
        if (!skipPast(x_.find("-->", at + 4), 3, at)) return;
        continue;
      }
      if (inText) {
        if (rest.starts_with("<![CDATA[")) {
          if (!skipPast(x_.find("]]>", at + 9), 3, at)) return;
        } else if (rest.starts_with("</")) {
          inText = false;
          if (!skipPast(tagEnd(at + 2), 1, at)) return;
        } else {
          ++at;  // an error to libplist
        }
        continue;
      }
      if (rest.starts_with("<?")) {
        if (!skipPast(findOutsideQuotes(at + 1, "?>"), 2, at)) return;
        continue;
      }
      if (rest.starts_with("<!DOCTYPE")) {
        const std::size_t stop = findOutsideQuotes(at + 9, "[", ">");
        if (stop == std::string_view::npos) return;
        if (x_[stop] == '>') {
          at = stop + 1;
        } else if (!skipPast(findOutsideQuotes(stop, "]>"), 2, at)) {
          return;
        }
        continue;
      }
      if (rest.starts_with("<!")) {
        ++at;  // an error to libplist (CDATA between elements among them)
        continue;
      }
      const bool closing = rest.starts_with("</");
      const std::size_t nameStart = at + (closing ? 2 : 1);
      const std::size_t nameEnd = std::min(x_.find_first_of(" \r\n\t/<>", nameStart), x_.size());
      const std::string_view name = x_.substr(nameStart, nameEnd - nameStart);
      const std::size_t end = tagEnd(nameEnd);
      if (end == std::string_view::npos) return;
      if (x_[end] == '<') {
        at = end;  // a tag cut short: an error to libplist
        continue;
      }
      at = end + 1;
      const bool container = name == "array" || name == "dict";
      const bool selfClosing = x_[end - 1] == '/';
      if (closing) {
        if (container && !openIsDictionary_.empty()) openIsDictionary_.pop_back();
        continue;
      }
      if (name == "plist") continue;
      budget_.spend(0);
      if (container) {
        // An empty container is a level too, as the reader counts it.
        if (openIsDictionary_.size() + 1 > kPropertyListMaxDepth) throw Failure{"nested too deeply"};
        if (!selfClosing) openIsDictionary_.push_back(name == "dict");
      } else if (!selfClosing) {
        inText = true;
        // Elsewhere the library reads a key as a string.
        if (name == "key" && !openIsDictionary_.empty() && openIsDictionary_.back()) keyTexts_.push_back(at);
      }
    }
  }

 private:
  // Moves `at` past a terminator of `length` bytes found at `found`; false
  // when there is none (the construct is left open).
  bool skipPast(std::size_t found, std::size_t length, std::size_t& at) const {
    if (found == std::string_view::npos) return false;
    at = found + length;
    return true;
  }

  // The '>' (or a '<' that cuts it short) that ends a tag whose name ends at `from`.
  std::size_t tagEnd(std::size_t from) const { return findOutsideQuotes(from, "<", ">"); }

  // The first place from `from` where `a` (or `b`) starts, outside double
  // quotes; npos when there is none or a quote is left open.
  std::size_t findOutsideQuotes(std::size_t from, std::string_view a, std::string_view b = {}) const {
    for (std::size_t i = from; i < x_.size(); ++i) {
      if (x_[i] == '"') {
        i = x_.find('"', i + 1);
        if (i == std::string_view::npos) return i;
        continue;
      }
      const std::string_view here = x_.substr(i);
      if (here.starts_with(a) || (!b.empty() && here.starts_with(b))) return i;
    }
    return std::string_view::npos;
  }

  std::string_view x_;
  std::vector<bool> openIsDictionary_;  // the containers open, outermost first: a dictionary or not
  Budget budget_;
  std::vector<std::size_t> keyTexts_;
};

// ======================= dates =======================

// libplist 2.2 keeps a date as a double, but its accessor hands it out as
// int32 seconds (garbage outside 1932-2069) and a microsecond count that
// loses the sign of a fraction before 2001. Its binary writer stores the
// exact double, so the value is read from there: "bplist00", then the only
// object, a date: marker 0x33 and the big-endian double.
double secondsSince2001(plist_t date) {
  Node copy(plist_copy(date));
  char* raw = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(copy.get(), &raw, &length);
  std::unique_ptr<char, FreeMalloced> out(raw);
  if (!raw || length < 17 || static_cast<unsigned char>(raw[8]) != 0x33) throw Failure{"unreadable date"};
  std::uint64_t bits = 0;
  for (int i = 9; i < 17; ++i) bits = (bits << 8) | static_cast<unsigned char>(raw[i]);
  double seconds;
  std::memcpy(&seconds, &bits, sizeof seconds);
  return seconds;
}

// What plist_new_date can hold: int32 seconds from 2001 and microseconds,
// 1932-12-13T20:45:52Z to 2069-01-19T03:14:07.999999Z. `wholeSeconds` drops
// the fraction (rounding down), as the XML form carries only whole seconds.
std::optional<std::pair<std::int32_t, std::int32_t>> dateParts(Date date, bool wholeSeconds) {
  const double t = date.timeIntervalSince1970 - kEpoch2001;
  if (!std::isfinite(t)) return std::nullopt;
  double whole = std::floor(t);
  double micro = wholeSeconds ? 0 : std::round((t - whole) * 1e6);
  if (micro >= 1e6) {
    whole += 1;
    micro = 0;
  }
  if (whole < std::numeric_limits<std::int32_t>::min() || whole > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<std::int32_t>(whole), static_cast<std::int32_t>(micro));
}

bool isWritableDate(Date date) { return dateParts(date, false) && dateParts(date, true); }

// ======================= libplist tree -> Value =======================

// Converts by recursion while at most kPropertyListRecursiveLevels deep, as
// trees of ordinary depth are, and below that with a stack of its own: a tree
// as deep as the reader takes goes on a few frames of the thread's stack.
class Reader {
 public:
  // `prefixedKeys`: the library read each key behind a prefix (see prefixKeys).
  explicit Reader(bool prefixedKeys) : prefixedKeys_(prefixedKeys) {}

  Value convert(plist_t node, std::size_t depth) {
    const plist_type type = plist_get_node_type(node);
    if (type != PLIST_STRING && type != PLIST_DATA) budget_.spend(0);
    switch (type) {
      case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
      }
      case PLIST_UINT: {
        // A signed 64-bit integer in two's complement (libplist's one integer kind).
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return Value(static_cast<std::int64_t>(u));
      }
      case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
      }
      case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* p = plist_get_string_ptr(node, &length);
        std::string s = p ? std::string(p, static_cast<std::size_t>(length)) : std::string();
        if (!isValidUTF8(s)) throw Failure{"text is not valid UTF-8"};
        budget_.spend(binaryTextBytes(s));
        return Value(std::move(s));
      }
      case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        budget_.spend(p ? length : 0);
        if (!p || length == 0) return Value(Data{});
        auto bytes = reinterpret_cast<const std::uint8_t*>(p);
        return Value(Data(bytes, bytes + length));
      }
      case PLIST_DATE: {
        const double seconds = secondsSince2001(node);
        if (!std::isfinite(seconds)) throw Failure{"date is not a finite number"};
        return Value(Date{seconds + kEpoch2001});
      }
      case PLIST_ARRAY: {
        if (depth >= kPropertyListRecursiveLevels) [[unlikely]] return convertWithStack(node, depth);
        Array a;
        a.reserve(plist_array_get_size(node));
        Children children(node);
        while (plist_t child = children.next()) a.push_back(convert(child, depth + 1));
        return Value(std::move(a));
      }
      case PLIST_DICT: {
        if (depth >= kPropertyListRecursiveLevels) [[unlikely]] return convertWithStack(node, depth);
        Dictionary d;
        Children children(node);
        std::unique_ptr<char, FreeMalloced> key;
        while (plist_t child = children.next(&key)) d[keyText(key)] = convert(child, depth + 1);
        return Value(std::move(d));
      }
      case PLIST_UID: throw Failure{"unsupported object (UID)"};
      default: throw Failure{"unsupported object type"};
    }
  }

 private:
  // A container `depth` levels deep, already counted, converted with a stack.
  [[gnu::noinline]] Value convertWithStack(plist_t root, std::size_t depth) {
    struct Frame {
      Frame(plist_t node, bool isDictionary) : children(node), isDictionary(isDictionary) {}
      Children children;
      bool isDictionary;
      Array array;
      Dictionary dictionary;
      std::string key;  // of the entry being converted
    };
    std::vector<Frame> path;  // the containers open around the child being converted, outermost first
    auto open = [&](plist_t node, plist_type type) {
      if (depth + path.size() >= kPropertyListMaxDepth) throw Failure{"nested too deeply"};
      path.emplace_back(node, type == PLIST_DICT);
      if (type == PLIST_ARRAY) path.back().array.reserve(plist_array_get_size(node));
    };
    auto add = [](Frame& parent, Value child) {
      if (parent.isDictionary) parent.dictionary[std::move(parent.key)] = std::move(child);
      else parent.array.push_back(std::move(child));
    };
    open(root, plist_get_node_type(root));
    for (;;) {
      Frame& top = path.back();
      std::unique_ptr<char, FreeMalloced> key;
      plist_t child = top.isDictionary ? top.children.next(&key) : top.children.next();
      if (!child) {
        Value done = top.isDictionary ? Value(std::move(top.dictionary)) : Value(std::move(top.array));
        path.pop_back();
        if (path.empty()) return done;
        add(path.back(), std::move(done));
        continue;
      }
      if (top.isDictionary) top.key = keyText(key);
      const plist_type type = plist_get_node_type(child);
      if (type == PLIST_ARRAY || type == PLIST_DICT) {
        budget_.spend(0);
        open(child, type);
      } else {
        add(top, convert(child, depth + path.size()));  // holds no other: no recursion
      }
    }
  }

  // The text of a dictionary key, which must be UTF-8, without the prefix
  // it was read with; counted as the writer counts it.
  std::string keyText(const std::unique_ptr<char, FreeMalloced>& key) {
    std::string_view k = key ? std::string_view(key.get()) : std::string_view();
    if (prefixedKeys_) {
      // "\xFF", 16 hex digits, "\xFF": a key the scan did not see has none.
      if (k.size() < 18 || k[0] != '\xFF' || k[17] != '\xFF') throw Failure{"malformed XML property list"};
      k.remove_prefix(18);
    }
    std::string text(k);
    if (!isValidUTF8(text)) throw Failure{"dictionary key is not valid UTF-8"};
    budget_.spend(binaryTextBytes(text));
    return text;
  }

  bool prefixedKeys_;
  Budget budget_;
};

// ======================= Value -> libplist tree =======================

std::string textFor(const std::string& s, const char* what) {
  // libplist takes C strings.
  if (s.find('\0') != std::string::npos) throw Failure{std::string(what) + " holds a NUL character"};
  return sanitizeUTF8(s);
}

// What the binary writer hands the library in place of each distinct string
// and key: a text of the same length in the binary form (ASCII of as many
// bytes, or other text of as many UTF-16 units), numbered in the order the
// texts of that length come, so that the stand-ins the library hashes to
// find equal ones spread over its table whatever the texts are. The number
// is spelled from the first character on, least significant digit first,
// so that two stand-ins differ within their first characters however long
// they are (the library compares the texts it finds in its tables). The
// library stores one object for each distinct stand-in, as it would for
// each distinct text, and restore() puts each text in its stand-in's place
// in the file, found by the number the stand-in spells. A text of one UTF-16
// unit stands for itself: there are too few of them to crowd the library's
// table.
class StandIns {
 public:
  // The stand-in of `text` (valid UTF-8 without NUL).
  const std::string& of(std::string&& text) {
    auto [it, added] = standIns_.try_emplace(std::move(text));
    if (added) it->second = make(it->first);
    return it->second;
  }

  // Puts every text in its stand-in's place in the binary file the library
  // wrote: "bplist00", the objects, the offset table, a 32-byte trailer.
  void restore(char* file, std::size_t length) const {
    auto byteAt = [&](std::size_t at) {
      if (at >= length) throw Failure{"the property-list writer's file is cut short"};
      return static_cast<unsigned char>(file[at]);
    };
    auto be = [&](std::size_t at, std::size_t n) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byteAt(at + i);
      return v;
    };
    if (length < 8 + 32) throw Failure{"the property-list writer's file is cut short"};
    const std::size_t trailer = length - 32;
    const std::size_t offsetSize = byteAt(trailer + 6);
    const std::uint64_t objects = be(trailer + 8, 8);
    const std::uint64_t table = be(trailer + 24, 8);
    for (std::uint64_t i = 0; i < objects; ++i) {
      std::size_t at = static_cast<std::size_t>(be(static_cast<std::size_t>(table + i * offsetSize), offsetSize));
      const unsigned kind = byteAt(at) >> 4;
      if (kind != 0x5 && kind != 0x6) continue;
      std::uint64_t count = byteAt(at++) & 0x0F;
      if (count == 0x0F) {
        const std::size_t n = std::size_t{1} << (byteAt(at) & 0x0F);
        count = be(at + 1, n);
        at += 1 + n;
      }
      const bool utf16 = kind == 0x6;
      if (utf16 && count == 1) continue;  // stands for itself
      const std::size_t digits = static_cast<std::size_t>(count);
      // The digits past the number's are naughts: from the last, nothing overflows.
      std::uint64_t number = 0;
      for (std::size_t d = digits; d-- > 0;) {
        number = utf16 ? number * kDigits + (be(at + 2 * d, 2) - kFirstDigit) : number * 127 + (byteAt(at + d) - 1);
      }
      const auto group = texts_.find({utf16, digits});
      if (group == texts_.end() || number >= group->second.size()) {
        throw Failure{"the property-list writer stored a text it was not given"};
      }
      const std::string& text = *group->second[static_cast<std::size_t>(number)];
      if (!utf16) {
        std::memcpy(file + at, text.data(), digits);
        continue;
      }
      const std::u16string units = utf8ToUTF16(text);
      for (std::size_t d = 0; d < digits; ++d) {
        file[at + 2 * d] = static_cast<char>(units[d] >> 8);
        file[at + 2 * d + 1] = static_cast<char>(units[d] & 0xFF);
      }
    }
  }

 private:
  // Digits of a stand-in of ASCII text: the bytes 1 to 127. Of other text:
  // U+0100 to U+D7FF, each one UTF-16 unit and never ASCII.
  static constexpr std::uint64_t kFirstDigit = 0x100;
  static constexpr std::uint64_t kDigits = 0xD800 - kFirstDigit;

  std::string make(const std::string& text) {
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      // As many ASCII texts of a length as stand-ins of it: never short of one.
      std::vector<const std::string*>& group = texts_[{false, text.size()}];
      std::uint64_t n = group.size();
      group.push_back(&text);
      std::string standIn(text.size(), '\x01');
      for (std::size_t i = 0; i < standIn.size() && n > 0; ++i, n /= 127) standIn[i] = static_cast<char>(1 + n % 127);
      return standIn;
    }
    std::u16string units = utf8ToUTF16(text);
    if (units.size() == 1) return text;
    // Two units spell 3 billion numbers, more than the budget's objects.
    std::vector<const std::string*>& group = texts_[{true, units.size()}];
    std::uint64_t n = group.size();
    group.push_back(&text);
    for (std::size_t i = 0; i < units.size(); ++i, n /= kDigits) units[i] = static_cast<char16_t>(kFirstDigit + n % kDigits);
    return utf16ToUTF8(units);
  }

  // Text -> its stand-in. Its keys are the texts restore() puts back (a
  // node of the table never moves).
  std::unordered_map<std::string, std::string, KeyedTextHash, std::equal_to<>> standIns_;
  // The texts by whether their stand-ins are UTF-16 and their length, in
  // the order of the numbers their stand-ins spell.
  std::map<std::pair<bool, std::size_t>, std::vector<const std::string*>> texts_;
};

// Writes a value as a property list. Builds the library's tree by recursion
// while at most kPropertyListRecursiveLevels deep, as values of ordinary
// depth are, and below that with a stack of its own: a value as deep as may
// be written takes a few frames of the thread's stack.
class Writer {
 public:
  explicit Writer(PropertyList::Format format) : format_(format) {}

  Data write(const Value& value) {
    Node tree = build(value, 0);
    char* raw = nullptr;
    std::uint32_t length = 0;
    if (binary()) {
      plist_to_bin(tree.get(), &raw, &length);
    } else {
      plist_to_xml(tree.get(), &raw, &length);
    }
    std::unique_ptr<char, FreeMalloced> out(raw);
    if (!raw) throw Failure{"the property-list writer failed"};
    if (!binary()) return restoreKeys(std::string_view(raw, length));
    standIns_.restore(raw, length);
    auto p = reinterpret_cast<const std::uint8_t*>(raw);
    return Data(p, p + length);
  }

 private:
  bool binary() const { return format_ == PropertyList::Format::Binary; }

  Node build(const Value& v, std::size_t depth) {
    switch (v.kind()) {
      case Value::Kind::Null: throw Failure{"null is not a property-list value"};
      case Value::Kind::Object:
        throw Failure{"an object of class " + v.asObject()->className() + " is not a property-list value"};
      case Value::Kind::String: {
        std::string text = textFor(v.asString(), "a string");
        budget_.spend(binaryTextBytes(text));
        return Node(plist_new_string(binary() ? standIns_.of(std::move(text)).c_str() : text.c_str()));
      }
      case Value::Kind::Data: {
        const Data& d = v.asData();
        budget_.spend(d.size());
        return Node(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
      }
      default: break;
    }
    budget_.spend(0);
    switch (v.kind()) {
      case Value::Kind::Bool: return Node(plist_new_bool(v.asBool() ? 1 : 0));
      // libplist writes the 64 bits as a signed integer: -5 is <integer>-5</integer>
      // and an 8-byte integer in the binary form.
      case Value::Kind::Integer: return Node(plist_new_uint(static_cast<std::uint64_t>(v.asInteger())));
      case Value::Kind::Double: return Node(plist_new_real(v.asDouble()));
      case Value::Kind::Date: {
        auto parts = dateParts(v.asDate(), !binary());
        if (!parts) {
          throw Failure{"a date outside 1932-12-13T20:45:52Z to 2069-01-19T03:14:07Z, the range the "
                        "property-list library can store"};
        }
        return Node(plist_new_date(parts->first, parts->second));
      }
      case Value::Kind::Array: {
        if (depth >= kPropertyListRecursiveLevels) [[unlikely]] return buildWithStack(v, depth);
        Node array(plist_new_array());
        for (auto& e : v.asArray()) plist_array_append_item(array.get(), build(e, depth + 1).release());
        return array;
      }
      case Value::Kind::Dictionary: {
        if (depth >= kPropertyListRecursiveLevels) [[unlikely]] return buildWithStack(v, depth);
        Node dict(plist_new_dict());
        for (auto& [k, e] : v.asDictionary()) {
          std::string key = keyFor(k);
          add(dict.get(), std::move(key), build(e, depth + 1));
        }
        return dict;
      }
      default: throw Failure{"unknown value kind"};
    }
  }

  // A container `depth` levels deep, already counted, built with a stack. A
  // container's node joins its parent once it is complete.
  [[gnu::noinline]] Node buildWithStack(const Value& root, std::size_t depth) {
    struct Frame {
      Node node;
      ValueCursor elements;
      std::string key;  // of the entry being built
    };
    std::vector<Frame> path;  // the containers open around the element being built, outermost first
    auto open = [&](const Value& container) {
      if (depth + path.size() >= kPropertyListMaxDepth) throw Failure{"nested too deeply"};
      path.push_back(Frame{Node(container.isArray() ? plist_new_array() : plist_new_dict()), ValueCursor(container), {}});
    };
    auto attach = [&](Frame& parent, Node child) {
      if (parent.elements.isDictionary()) {
        add(parent.node.get(), std::move(parent.key), std::move(child));
      } else {
        plist_array_append_item(parent.node.get(), child.release());
      }
    };
    open(root);
    for (;;) {
      Frame& top = path.back();
      const std::string* k = nullptr;
      const Value* e = top.elements.next(k);
      if (!e) {
        Node done = std::move(top.node);
        path.pop_back();
        if (path.empty()) return done;
        attach(path.back(), std::move(done));
        continue;
      }
      if (k) top.key = keyFor(*k);
      if (e->isArray() || e->isDictionary()) {
        budget_.spend(0);
        open(*e);
      } else {
        attach(top, build(*e, depth + path.size()));  // holds no other: no recursion
      }
    }
  }

  // A dictionary key as the library takes it, counted as the reader counts it.
  std::string keyFor(const std::string& k) {
    std::string key = textFor(k, "a dictionary key");
    budget_.spend(binaryTextBytes(key));
    keyBytes_ += key.size();
    return key;
  }

  // Adds `item` to the dictionary `dict` under `key`, without the library
  // taking the key into its tables: the binary writer gives the key's stand-in
  // (see StandIns); the XML writer gives 0x01 and the key's number in the
  // value, and puts the key in its place in the text written (restoreKeys).
  void add(plist_t dict, std::string key, Node item) {
    if (binary()) {
      plist_dict_set_item(dict, standIns_.of(std::move(key)).c_str(), item.release());
      return;
    }
    char standIn[24] = "\x01";
    *std::to_chars(standIn + 1, standIn + sizeof standIn - 1, keys_.size()).ptr = '\0';
    plist_dict_set_item(dict, standIn, item.release());
    keys_.push_back(std::move(key));
  }

  // The XML the library wrote, each key in its stand-in's place: the library
  // writes a key as "<key>", its text as it is (a control character too),
  // "</key>", and escapes "<", ">" and "&" in every text, so a 0x01 after
  // "<key>" always begins one of the stand-ins. The keys are escaped as the
  // library escapes text.
  Data restoreKeys(std::string_view xml) const {
    static constexpr std::string_view kKey = "<key>";
    std::string out;
    out.reserve(xml.size() + keyBytes_);
    auto append = [&](std::string_view text) { out.append(text); };
    std::size_t from = 0;
    for (std::size_t at = 0; (at = xml.find('\x01', at)) != std::string_view::npos; ++at) {
      if (at < kKey.size() || xml.substr(at - kKey.size(), kKey.size()) != kKey) continue;
      append(xml.substr(from, at - from));  // through "<key>"
      const std::size_t digits = at + 1;
      const std::size_t end = xml.find("</key>", digits);
      std::size_t number = keys_.size();
      if (end != std::string_view::npos) std::from_chars(xml.data() + digits, xml.data() + end, number);
      if (number >= keys_.size()) throw Failure{"the property-list writer wrote a key it was not given"};
      std::string_view key = keys_[number];
      for (std::size_t special; (special = key.find_first_of("<>&")) != std::string_view::npos;) {
        append(key.substr(0, special));
        append(key[special] == '<' ? "&lt;" : key[special] == '>' ? "&gt;" : "&amp;");
        key.remove_prefix(special + 1);
      }
      append(key);
      from = at = end;
    }
    append(xml.substr(from));
    auto p = reinterpret_cast<const std::uint8_t*>(out.data());
    return Data(p, p + out.size());
  }

  PropertyList::Format format_;
  Budget budget_;
  StandIns standIns_;              // the binary writer's
  std::vector<std::string> keys_;  // the XML writer's, by the numbers of their stand-ins
  std::size_t keyBytes_ = 0;
};

// What the writer takes, checked without recursion.
bool isPlist(const Value& root) {
  return visitValues(root, kPropertyListMaxDepth, [](const Value& v, const std::string* key) {
    if (key && key->find('\0') != std::string::npos) return false;
    switch (v.kind()) {
      case Value::Kind::Null:
      case Value::Kind::Object: return false;
      case Value::Kind::String: return v.asString().find('\0') == std::string::npos;
      case Value::Kind::Date: return isWritableDate(v.asDate());
      default: return true;
    }
  });
}

// The XML document with the text of each key (at `keyTexts`) behind a
// prefix of its own: 0xFF, 16 hex digits of the keyed hash of the key's
// number, 0xFF. The library finds a dictionary's keys through a hash of its
// own that takes no key; behind prefixes no one can foresee, keys chosen to
// share that hash share it no more. No UTF-8 text holds 0xFF, so the
// conversion knows a prefix for its own (Reader::keyText takes it off).
std::string prefixKeys(std::string_view x, const std::vector<std::size_t>& keyTexts) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(x.size() + 18 * keyTexts.size());
  std::size_t from = 0;
  std::uint64_t number = 0;
  for (std::size_t at : keyTexts) {
    out.append(x.substr(from, at - from));
    out += '\xFF';
    const std::uint64_t h = keyedHashOfWord(number++);
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xF];
    out += '\xFF';
    from = at;
  }
  out.append(x.substr(from));
  return out;
}

Value readTree(std::string_view bytes, bool binary) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw Failure{"too large"};
  plist_t raw = nullptr;
  if (binary) {
    BinaryShape(bytes).check();
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  } else {
    // libplist refuses a byte-order mark.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    // XML never holds a NUL character, and libplist reads one unlike any XML
    // reader and unlike the scan below: it ends a tag's name, so <array\0>
    // opens an array that the scan would skip as text.
    if (bytes.find('\0') != std::string_view::npos) throw Failure{"malformed XML property list"};
    XmlShape shape(bytes);
    shape.check();
    const std::string prefixed = prefixKeys(bytes, shape.keyTexts());
    if (prefixed.size() > std::numeric_limits<std::uint32_t>::max()) throw Failure{"too large"};
    plist_from_xml(prefixed.data(), static_cast<std::uint32_t>(prefixed.size()), &raw);
  }
  if (!raw) throw Failure{binary ? "malformed binary property list" : "malformed XML property list"};
  if (nesting(raw) > kPropertyListMaxDepth) {
    freeDeepTree(raw);
    throw Failure{"nested too deeply"};
  }
  Node tree(raw);
  return Reader(!binary).convert(tree.get(), 0);
}

}  // namespace

std::optional<Value> PropertyList::read(std::string_view bytes, Error* error, Format* format) {
  try {
    const bool binary = bytes.substr(0, 6) == "bplist";
    if (binary && bytes.substr(0, 8) != "bplist00") throw Failure{"unsupported binary property list version"};
    if (format) *format = binary ? Format::Binary : Format::XML;
    return readTree(bytes, binary);
  } catch (const Failure& f) {
    if (error) *error = readError(f.why);
  } catch (const std::bad_alloc&) {
    if (error) *error = readError("out of memory");
  }
  return std::nullopt;
}

std::optional<Value> PropertyList::read(const Data& bytes, Error* error, Format* format) {
  return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error, format);
}

std::optional<Data> PropertyList::write(const Value& value, Format format, Error* error) {
  try {
    return Writer(format).write(value);
  } catch (const Failure& f) {
    if (error) *error = writeError(f.why);
  } catch (const std::bad_alloc&) {
    if (error) *error = writeError("out of memory");
  }
  return std::nullopt;
}

bool PropertyList::isPropertyListValue(const Value& value) { return isPlist(value); }

bool PropertyList::isWithinBudget(const Dictionary& dictionary) {
  // The writer counts text as it writes it: invalid UTF-8 with U+FFFD in its place.
  auto textBytes = [](const std::string& text) {
    return isValidUTF8(text) ? binaryTextBytes(text) : binaryTextBytes(sanitizeUTF8(text));
  };
  Budget budget;
  auto spend = [&](const Value& v, const std::string* key) {
    if (key) budget.spend(textBytes(*key));
    if (const std::string* s = v.ifString()) {
      budget.spend(textBytes(*s));
    } else if (const Data* d = v.ifData()) {
      budget.spend(d->size());
    } else {
      budget.spend(0);
    }
    return true;
  };
  try {
    budget.spend(0);  // the dictionary
    for (const auto& entry : dictionary) {
      const Value* top = &entry.second;
      spend(*top, &entry.first);
      // Each value below the dictionary, itself counted with its key above.
      if (!visitValues(*top, kPropertyListMaxDepth - 1,
                       [&](const Value& v, const std::string* k) { return &v == top || spend(v, k); })) {
        return false;
      }
    }
    return true;
  } catch (const Failure&) {
    return false;
  }
}

namespace {

// The bytes a text costs in the budget as the writer counts it: invalid
// UTF-8 is written with U+FFFD in its place.
std::uint64_t budgetTextBytes(std::string_view text) {
  return isValidUTF8(text) ? binaryTextBytes(text) : binaryTextBytes(sanitizeUTF8(text));
}

}  // namespace

std::optional<std::uint64_t> PropertyList::budgetCost(const Value& value) {
  std::uint64_t cost = 0;
  const bool taken = visitValues(value, kPropertyListMaxDepth, [&](const Value& v, const std::string* key) {
    if (key) {
      if (key->find('\0') != std::string::npos) return false;
      cost += keyBudgetCost(*key);
    }
    switch (v.kind()) {
      case Value::Kind::Null:
      case Value::Kind::Object: return false;
      case Value::Kind::String:
        if (v.asString().find('\0') != std::string::npos) return false;
        cost += kPropertyListObjectBytes + budgetTextBytes(v.asString());
        return true;
      case Value::Kind::Data: cost += kPropertyListObjectBytes + v.asData().size(); return true;
      case Value::Kind::Date:
        if (!isWritableDate(v.asDate())) return false;
        cost += kPropertyListObjectBytes;
        return true;
      default: cost += kPropertyListObjectBytes; return true;
    }
  });
  if (!taken) return std::nullopt;
  return cost;
}

std::uint64_t PropertyList::keyBudgetCost(std::string_view key) { return kPropertyListObjectBytes + budgetTextBytes(key); }

}  // namespace ns
