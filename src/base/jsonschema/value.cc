/*
 * Reads JSON text into a tree of values, changes and compares such trees, and writes them back as
 * compact text, with numbers kept as text. Reading checks the size, swaps out the numbers
 * nlohmann-json would refuse or alter, and lets its SAX reader drive a builder that attaches each
 * finished value to the container open around it. An object's members are sorted and made unique
 * when it closes, and lookup, in-place changes and equality all rest on that order.
 */
#include "base/jsonschema/value.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/jsonschema/decimal.h"

namespace velmora::jsonschema {

// The parser and the object builder fill members directly.
struct ValueAccess {
  // Hands out the raw member list, so a caller may append out of order; SortMembers has to run
  // before the object is searched or compared.
  static Value::Object& Members(Value& v) { return v.members_; }
  static void SortMembers(Value& v) {
    auto& m = v.members_;
    // The sort must be stable: equal names keep their reading order, which lets the loop below
    // take the later value. Members a=1, b=2, a=3 sort to a=1, a=3, b=2 and end as a=3, b=2.
    std::stable_sort(m.begin(), m.end(), [](const Value::Member& a, const Value::Member& b) {
      return a.name < b.name;
    });
    // Of equal names the last one read wins.
    Value::Object out;
    out.reserve(m.size());
    for (auto& e : m) {
      if (!out.empty() && out.back().name == e.name) {
        out.back().value = std::move(e.value);
      } else {
        out.push_back(std::move(e));
      }
    }
    m = std::move(out);
  }
};

const base::Error ErrTooDeep = base::Error::New("invalid JSON: exceeded max depth");

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string lexeme) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(lexeme);
  return v;
}

Value Value::Integer(long long n) { return Number(std::to_string(n)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::MakeObject(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_.reserve(members.size());
  for (auto& [k, val] : members) v.members_.push_back({std::move(k), std::move(val)});
  ValueAccess::SortMembers(v);
  return v;
}

const Value* Value::Find(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  // Binary search, valid only while the members are sorted by name. It stops at the first name not
  // below the one sought, so the name itself still has to be compared.
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return m.name < n; });
  if (it == members_.end() || it->name != name) return nullptr;
  return &it->value;
}

void Value::Set(std::string name, Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  if (kind_ != Kind::kObject) return;
  // The search also gives the insertion point that keeps the order: setting "b" among "a" and "c"
  // stops at "c" and inserts before it. Later members shift along, so a large object is cheaper to
  // build through MakeObject.
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, const std::string& n) { return m.name < n; });
  if (it != members_.end() && it->name == name) {
    it->value = std::move(v);
  } else {
    members_.insert(it, Member{std::move(name), std::move(v)});
  }
}

bool Value::Erase(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return m.name < n; });
  if (it == members_.end() || it->name != name) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Value::Kind::kNumber: {
      auto x = Decimal::FromLexeme(a.text()), y = Decimal::FromLexeme(b.text());
      if (!x || !y) return a.text() == b.text();
      return *x == *y;
    }
    case Value::Kind::kString:
      return a.text() == b.text();
    case Value::Kind::kArray:
      return a.array() == b.array();
    case Value::Kind::kObject: {
      const auto &x = a.object(), &y = b.object();
      if (x.size() != y.size()) return false;
      // Both lists are sorted with unique names, so equal objects agree position by position and
      // no lookup is needed.
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].name != y[i].name || !(x[i].value == y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

const char* Value::KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

bool IsNumberLexeme(std::string_view s) { return Decimal::FromLexeme(s).has_value(); }

namespace {

// Builds the tree from SAX events with an explicit stack: no recursion, so
// the depth bound alone decides how deep a text may go.
class Builder {
 public:
  using json = nlohmann::json;
  Builder(const ParseLimits& limits,
          const std::vector<std::pair<std::size_t, std::string>>& substituted)
      : limits_(limits), substituted_(substituted) {}

  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value::Bool(b)); }
  // The integer callbacks carry no text, but printing the integer restores it, as JSON allows no
  // leading zeros or plus sign; "-0" is the exception and is swapped beforehand.
  bool number_integer(json::number_integer_t n) { return AddNumber(std::to_string(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return AddNumber(std::to_string(n)); }
  bool number_float(json::number_float_t, const std::string& lexeme) { return AddNumber(lexeme); }
  bool string(std::string& s) { return Add(Value::String(std::move(s))); }
  bool binary(json::binary_t&) { return Stop("binary values are not JSON"); }
  bool start_object(std::size_t) { return Open(Value::MakeObject()); }
  // A name counts towards max_values as a value does, so {"a":1} uses three: the object, the name
  // and the number.
  bool key(std::string& k) {
    if (!Count()) return false;
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    // Members were appended in reading order until now; sorting once at the close is cheaper than
    // inserting each one in its place.
    ValueAccess::SortMembers(v);
    return Done(std::move(v));
  }
  bool start_array(std::size_t) { return Open(Value::MakeArray()); }
  bool end_array() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return Done(std::move(v));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      std::string what = ex.what();
      // "[json.exception.parse_error.101] parse error at ..." without the tag.
      if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) {
        what.erase(0, p + 2);
      }
      error_ = what;
    }
    return false;
  }

  base::Result<Value> Finish(bool ok) {
    // Checked first because Open sets only this flag and no error text; further down it would come
    // out as a plain "syntax error".
    if (too_deep_) return base::Fail(ErrTooDeep);
    if (!ok || !root_) {
      return base::Fail(base::Errorf("invalid JSON: {}", error_.empty() ? "syntax error" : error_));
    }
    return std::move(*root_);
  }

 private:
  bool AddNumber(std::string lexeme) {
    // A number the reader saw only as a stand-in gets its own text back.
    if (next_sub_ < substituted_.size() && substituted_[next_sub_].first == numbers_) {
      lexeme = substituted_[next_sub_++].second;
    }
    ++numbers_;
    // Measured on the restored text; checking before the swap back would let a long number pass as
    // a one-character "0".
    if (lexeme.size() > limits_.max_number_length) return Stop("exceeded max number length");
    return Add(Value::Number(std::move(lexeme)));
  }
  bool Count() {
    if (++values_ > limits_.max_values) return Stop("exceeded max values");
    return true;
  }
  bool Stop(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  bool Open(Value v) {
    if (!Count()) return false;
    // The stack holds the containers already open, so with max_depth 128 the 128th nested
    // container is accepted at size 127 and the 129th is refused at size 128.
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(std::move(v));
    return true;
  }
  bool Add(Value v) {
    if (!Count()) return false;
    return Done(std::move(v));
  }
  bool Done(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_array()) {
      top.array().push_back(std::move(v));
    } else {
      // The innermost pending name belongs to this value: in {"a":{"b":1}} both names wait in
      // keys_, 1 takes "b", and the inner object takes "a" when it closes.
      ValueAccess::Members(top).push_back({std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
    }
    return true;
  }

  // Held by reference, so the limits and the swapped pairs must outlive the builder; ParseImpl
  // keeps both for the whole read.
  const ParseLimits& limits_;
  const std::vector<std::pair<std::size_t, std::string>>& substituted_;
  std::size_t next_sub_ = 0;
  std::size_t numbers_ = 0;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::optional<Value> root_;
  std::size_t values_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

// nlohmann-json refuses a number beyond the range of double ("1e400") before
// any callback sees its text, and hands over integers as binary values. Such numbers are valid JSON
// and exact here, so they are swapped for "0" before reading and get their text back in the
// builder, matched by their position among the numbers. Returns the
// (ordinal, lexeme) pairs swapped, and fills `out` only when there are any.
std::vector<std::pair<std::size_t, std::string>> SubstituteHugeNumbers(std::string_view text,
                                                                       std::string& out) {
  std::vector<std::pair<std::size_t, std::string>> subs;
  std::size_t ordinal = 0, copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    // Strings are skipped whole, since digits in them would be counted as numbers and shift the
    // later ordinals. The character after a backslash is passed over so that an escaped quote does
    // not end the string.
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = i;
      while (i < text.size() &&
             std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos) {
        ++i;
      }
      std::string_view lexeme = text.substr(start, i - start);
      auto d = Decimal::FromLexeme(lexeme);
      // Below 1e300 every number fits a double; past it none is left to risk.
      // "-0" is read as the integer 0 and would lose its sign.
      bool huge =
          d && !d->is_zero() && static_cast<std::int64_t>(d->digits().size()) + d->exponent() > 300;
      // In [7,1e400,-0] the 1e400 has one digit and exponent 400, giving 401, which is above 300,
      // and "-0" is matched by its spelling. The reader gets [7,0,0], and the pairs are (1,
      // "1e400") and (2, "-0").
      if (huge || lexeme == "-0") {
        out.append(text.substr(copied, start - copied));
        out += '0';
        copied = i;
        subs.push_back({ordinal, std::string(lexeme)});
      }
      // Counts swapped and unswapped numbers alike, as numbers_ in the builder does; if the two
      // drifted apart, a text would return to the wrong number.
      ++ordinal;
    } else {
      ++i;
    }
  }
  if (!subs.empty()) out.append(text.substr(std::min(copied, text.size())));
  return subs;
}

base::Result<Value> ParseImpl(std::string_view text, const ParseLimits& limits, bool strict) {
  if (text.size() > limits.max_bytes) {
    return base::Fail(base::Errorf("invalid JSON: exceeded max bytes"));
  }
  std::string swapped;
  auto subs = SubstituteHugeNumbers(text, swapped);
  // From here the view points into `swapped`, which has to live until the read ends. Without swaps
  // that string stays empty and the caller's text is read directly.
  if (!subs.empty()) text = swapped;
  Builder b(limits, subs);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::json::input_format_t::json, strict);
  return b.Finish(ok);
}

void DumpTo(std::string& out, const Value& v) {
  // Depth is bounded by the reader for parsed values; values built in code
  // are the caller's.
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      // Values that compare equal can still dump differently, since 1 and 1.0 keep their
      // spellings.
      out += v.text();
      return;
    case Value::Kind::kString:
      base::AppendJSONString(out, v.text());
      return;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.array()) {
        if (!first) out += ',';
        first = false;
        DumpTo(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& m : v.object()) {
        if (!first) out += ',';
        first = false;
        base::AppendJSONString(out, m.name);
        out += ':';
        DumpTo(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

base::Result<Value> Parse(std::string_view text, const ParseLimits& limits) {
  return ParseImpl(text, limits, true);
}

base::Result<Value> ParseFirstValue(std::string_view text, const ParseLimits& limits) {
  return ParseImpl(text, limits, false);
}

std::string Dump(const Value& v) {
  std::string out;
  DumpTo(out, v);
  return out;
}

}  // namespace velmora::jsonschema
