/*
 * Turns JSON text into ns::Value and back. For reading, nlohmann's event parser drives Builder,
 * which keeps the open containers on a stack and hands each finished one to its parent until the
 * outermost becomes the result. For writing, Writer appends to one string, by recursion at first
 * and with a vector of frames further down. Inside, reading fails by returning false and writing
 * by throwing Failure; the public functions turn either into an Error and an empty optional. Both
 * directions refuse a top-level scalar unless fragmentsAllowed is set.
 */
#include "foundation/JSON.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "foundation/Limits.h"
#include "foundation/Unicode.h"

namespace ns {

namespace {

constexpr std::int64_t kReadCorrupt = 3840;
constexpr std::int64_t kWriteInvalid = 3851;

Error jsonError(std::int64_t code, const std::string& why) {
  std::string text = code == kReadCorrupt ? "The data couldn't be read because it isn't in the correct format ("
                                          : "The value couldn't be written as JSON (";
  return Error(NSCocoaErrorDomain, code,
               Dictionary{{NSDebugDescriptionErrorKey, why}, {NSLocalizedDescriptionKey, text + why + ")."}});
}

// Builds ns::Value straight from the parser's events, so that depth is
// checked before anything deep is built and no intermediate document exists.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(const JSONReadingOptions& options)
      : maxDepth_(options.maxDepth), keepsOutOfRangeIntegers_(options.keepsOutOfRangeIntegers) {}

  bool null() override { return put(Value()); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(static_cast<std::int64_t>(v))); }
  // Integers without a minus sign arrive here. 9223372036854775807 still fits and stays an
  // integer; 9223372036854775808 becomes a double, or keeps its digits as a JSONOutOfRangeInteger
  // when that option is set.
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (keepsOutOfRangeIntegers_) return put(Value(std::make_shared<JSONOutOfRangeInteger>(std::to_string(v))));
      return put(Value(static_cast<double>(v)));
    }
    return put(Value(static_cast<std::int64_t>(v)));
  }
  // The text tells the cases apart: "1e3" has an exponent and is the double 1000, while
  // 18446744073709551616 has neither point nor exponent and can be kept as written.
  bool number_float(number_float_t v, const string_t& text) override {
    // The parser hands over an integer past 64 bits as a double, with its text.
    if (keepsOutOfRangeIntegers_ && text.find_first_of(".eE") == string_t::npos) {
      return put(Value(std::make_shared<JSONOutOfRangeInteger>(text)));
    }
    return put(Value(static_cast<double>(v)));
  }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value(Dictionary{})); }
  // The key waits in the object's own frame until its value is complete. Containers nested in that
  // value have frames of their own, so they cannot overwrite it.
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Array{})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      std::string what = ex.what();
      // The library's message starts with its own tag ("[json.exception.parse_error.101] "); keep the substance.
      if (auto at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
      error_ = what;
      (void)position;
    }
    // Returning false tells the parser to stop.
    return false;
  }

  std::optional<Value> result;
  std::string error_;

 private:
  struct Frame {
    Value container;
    std::string key;
  };
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  // Takes a finished value to where it belongs. For {"a":[1]}, 1 goes into the array, close() then
  // stores the array under "a", and the closed dictionary, with no frame left, becomes the result.
  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    auto& top = stack_.back();
    if (top.container.isArray()) {
      top.container.mutableArray().push_back(std::move(v));
    } else {
      top.container.mutableDictionary()[std::move(top.key)] = std::move(v);  // a repeated key: the last one wins
    }
    return true;
  }
  // The check comes before the push: with maxDepth 2, "[[1]]" passes and the third bracket of
  // "[[[1]]]" fails.
  bool open(Value container) {
    if (stack_.size() >= maxDepth_) return fail("nested deeper than " + std::to_string(maxDepth_) + " levels");
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }
  // The frame has to go before put() is called, so that the container lands in its parent and not
  // in itself.
  bool close() {
    Value v = std::move(stack_.back().container);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::size_t maxDepth_;
  bool keepsOutOfRangeIntegers_;
  std::vector<Frame> stack_;
};

// Thrown wherever the writer meets something it cannot write and caught in serialize(), so no
// level of the recursion has to pass a status back.
struct Failure {
  std::string why;
};

// Arrays and dictionaries nest at most this deep in what is written.
constexpr std::size_t kMaxWriteDepth = limits::kJSONDepth;
// The writer recurses while at most this many levels deep; below that it
// goes on with a stack of its own.
constexpr std::size_t kRecursiveLevels = limits::kRecursiveLevels;
static_assert(kRecursiveLevels < kMaxWriteDepth, "the cap is checked by the writer with a stack");

// Writes by recursion while at most kRecursiveLevels deep and below that with
// a stack of its own: a value as deep as may be written takes a few frames of
// the thread's stack.
class Writer {
 public:
  explicit Writer(const JSONWritingOptions& o) : o_(o) {}
  std::string out;

  // `depth` is the number of containers around v, 0 at the top. Scalars are written here at any
  // depth; arrays and dictionaries from kRecursiveLevels on are handed to writeWithStack(), which
  // also enforces the nesting cap.
  void write(const Value& v, std::size_t depth) {
    switch (v.kind()) {
      case Value::Kind::Null: out += "null"; break;
      case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
      case Value::Kind::Integer: out += std::to_string(v.asInteger()); break;
      case Value::Kind::Double: {
        double d = v.asDouble();
        if (!std::isfinite(d)) throw Failure{"a number that is NaN or infinite is not JSON"};
        char buf[40];
        // Gives the shortest text that reads back as the same double, whatever the locale. A whole
        // number gets no fraction: 5.0 is written as 5, which parse() returns as an integer.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, end);
        break;
      }
      case Value::Kind::String: string(v.asString()); break;
      case Value::Kind::Data: throw Failure{"data is not JSON"};
      case Value::Kind::Date: throw Failure{"a date is not JSON"};
      case Value::Kind::Object: throw Failure{"an object of class " + v.asObject()->className() + " is not JSON"};
      case Value::Kind::Array: {
        if (depth >= kRecursiveLevels) [[unlikely]] return writeWithStack(v, depth);
        auto& a = v.asArray();
        out += '[';
        bool first = true;
        for (auto& e : a) {
          if (!first) out += ',';
          first = false;
          newline(depth + 1);
          write(e, depth + 1);
        }
        // An empty array stays "[]" in pretty output, as there is no element to break the line
        // after.
        if (!a.empty()) newline(depth);
        out += ']';
        break;
      }
      case Value::Kind::Dictionary: {
        if (depth >= kRecursiveLevels) [[unlikely]] return writeWithStack(v, depth);
        auto& d = v.asDictionary();
        out += '{';
        bool first = true;
        for (auto& [k, e] : d) {
          if (!first) out += ',';
          first = false;
          newline(depth + 1);
          string(k);
          out += o_.prettyPrinted ? " : " : ":";
          write(e, depth + 1);
        }
        if (!d.empty()) newline(depth);
        out += '}';
        break;
      }
    }
  }

 private:
  // An array or dictionary that is written with a stack, `depth` levels deep.
  [[gnu::noinline]] void writeWithStack(const Value& root, std::size_t depth) {
    struct Frame {
      ValueCursor elements;
      bool first;
    };
    std::vector<Frame> path;  // the containers open around the element being written, outermost first
    auto open = [&](const Value& container) {
      // Counts the levels above `root` as well as those open here, so exactly kMaxWriteDepth
      // nested containers are accepted. Builder counts the same way against its own limit.
      if (depth + path.size() >= kMaxWriteDepth) throw Failure{"nested too deeply"};
      out += container.isArray() ? '[' : '{';
      path.push_back(Frame{ValueCursor(container), true});
    };
    open(root);
    while (!path.empty()) {
      Frame& top = path.back();
      // The level of the innermost open container: with depth 4 and three frames it is 6. Its
      // closing bracket is indented to that level and its elements to one more.
      const std::size_t at = depth + path.size() - 1;
      const std::string* k = nullptr;
      const Value* e = top.elements.next(k);
      // The cursor has run out, so this container is closed and the loop resumes its parent at the
      // next element.
      if (!e) {
        if (!top.first) newline(at);
        out += top.elements.isDictionary() ? '}' : ']';
        path.pop_back();
        continue;
      }
      if (!top.first) out += ',';
      // This has to be set before open(), whose push_back may move the frames and leave `top`
      // dangling.
      top.first = false;
      newline(at + 1);
      if (k) {
        string(*k);
        out += o_.prettyPrinted ? " : " : ":";
      }
      // Opening only adds a frame; the next round of the loop starts on its elements. Anything
      // else goes to write(), which cannot lead back here because only containers do.
      if (e->isArray() || e->isDictionary()) open(*e);
      else write(*e, at + 1);
    }
  }
  void newline(std::size_t depth) {
    if (!o_.prettyPrinted) return;
    out += '\n';
    out.append(depth * 2, ' ');
  }
  void string(const std::string& raw) {
    // appendJSONString() copies bytes from 0x80 up unchanged, so the text passes through
    // sanitizeUTF8() first. Dictionary keys take this route as well as values.
    JSONStringEscaping escaping;
    escaping.slash = !o_.withoutEscapingSlashes;
    appendJSONString(out, sanitizeUTF8(raw), escaping);
  }

  // Held by reference, so the options must outlive the writer; in serialize() they are a parameter
  // declared before it.
  const JSONWritingOptions& o_;
};

// What the writer takes, checked without recursion.
bool isJSON(const Value& root) {
  // The refused kinds match those for which write() throws, and the depth limit is the writer's. A
  // change to one needs the same change in the other.
  return visitValues(root, kMaxWriteDepth, [](const Value& v, const std::string*) {
    switch (v.kind()) {
      case Value::Kind::Double: return std::isfinite(v.asDouble());
      case Value::Kind::Data:
      case Value::Kind::Date:
      case Value::Kind::Object: return false;
      default: return true;
    }
  });
}

}  // namespace

std::optional<Value> JSON::parse(std::string_view text, Error* error, JSONReadingOptions options) {
  // The parser takes a NUL byte for the end of the input; in JSON text it is never valid.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    if (error) *error = jsonError(kReadCorrupt, "unexpected NUL byte at offset " + std::to_string(nul));
    return std::nullopt;
  }
  Builder builder(options);
  bool ok = false;
  try {
    // The two flags make the parser strict: text left over after the value is an error, and so are
    // comments.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true,
                                   false);
  } catch (const std::exception& e) {
    if (builder.error_.empty()) builder.error_ = e.what();
    ok = false;
  }
  if (!ok || !builder.result) {
    if (error) *error = jsonError(kReadCorrupt, builder.error_.empty() ? "malformed JSON" : builder.error_);
    return std::nullopt;
  }
  // This runs after the parse, so a malformed fragment is reported by its syntax error and not by
  // its type.
  if (!options.fragmentsAllowed && !builder.result->isArray() && !builder.result->isDictionary()) {
    if (error) *error = jsonError(kReadCorrupt, "the top level is not an array or an object (fragments not allowed)");
    return std::nullopt;
  }
  // `result` is a member, so without the explicit move the whole tree would be copied.
  return std::move(builder.result);
}

std::optional<Value> JSON::parse(const Data& bytes, Error* error, JSONReadingOptions options) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error, options);
}

std::optional<std::string> JSON::serialize(const Value& value, Error* error, JSONWritingOptions options) {
  if (!options.fragmentsAllowed && !value.isArray() && !value.isDictionary()) {
    if (error) *error = jsonError(kWriteInvalid, "the top level is not an array or an object (fragments not allowed)");
    return std::nullopt;
  }
  Writer w(options);
  try {
    // On failure the text written so far goes away with the writer; the caller gets no partial
    // output.
    w.write(value, 0);
  } catch (const Failure& f) {
    if (error) *error = jsonError(kWriteInvalid, f.why);
    return std::nullopt;
  }
  return std::move(w.out);
}

std::optional<Data> JSON::serializeData(const Value& value, Error* error, JSONWritingOptions options) {
  auto s = serialize(value, error, options);
  if (!s) return std::nullopt;
  return Data(s->begin(), s->end());
}

bool JSON::isValidJSONObject(const Value& value) {
  return (value.isArray() || value.isDictionary()) && isJSON(value);
}

void appendJSONString(std::string& out, std::string_view text, const JSONStringEscaping& escaping) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, count as below 0x20 and
    // be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
    const char* shortForm = nullptr;
    switch (c) {
      case '"': shortForm = "\\\""; break;
      case '\\': shortForm = "\\\\"; break;
      case '/': shortForm = escaping.slash ? "\\/" : nullptr; break;
      case '\n': shortForm = escaping.shortForms ? "\\n" : nullptr; break;
      case '\r': shortForm = escaping.shortForms ? "\\r" : nullptr; break;
      case '\t': shortForm = escaping.shortForms ? "\\t" : nullptr; break;
      case '\b': shortForm = escaping.shortForms ? "\\b" : nullptr; break;
      case '\f': shortForm = escaping.shortForms ? "\\f" : nullptr; break;
      default: break;
    }
    if (shortForm) {
      out += shortForm;
    } else if (c < 0x20 || (c == 0x7F && escaping.deleteCharacter)) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace ns
