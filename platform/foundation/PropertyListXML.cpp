#include "foundation/PropertyListXML.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/CivilDay.h"
#include "foundation/PropertyListBudget.h"
#include "foundation/Unicode.h"

namespace ns::propertylist {

namespace {

using limits::kPropertyListXMLParserBytes;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A control character that XML 1.0 cannot carry (tab, line feed and carriage return it can).
bool isForbiddenControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// ======================= what expat may hold =======================

// Expat's allocations for one document, counted against
// limits::kPropertyListXMLParserBytes. Expat takes functions without a
// context, so the reader names its heap for the thread while it calls
// expat; every block records the heap it came from.
struct ParserHeap {
  std::size_t used = 0;
};
thread_local ParserHeap* tCurrentHeap = nullptr;

struct BlockHead {
  ParserHeap* heap;
  std::size_t size;
};
static_assert(sizeof(BlockHead) % alignof(std::max_align_t) == 0);

void* parserMalloc(std::size_t size) {
  ParserHeap* heap = tCurrentHeap;
  if (!heap || size > kPropertyListXMLParserBytes - std::min(heap->used, kPropertyListXMLParserBytes)) return nullptr;
  auto* b = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + size));
  if (!b) return nullptr;
  *b = BlockHead{heap, size};
  heap->used += size;
  return b + 1;
}

void parserFree(void* p) {
  if (!p) return;
  BlockHead* b = static_cast<BlockHead*>(p) - 1;
  b->heap->used -= b->size;
  std::free(b);
}

void* parserRealloc(void* p, std::size_t size) {
  if (!p) return parserMalloc(size);
  BlockHead* b = static_cast<BlockHead*>(p) - 1;
  ParserHeap* heap = b->heap;
  if (size > b->size && size - b->size > kPropertyListXMLParserBytes - std::min(heap->used, kPropertyListXMLParserBytes)) {
    return nullptr;
  }
  const std::size_t old = b->size;
  auto* moved = static_cast<BlockHead*>(std::realloc(b, sizeof(BlockHead) + size));
  if (!moved) return nullptr;
  moved->size = size;
  heap->used = heap->used - old + size;
  return moved + 1;
}

const XML_Memory_Handling_Suite kParserMemory{parserMalloc, parserRealloc, parserFree};

// Names the heap for the thread while expat is called.
class HeapScope {
 public:
  explicit HeapScope(ParserHeap* heap) : saved_(tCurrentHeap) { tCurrentHeap = heap; }
  ~HeapScope() { tCurrentHeap = saved_; }
  HeapScope(const HeapScope&) = delete;
  HeapScope& operator=(const HeapScope&) = delete;

 private:
  ParserHeap* saved_;
};

// ======================= the text of scalars =======================

std::optional<std::int64_t> integerOf(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // junk, or past 64 bits
  constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kMostNegative) return std::nullopt;
    return magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= kMostNegative) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> realOf(std::string_view text) {
  std::string_view s = trimmed(text);
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Past the range of a double: infinite when its magnitude is large, zero
  // when small, as reading it digit by digit would round it.
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  long long magnitude = 0;  // the decimal exponent of the leading digit, roughly
  std::size_t i = 0;
  bool seenDigit = false, pastPoint = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      pastPoint = true;
    } else if (!seenDigit && s[i] == '0') {
      if (pastPoint) --magnitude;
    } else if (!seenDigit) {
      seenDigit = true;
      if (!pastPoint) ++magnitude;
    } else if (!pastPoint) {
      ++magnitude;
    }
  }
  if (i < s.size()) {
    long long exponent = 0;
    std::string_view e = s.substr(i + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    const auto parsed = std::from_chars(e.data(), e.data() + e.size(), exponent);
    if (parsed.ec == std::errc::result_out_of_range) exponent = e.front() == '-' ? LLONG_MIN / 2 : LLONG_MAX / 2;
    magnitude = exponent > 0 ? std::min(magnitude + exponent, LLONG_MAX / 2) : std::max(magnitude + exponent, LLONG_MIN / 2);
  }
  const double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

// Years of at most this many digits: their seconds fit a 64-bit integer.
constexpr std::size_t kYearDigits = 11;

// Seconds since 1970 of YYYY[-MM[-DD[THH[:MM[:SS[.fraction]]]]]]Z, the year
// of four digits or more, with a sign or none.
std::optional<double> dateOf(std::string_view text) {
  const std::string_view s = trimmed(text);
  std::size_t at = 0;
  // At least `least` and at most `most` digits.
  auto digits = [&](std::size_t least, std::size_t most, std::int64_t& out) {
    const std::size_t from = at;
    out = 0;
    for (; at < s.size() && at - from < most && s[at] >= '0' && s[at] <= '9'; ++at) out = out * 10 + (s[at] - '0');
    return at - from >= least;
  };
  bool negative = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  std::int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  if (!digits(4, kYearDigits, year)) return std::nullopt;
  if (negative) year = -year;
  // Each later part may be left out, and then every one after it.
  std::int64_t* const parts[] = {&month, &day, &hour, &minute, &second};
  static constexpr char kSeparators[] = {'-', '-', 'T', ':', ':'};
  std::size_t given = 0;
  for (; given < std::size(parts) && at < s.size() && s[at] == kSeparators[given]; ++given) {
    ++at;
    if (!digits(2, 2, *parts[given])) return std::nullopt;
  }
  double fraction = 0;
  if (given == std::size(parts) && at < s.size() && s[at] == '.') {
    const std::size_t point = at++;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == point + 1) return std::nullopt;
    std::from_chars(s.data() + point, s.data() + at, fraction);
  }
  if (at + 1 != s.size() || s[at] != 'Z') return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<double>(seconds) + fraction;
}

// ======================= reading =======================

enum class Tag : std::uint8_t { Plist, Array, Dict, Key, String, Integer, Real, Date, Data, True, False };

std::optional<Tag> tagOf(std::string_view name) {
  static constexpr std::pair<std::string_view, Tag> kTags[] = {
      {"plist", Tag::Plist},     {"array", Tag::Array}, {"dict", Tag::Dict}, {"key", Tag::Key},
      {"string", Tag::String},   {"integer", Tag::Integer}, {"real", Tag::Real}, {"date", Tag::Date},
      {"data", Tag::Data},       {"true", Tag::True},   {"false", Tag::False},
  };
  for (const auto& [n, t] : kTags) {
    if (n == name) return t;
  }
  return std::nullopt;
}

// A byte of the noncharacters U+FDD0-U+FDEF after their first two (EF B7):
// U+FDD0 + c stands for the control character c on the second reading.
constexpr unsigned char kStandInLead0 = 0xEF, kStandInLead1 = 0xB7, kStandInFirst = 0x90, kStandInLast = 0xAF;

class XMLReader {
 public:
  // `controlsAsTheyAre`: the second reading, of a UTF-8 document holding
  // raw control characters.
  explicit XMLReader(bool controlsAsTheyAre) : controlsAsTheyAre_(controlsAsTheyAre) {
    HeapScope scope(&heap_);
    parser_ = XML_ParserCreate_MM(controlsAsTheyAre ? "UTF-8" : nullptr, &kParserMemory, nullptr);
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, onStart, onEnd);
    XML_SetCharacterDataHandler(parser_, onText);
    XML_SetEntityDeclHandler(parser_, onEntityDeclaration);
    XML_SetSkippedEntityHandler(parser_, onSkippedEntity);
  }
  ~XMLReader() {
    HeapScope scope(&heap_);
    XML_ParserFree(parser_);
  }
  XMLReader(const XMLReader&) = delete;
  XMLReader& operator=(const XMLReader&) = delete;

  void feed(std::string_view piece, bool last) {
    if (fed_ < 2) {
      for (std::size_t i = 0; i < piece.size() && fed_ < 2; ++i) first_[fed_++] = static_cast<unsigned char>(piece[i]);
    }
    if (!controlsAsTheyAre_) return parse(piece, last);
    // Each control character becomes three bytes: the parser is given the
    // text in pieces, whatever it was given in.
    constexpr std::size_t kMappedPiece = 64 * 1024;
    for (std::size_t at = 0; at < piece.size(); at += kMappedPiece) {
      mapped_.clear();
      for (const char ch : piece.substr(at, kMappedPiece)) {
        const auto c = static_cast<unsigned char>(ch);
        // The noncharacters that stand for control characters on this reading must not be there already.
        if (standInState_ == 2 && c >= kStandInFirst && c <= kStandInLast) {
          throw Failure{"malformed XML property list: raw control characters beside the noncharacters U+FDD0-U+FDEF"};
        }
        standInState_ = c == kStandInLead0 ? 1 : (standInState_ == 1 && c == kStandInLead1) ? 2 : 0;
        if (c != 0 && isForbiddenControl(c)) {
          mapped_ += static_cast<char>(kStandInLead0);
          mapped_ += static_cast<char>(kStandInLead1);
          mapped_ += static_cast<char>(kStandInFirst + c);
        } else {
          mapped_ += ch;
        }
      }
      parse(mapped_, false);
    }
    if (last) parse({}, true);
  }

  Value finish() {
    if (!finished_) parse({}, true);
    if (!root_) throw Failure{"malformed XML property list: no value"};
    return std::move(*root_);
  }

  // Whether the reading stopped at a raw control character of a document
  // that may be read again taking it as it is.
  bool stoppedAtRawControl() const { return stoppedAtRawControl_; }

 private:
  struct Container {
    explicit Container(bool isDictionary) : isDictionary(isDictionary) {}
    bool isDictionary;
    bool hasKey = false;
    Array array;
    Dictionary dictionary;
    std::string key;
  };

  void parse(std::string_view bytes, bool last) {
    HeapScope scope(&heap_);
    finished_ = last;
    const bool parsed = XML_Parse(parser_, bytes.data(), static_cast<int>(bytes.size()), last) != XML_STATUS_ERROR;
    if (failure_) throw Failure{std::move(failure_->why)};  // a handler's
    if (parsed) return;
    const XML_Error code = XML_GetErrorCode(parser_);
    if (code == XML_ERROR_NO_MEMORY) {
      throw Failure{"too large: the XML parser would hold more than " + std::to_string(kPropertyListXMLParserBytes) +
                    " bytes of the document's markup at once"};
    }
    if (code == XML_ERROR_INVALID_TOKEN && !controlsAsTheyAre_ && !mayBeUTF16()) {
      int offset = 0, size = 0;
      const char* context = XML_GetInputContext(parser_, &offset, &size);
      stoppedAtRawControl_ = context && offset >= 0 && offset < size &&
                             context[offset] != 0 && isForbiddenControl(static_cast<unsigned char>(context[offset]));
    }
    throw Failure{"malformed XML property list: " + std::string(XML_ErrorString(code)) + " at line " +
                  std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                  std::to_string(XML_GetCurrentColumnNumber(parser_))};
  }

  // A byte-order mark of UTF-16, or a NUL beside the first character.
  bool mayBeUTF16() const {
    if (fed_ < 2) return false;
    return (first_[0] == 0xFE && first_[1] == 0xFF) || (first_[0] == 0xFF && first_[1] == 0xFE) || first_[0] == 0 ||
           first_[1] == 0;
  }

  // Stops the parser with `why` (a handler must not throw through expat).
  void stop(std::string why) {
    if (failure_) return;
    failure_ = Failure{"malformed XML property list: " + std::move(why) + " at line " +
                       std::to_string(XML_GetCurrentLineNumber(parser_))};
    XML_StopParser(parser_, XML_FALSE);
  }
  void stop(Failure&& failure) noexcept {
    if (failure_) return;
    failure_ = std::move(failure);
    XML_StopParser(parser_, XML_FALSE);
  }

  template <class F>
  static void guarded(void* self, F&& f) {
    auto* r = static_cast<XMLReader*>(self);
    if (r->failure_) return;
    try {
      f(*r);
    } catch (Failure& failure) {
      r->stop(std::move(failure));
    } catch (const std::bad_alloc&) {
      r->stopOutOfMemory();
    }
  }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
    guarded(self, [name](XMLReader& r) { r.start(name); });
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) {
    guarded(self, [](XMLReader& r) { r.end(); });
  }
  static void XMLCALL onText(void* self, const XML_Char* text, int length) {
    auto* r = static_cast<XMLReader*>(self);
    // The text of a string, key or number, the most of what a document
    // holds, and the one call a character reference or entity ("&amp;")
    // costs: kept as it comes, the rest apart.
    if (r->appendsText_) [[likely]] {
      r->appendText(text, static_cast<std::size_t>(length));
    } else {
      r->otherText(std::string_view(text, static_cast<std::size_t>(length)));
    }
  }
  [[gnu::noinline]] void otherText(std::string_view s) {
    guarded(this, [s](XMLReader& r) { r.text(s); });
  }
  void appendText(const char* text, std::size_t length) {
    try {
      if (length == 1) {
        text_ += *text;  // an entity's character, as "&amp;" gives
      } else {
        text_.append(text, length);
      }
    } catch (const std::bad_alloc&) {
      return stopOutOfMemory();
    }
    if (text_.size() > mostText_) [[unlikely]] stopPastTheBudget();
  }
  // Stop the parser, with the failure when it can be made.
  [[gnu::noinline, gnu::cold]] void stopOutOfMemory() noexcept {
    try {
      stop(Failure{"out of memory"});
    } catch (...) {
      XML_StopParser(parser_, XML_FALSE);
    }
  }
  [[gnu::noinline, gnu::cold]] void stopPastTheBudget() noexcept {
    try {
      stop(Failure{Budget::tooLarge()});
    } catch (...) {
      XML_StopParser(parser_, XML_FALSE);
    }
  }
  static void XMLCALL onEntityDeclaration(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                          const XML_Char*, const XML_Char*, const XML_Char*) {
    guarded(self, [](XMLReader& r) { r.stop("entity declarations are not taken"); });
  }
  static void XMLCALL onSkippedEntity(void* self, const XML_Char* name, int) {
    guarded(self, [name](XMLReader& r) { r.stop("undefined entity &" + std::string(name) + ";"); });
  }

  void start(std::string_view name) {
    ++open_;
    if (scalar_) return stop("<" + std::string(name) + "> inside <" + std::string(nameOf(*scalar_)) + ">");
    const std::optional<Tag> tag = tagOf(name);
    if (!tag) return stop("unknown element <" + std::string(name) + ">");
    if (*tag == Tag::Plist) {
      if (open_ != 1) return stop("<plist> inside a value");
      inPlist_ = true;
      return;
    }
    if (*tag == Tag::Key) {
      if (containers_.empty() || !containers_.back().isDictionary) return stop("<key> outside a dictionary");
      if (containers_.back().hasKey) return stop("a key without a value");
    } else if (containers_.empty()) {
      if (root_) return stop("more than one value");
    } else if (containers_.back().isDictionary && !containers_.back().hasKey) {
      return stop("a value without a key");
    }
    budget_.spend(0);
    if (*tag == Tag::Array || *tag == Tag::Dict) {
      if (containers_.size() >= kMaxDepth) throw Failure{"nested too deeply"};
      containers_.emplace_back(*tag == Tag::Dict);
      return;
    }
    scalar_ = *tag;
    text_.clear();
    // No more text is kept than the budget allows: a UTF-16 unit costs two
    // bytes and takes three of UTF-8 at most; three bytes of data take four
    // of base64.
    const std::uint64_t left = budget_.left();
    mostText_ = *tag == Tag::Data ? left + left / 3 + 4 : left + left / 2;
    appendsText_ = *tag != Tag::Data && *tag != Tag::True && *tag != Tag::False && !controlsAsTheyAre_;
  }

  void end() {
    --open_;
    if (scalar_) {
      const Tag tag = *scalar_;
      scalar_.reset();
      appendsText_ = false;
      if (tag == Tag::Key) {
        budget_.add(textCost(text_));
        Container& c = containers_.back();
        c.key = std::move(text_);
        c.hasKey = true;
        text_ = std::string();
        return;
      }
      return add(scalarValue(tag));
    }
    if (inPlist_ && open_ == 0) {
      // </plist>
      if (!root_) return stop("no value in <plist>");
      inPlist_ = false;
      return;
    }
    Container& c = containers_.back();
    if (c.hasKey) return stop("a key without a value");
    Value v = c.isDictionary ? Value(std::move(c.dictionary)) : Value(std::move(c.array));
    containers_.pop_back();
    add(std::move(v));
  }

  void add(Value v) {
    if (containers_.empty()) {
      root_ = std::move(v);
      return;
    }
    Container& c = containers_.back();
    if (!c.isDictionary) {
      c.array.push_back(std::move(v));
      return;
    }
    Dictionary& d = c.dictionary;
    // Keys come in order from most writers: placed at the end at once.
    if (d.empty() || std::prev(d.end())->first < c.key) {
      d.emplace_hint(d.end(), std::move(c.key), std::move(v));
    } else {
      d.insert_or_assign(std::move(c.key), std::move(v));  // the last of a key written twice stands
    }
    c.key = std::string();
    c.hasKey = false;
  }

  Value scalarValue(Tag tag) {
    switch (tag) {
      case Tag::String: budget_.add(textCost(text_)); return Value(std::move(text_));
      case Tag::True: return Value(true);
      case Tag::False: return Value(false);
      case Tag::Integer:
        if (auto i = integerOf(text_)) return Value(*i);
        throw malformed("not an integer of 64 bits", text_);
      case Tag::Real:
        if (auto d = realOf(text_)) return Value(*d);
        throw malformed("not a real", text_);
      case Tag::Date:
        if (auto t = dateOf(text_)) return Value(Date{*t});
        throw malformed("not a date", text_);
      case Tag::Data: {
        auto bytes = base64Decode(text_);
        if (!bytes) throw malformed("not base64", text_);
        budget_.add(bytes->size());
        return Value(std::move(*bytes));
      }
      default: throw Failure{"malformed XML property list"};
    }
  }

  Failure malformed(const char* what, std::string_view text) const {
    constexpr std::size_t kShown = 40;
    std::string shown(text.substr(0, kShown));
    if (text.size() > kShown) shown += "...";
    return Failure{"malformed XML property list: \"" + sanitizeUTF8(shown) + "\" is " + what + " at line " +
                   std::to_string(XML_GetCurrentLineNumber(parser_))};
  }

  void text(std::string_view s) {
    if (!scalar_) {
      if (!trimmed(s).empty()) stop("text outside a value");
      return;
    }
    switch (*scalar_) {
      case Tag::True:
      case Tag::False:
        if (!trimmed(s).empty()) stop("text inside <" + std::string(nameOf(*scalar_)) + ">");
        return;
      case Tag::Data:
        // Base64 with white space anywhere: the space is dropped as it comes.
        for (const char c : s) {
          if (!isSpace(c)) text_ += c;
        }
        break;
      default:
        if (controlsAsTheyAre_) {
          appendControlsAsTheyAre(s);
        } else {
          text_.append(s);
        }
    }
    if (text_.size() > mostText_) throw Failure{Budget::tooLarge()};
  }

  void appendControlsAsTheyAre(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == kStandInLead0 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == kStandInLead1) {
        const auto third = static_cast<unsigned char>(s[i + 2]);
        if (third > kStandInFirst && third <= kStandInLast) {
          text_ += static_cast<char>(third - kStandInFirst);
          i += 2;
          continue;
        }
      }
      text_ += s[i];
    }
  }

  static std::string_view nameOf(Tag tag) {
    switch (tag) {
      case Tag::Plist: return "plist";
      case Tag::Array: return "array";
      case Tag::Dict: return "dict";
      case Tag::Key: return "key";
      case Tag::String: return "string";
      case Tag::Integer: return "integer";
      case Tag::Real: return "real";
      case Tag::Date: return "date";
      case Tag::Data: return "data";
      case Tag::True: return "true";
      case Tag::False: return "false";
    }
    return "";
  }

  const bool controlsAsTheyAre_;
  ParserHeap heap_;
  XML_Parser parser_ = nullptr;
  std::optional<Failure> failure_;  // what stopped a handler
  bool stoppedAtRawControl_ = false;
  bool finished_ = false;  // the last piece was parsed
  unsigned char first_[2] = {};
  std::size_t fed_ = 0;
  int standInState_ = 0;  // EF B7 seen so far of a stand-in, on the second reading
  std::string mapped_;

  Budget budget_;
  std::size_t open_ = 0;  // elements open
  bool inPlist_ = false;
  std::vector<Container> containers_;
  std::optional<Tag> scalar_;  // the scalar element open, whose text is read
  bool appendsText_ = false;   // its text is kept as it comes
  std::string text_;
  std::uint64_t mostText_ = 0;  // past this much, its text is past the budget
  std::optional<Value> root_;
};

// ======================= writing =======================

class XMLWriter {
 public:
  Data write(const Value& root) {
    put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n");
    if (!root.isArray() && !root.isDictionary()) {
      scalar(root, 0);
    } else {
      containers(root);
    }
    put("</plist>\n");
    std::size_t size = out_.size();
    for (const std::string& piece : written_) size += piece.size();
    Data file;
    file.reserve(size);
    written_.push_back(std::move(out_));
    for (const std::string& piece : written_) file.insert(file.end(), piece.begin(), piece.end());
    return file;
  }

 private:
  // The text is written in pieces of about kPiece bytes, joined once at the
  // end: a text grown by doubling would be copied again at each step.
  static constexpr std::size_t kPiece = 64 * 1024;

  void room(std::size_t bytes) {
    if (out_.size() + bytes <= out_.capacity()) return;
    if (!out_.empty()) written_.push_back(std::move(out_));
    out_ = std::string();
    out_.reserve(std::max(bytes, kPiece));
  }
  void put(std::string_view s) {
    room(s.size());
    out_.append(s);
  }
  void put(char c) {
    room(1);
    out_ += c;
  }
  void indent(std::size_t depth) {
    room(depth);
    out_.append(depth, '\t');
  }

  // What each byte of text is to the writer: itself, one escaped, one XML
  // cannot carry, or the first of a character to look at (U+FFFE and U+FFFF
  // are EF BF BE and EF BF BF).
  enum ByteClass : std::uint8_t { kPlain, kEscaped, kForbidden, kLead };
  static constexpr std::array<ByteClass, 256> kByteClasses = [] {
    std::array<ByteClass, 256> classes{};
    for (unsigned c = 0; c < 0x20; ++c) classes[c] = kForbidden;
    classes['\t'] = classes['\n'] = kPlain;
    classes['\r'] = classes['&'] = classes['<'] = classes['>'] = kEscaped;
    classes[0xEF] = kLead;
    return classes;
  }();
  static std::string_view escapeOf(char c) {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      default: return "&#13;";  // a carriage return written as it is would read as a line feed
    }
  }

  // The text escaped for XML; fails on what XML 1.0 cannot carry. One pass
  // checks the text and counts what its escapes add; text without any is
  // copied whole.
  void escaped(const std::string& text, const char* what) {
    std::string sanitized;
    std::string_view s = text;
    if (!isASCII(s) && !isValidUTF8(s)) s = sanitized = sanitizeUTF8(s);  // as the binary form writes it
    std::size_t added = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      switch (kByteClasses[static_cast<unsigned char>(s[i])]) {
        case kPlain: break;
        case kEscaped: added += escapeOf(s[i]).size() - 1; break;
        case kLead:
          if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
              static_cast<unsigned char>(s[i + 2]) >= 0xBE) {
            throw Failure{std::string(what) + " holds U+FFFE or U+FFFF, which XML cannot carry"};
          }
          break;
        case kForbidden:
          throw Failure{std::string(what) + " holds the control character " +
                        std::to_string(static_cast<unsigned>(static_cast<unsigned char>(s[i]))) +
                        ", which XML cannot carry (the binary form can)"};
      }
    }
    room(s.size() + added);
    if (added == 0) {
      out_.append(s);
      return;
    }
    const std::size_t at = out_.size();
    out_.resize(at + s.size() + added);
    char* p = out_.data() + at;
    for (const char c : s) {
      if (kByteClasses[static_cast<unsigned char>(c)] != kEscaped) {
        *p++ = c;
        continue;
      }
      const std::string_view e = escapeOf(c);
      p = std::copy(e.begin(), e.end(), p);
    }
  }

  void element(std::string_view tag, std::string_view content) {
    put('<');
    put(tag);
    put('>');
    put(content);
    put("</");
    put(tag);
    put(">\n");
  }

  void scalar(const Value& v, std::size_t depth) {
    indent(depth);
    switch (v.kind()) {
      case Value::Kind::String: {
        const std::string& s = v.asString();
        budget_.spend(textCost(s));
        put("<string>");
        escaped(s, "a string");
        put("</string>\n");
        return;
      }
      case Value::Kind::Data: {
        const Data& d = v.asData();
        budget_.spend(d.size());
        return element("data", base64Encode(d));
      }
      case Value::Kind::Bool: budget_.spend(0); return put(v.asBool() ? "<true/>\n" : "<false/>\n");
      case Value::Kind::Integer: {
        budget_.spend(0);
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, v.asInteger());
        return element("integer", std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
      }
      case Value::Kind::Double: {
        budget_.spend(0);
        const double d = v.asDouble();
        if (std::isnan(d)) return element("real", "nan");
        char digits[32];
        const auto r = std::to_chars(digits, digits + sizeof digits, d);  // the shortest that reads back
        return element("real", std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
      }
      case Value::Kind::Date: budget_.spend(0); return element("date", dateText(v.asDate()));
      case Value::Kind::Null: throw Failure{"null is not a property-list value"};
      case Value::Kind::Object:
        throw Failure{"an object of class " + v.asObject()->className() + " is not a property-list value"};
      default: throw Failure{"unknown value kind"};
    }
  }

  static std::string dateText(Date date) {
    const double t = std::floor(date.timeIntervalSince1970);
    // Years of up to kYearDigits digits, far past what any calendar holds.
    constexpr double kMostSeconds = 3e18;
    if (!(std::fabs(t) <= kMostSeconds)) throw Failure{"a date XML cannot carry (the binary form can)"};
    const auto seconds = static_cast<std::int64_t>(t);
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t inDay = seconds - days * 86400;
    const CivilDay c = civilFromDays(days);
    char buffer[48];
    char* p = buffer;
    std::int64_t year = c.year;
    if (year < 0) {
      *p++ = '-';
      year = -year;
    }
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, year);
    for (auto n = r.ptr - digits; n < 4; ++n) *p++ = '0';
    p = std::copy(digits, r.ptr, p);
    auto two = [&](char separator, std::int64_t v) {
      *p++ = separator;
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    };
    two('-', c.month);
    two('-', c.day);
    two('T', inDay / 3600);
    two(':', inDay / 60 % 60);
    two(':', inDay % 60);
    *p++ = 'Z';
    return std::string(buffer, p);
  }

  // A container and everything in it, without recursion.
  void containers(const Value& root) {
    struct Frame {
      ValueCursor elements;
      const char* closing;
    };
    std::vector<Frame> path;
    auto open = [&](const Value& v) {
      budget_.spend(0);
      if (path.size() >= kMaxDepth) throw Failure{"nested too deeply"};
      const bool array = v.isArray();
      indent(path.size());
      if (v.count() == 0) return put(array ? "<array/>\n" : "<dict/>\n");
      put(array ? "<array>\n" : "<dict>\n");
      path.push_back(Frame{ValueCursor(v), array ? "</array>\n" : "</dict>\n"});
    };
    open(root);
    while (!path.empty()) {
      Frame& f = path.back();
      const std::string* key = nullptr;
      const Value* e = f.elements.next(key);
      if (!e) {
        const char* closing = f.closing;
        path.pop_back();
        indent(path.size());
        put(closing);
        continue;
      }
      if (key) {
        budget_.spend(textCost(*key));
        indent(path.size());
        put("<key>");
        escaped(*key, "a dictionary key");
        put("</key>\n");
      }
      if (e->isArray() || e->isDictionary()) {
        open(*e);
      } else {
        scalar(*e, path.size());
      }
    }
  }

  Budget budget_;
  std::vector<std::string> written_;  // the pieces written so far
  std::string out_;                   // the piece being written
};

}  // namespace

Value readXML(const XMLPieces& input) {
  {
    XMLReader reader(false);
    try {
      input([&](std::string_view piece, bool last) { reader.feed(piece, last); });
      return reader.finish();
    } catch (const Failure&) {
      if (!reader.stoppedAtRawControl()) throw;
    }
  }
  // Written by an earlier build with control characters as they are.
  XMLReader reader(true);
  input([&](std::string_view piece, bool last) { reader.feed(piece, last); });
  return reader.finish();
}

Data writeXML(const Value& value) { return XMLWriter().write(value); }

}  // namespace ns::propertylist
