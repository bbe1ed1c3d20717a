#include "foundation/JSON.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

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
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (keepsOutOfRangeIntegers_) return put(Value(std::make_shared<JSONOutOfRangeInteger>(std::to_string(v))));
      return put(Value(static_cast<double>(v)));
    }
    return put(Value(static_cast<std::int64_t>(v)));
  }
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
  bool open(Value container) {
    if (stack_.size() >= maxDepth_) return fail("nested deeper than " + std::to_string(maxDepth_) + " levels");
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back().container);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::size_t maxDepth_;
  bool keepsOutOfRangeIntegers_;
  std::vector<Frame> stack_;
};

struct Failure {
  std::string why;
};

// Arrays and dictionaries nest at most this deep in what is written.
constexpr std::size_t kMaxWriteDepth = 512;

// Writes without recursion, so that a value nested as deep as may be written
// takes a few frames of the thread's stack whatever the depth.
class Writer {
 public:
  explicit Writer(const JSONWritingOptions& o) : o_(o) {}
  std::string out;

  void write(const Value& root) {
    open(root);
    while (!path_.empty()) {
      Frame& top = path_.back();
      const std::size_t depth = path_.size() - 1;
      const std::string* key = nullptr;
      const Value* e = top.elements.next(key);
      if (!e) {
        if (!top.first) newline(depth);
        out += top.elements.isDictionary() ? '}' : ']';
        path_.pop_back();
        continue;
      }
      if (!top.first) out += ',';
      top.first = false;
      newline(depth + 1);
      if (key) {
        string(*key);
        out += o_.prettyPrinted ? " : " : ":";
      }
      open(*e);
    }
  }

 private:
  struct Frame {
    ValueCursor elements;
    bool first;
  };

  // A value that holds no other is written at once; an array or dictionary
  // opens, and its elements follow.
  void open(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: out += "null"; break;
      case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
      case Value::Kind::Integer: out += std::to_string(v.asInteger()); break;
      case Value::Kind::Double: {
        double d = v.asDouble();
        if (!std::isfinite(d)) throw Failure{"a number that is NaN or infinite is not JSON"};
        char buf[40];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, end);
        break;
      }
      case Value::Kind::String: string(v.asString()); break;
      case Value::Kind::Data: throw Failure{"data is not JSON"};
      case Value::Kind::Date: throw Failure{"a date is not JSON"};
      case Value::Kind::Object: throw Failure{"an object of class " + v.asObject()->className() + " is not JSON"};
      case Value::Kind::Array:
      case Value::Kind::Dictionary:
        if (path_.size() >= kMaxWriteDepth) throw Failure{"nested too deeply"};
        out += v.isArray() ? '[' : '{';
        path_.push_back(Frame{ValueCursor(v), true});
        break;
    }
  }
  void newline(std::size_t depth) {
    if (!o_.prettyPrinted) return;
    out += '\n';
    out.append(depth * 2, ' ');
  }
  void string(const std::string& raw) {
    JSONStringEscaping escaping;
    escaping.slash = !o_.withoutEscapingSlashes;
    appendJSONString(out, sanitizeUTF8(raw), escaping);
  }

  const JSONWritingOptions& o_;
  std::vector<Frame> path_;  // the arrays and dictionaries open around the value being written
};

// What the writer takes, checked without recursion.
bool isJSON(const Value& root) {
  std::vector<ValueCursor> path;
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case Value::Kind::Null:
      case Value::Kind::Bool:
      case Value::Kind::Integer:
      case Value::Kind::String: break;
      case Value::Kind::Double:
        if (!std::isfinite(v->asDouble())) return false;
        break;
      case Value::Kind::Data:
      case Value::Kind::Date:
      case Value::Kind::Object: return false;
      case Value::Kind::Array:
      case Value::Kind::Dictionary:
        if (path.size() >= kMaxWriteDepth) return false;
        path.emplace_back(*v);
        break;
    }
    // The next value to check: the next element of the innermost container
    // that has one left.
    for (v = nullptr; !v; path.pop_back()) {
      if (path.empty()) return true;
      const std::string* key = nullptr;
      if ((v = path.back().next(key))) break;
    }
  }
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
  if (!options.fragmentsAllowed && !builder.result->isArray() && !builder.result->isDictionary()) {
    if (error) *error = jsonError(kReadCorrupt, "the top level is not an array or an object (fragments not allowed)");
    return std::nullopt;
  }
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
    w.write(value);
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
