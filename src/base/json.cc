#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json_reencode.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace velmora::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void WriteString(std::string& out, std::string_view s, bool html) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool safe =
          c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
      if (safe) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.invalid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush(i);
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + r.width;
    }
    i += r.width;
  }
  flush(s.size());
  out += '"';
}

void WriteFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e = FormatFloat(f, 'e');
    // Single-digit negative exponents lose their zero: "1e-07" -> "1e-7".
    size_t n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    out += e;
  } else {
    out += FormatFloat(f, 'f');
  }
}

struct Writer {
  std::string& out;
  bool html;
  int indent;  // < 0: compact

  void Newline(int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * indent, ' ');
  }

  template <typename J>
  void Write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_integer:
        out += std::to_string(v.template get<int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(v.template get<uint64_t>());
        return;
      case nlohmann::json::value_t::number_float:
        WriteFloat(out, v.template get<double>());
        return;
      case nlohmann::json::value_t::string:
        WriteString(out, v.template get_ref<const std::string&>(), html);
        return;
      case nlohmann::json::value_t::binary: {
        const auto& bin = v.get_binary();
        if (bin.has_subtype() && bin.subtype() == kRawJSONSubtype) {
          out.append(reinterpret_cast<const char*>(bin.data()), bin.size());
          return;
        }
        WriteString(
            out,
            Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())),
            html);
        return;
      }
      case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += ',';
          first = false;
          if (indent >= 0) Newline(depth + 1);
          Write(e, depth + 1);
        }
        if (indent >= 0 && !first) Newline(depth);
        out += ']';
        return;
      }
      case nlohmann::json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ',';
          first = false;
          if (indent >= 0) Newline(depth + 1);
          WriteString(out, it.key(), html);
          out += indent >= 0 ? ": " : ":";
          Write(it.value(), depth + 1);
        }
        if (indent >= 0 && !first) Newline(depth);
        out += '}';
        return;
      }
    }
  }
};

template <typename J>
std::string Dump(const J& v, bool html, int indent) {
  std::string out;
  Writer{out, html, indent}.Write(v, 0);
  return out;
}

constexpr const char* kExceededMaxDepth = "exceeded max depth";
constexpr const char* kExceededMaxValues = "exceeded max values";

// The first limit `text` breaks, or null. One pass over the bytes that
// allocates nothing: a refused text costs no memory beyond itself. Values
// are counted from the separators: the root, one per comma, one per container
// that is not empty (its first element) and one per colon (a member's key),
// which is exact for valid JSON; invalid text is refused by the parser anyway.
const char* BrokenLimit(std::string_view text, const JSONLimits& limits) {
  const size_t max_depth = limits.max_depth < 0 ? 0 : static_cast<size_t>(limits.max_depth);
  size_t depth = 0;
  size_t count = 1;
  bool opened = false;  // a container just opened: is its first token a closer?
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (opened) {
      opened = false;
      if (c != ']' && c != '}') ++count;
    }
    switch (c) {
      case '"': {
        // The closing quote is the first one after an even run of
        // backslashes; memchr finds quotes far faster than a byte loop.
        const char* const open = p;
        for (;;) {
          const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
          if (q == nullptr) {
            p = end;
            break;
          }
          const char* quote = static_cast<const char*>(q);
          const char* b = quote;
          while (b > open && b[-1] == '\\') --b;
          p = quote + 1;
          if ((quote - b) % 2 == 0) break;
        }
        continue;
      }
      case '[':
      case '{':
        if (++depth > max_depth) return kExceededMaxDepth;
        opened = true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        continue;
      case ',':
      case ':':
        ++count;
        break;
      default:
        continue;
    }
    if (count > limits.max_values) return kExceededMaxValues;
  }
  return count > limits.max_values ? kExceededMaxValues : nullptr;
}

// The DOM builder behind parsing: nlohmann's own, with two differences. An
// ordered object gathers its members and is built once at its end, since
// growing nlohmann's ordered map member by member looks every key up
// linearly (quadratic in the member count) and, its keys being const, copies
// every member's value deeply at each reallocation. Duplicate keys are then
// settled as nlohmann settles them: the first key's place, the last value.
template <typename J>
class TreeBuilder {
 public:
  using Object = typename J::object_t;
  using Array = typename J::array_t;
  using String = typename J::string_t;
  static constexpr bool kOrdered = !std::is_same_v<J, nlohmann::json>;

  explicit TreeBuilder(J& root) : root_(root) {}

  bool null() { return Put(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return Put(J(v)) != nullptr; }
  bool number_integer(typename J::number_integer_t v) { return Put(J(v)) != nullptr; }
  bool number_unsigned(typename J::number_unsigned_t v) { return Put(J(v)) != nullptr; }
  bool number_float(typename J::number_float_t v, const String&) { return Put(J(v)) != nullptr; }
  bool string(String& v) { return Put(J(v)) != nullptr; }
  bool binary(typename J::binary_t& v) { return Put(J(std::move(v))) != nullptr; }

  bool start_object(std::size_t) {
    stack_.push_back(Frame{Put(J(nlohmann::json::value_t::object)), {}});
    return true;
  }
  bool key(String& k) {
    Frame& f = stack_.back();
    if constexpr (kOrdered) {
      f.members.emplace_back(k, J());
      slot_ = &f.members.back().second;
    } else {
      slot_ = &(*f.value->template get_ptr<Object*>())[k];
    }
    return true;
  }
  bool end_object() {
    if constexpr (kOrdered) Settle(stack_.back());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{Put(J(nlohmann::json::value_t::array)), {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    J* value;
    // An ordered object's members as they came, duplicates included.
    std::vector<std::pair<String, J>> members;
  };

  // Where the value goes: the root, the end of the open array, or the member
  // whose key came last. Pointers into an open container stay valid, since a
  // container only grows while none of its children is open.
  J* Put(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J* parent = stack_.back().value;
    if (parent->is_array()) {
      Array& a = *parent->template get_ptr<Array*>();
      a.emplace_back(std::move(v));
      return &a.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  void Settle(Frame& f) {
    auto& m = f.members;
    Object& obj = *f.value->template get_ptr<Object*>();
    // The members sorted by key (and place), for many members; a few are
    // compared pairwise.
    std::vector<size_t> order;
    bool dup = false;
    constexpr size_t kSmall = 16;
    if (m.size() <= kSmall) {
      for (size_t i = 1; i < m.size() && !dup; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (m[i].first == m[j].first) {
            dup = true;
            break;
          }
        }
      }
    } else {
      order.resize(m.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        int c = m[a].first.compare(m[b].first);
        return c != 0 ? c < 0 : a < b;
      });
      for (size_t i = 1; i < order.size() && !dup; ++i) {
        dup = m[order[i]].first == m[order[i - 1]].first;
      }
    }
    if (!dup) {
      obj = Object(std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
      return;
    }
    // Keep each key's first member, holding the value of its last one.
    std::vector<bool> drop(m.size(), false);
    if (order.empty()) {
      for (size_t i = 1; i < m.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (!drop[j] && m[i].first == m[j].first) {
            m[j].second = std::move(m[i].second);
            drop[i] = true;
            break;
          }
        }
      }
    } else {
      for (size_t i = 0; i < order.size();) {
        size_t k = i;
        while (k + 1 < order.size() && m[order[k + 1]].first == m[order[i]].first) ++k;
        if (k != i) {
          m[order[i]].second = std::move(m[order[k]].second);
          for (size_t d = i + 1; d <= k; ++d) drop[order[d]] = true;
        }
        i = k + 1;
      }
    }
    Object out;
    out.reserve(m.size());
    for (size_t i = 0; i < m.size(); ++i) {
      if (!drop[i]) out.emplace_back(std::move(m[i].first), std::move(m[i].second));
    }
    obj = std::move(out);
  }

  J& root_;
  std::vector<Frame> stack_;
  J* slot_ = nullptr;
  std::string error_;
};

// `whole`: the value must be all of the text (white space aside); else the
// first value is read and the rest ignored.
template <typename J>
Result<J> Parse(std::string_view text, const JSONLimits& limits, bool whole = true) {
  // nlohmann's reader takes a NUL byte for the end of the text and so would
  // take "1\0anything" as 1. JSON text never holds one (in a string it must
  // be escaped), so a text with one is refused before it is read. When only
  // the first value counts, a NUL inside it still ends it unfinished.
  if (size_t nul = text.find('\0'); whole && nul != std::string_view::npos) {
    return Fail(Errorf("invalid JSON: NUL byte at offset {}", nul));
  }
  if (const char* broken = BrokenLimit(text, limits)) {
    return Fail(Errorf("invalid JSON: {}", broken));
  }
  try {
    J root;
    TreeBuilder<J> builder(root);
    if (!J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      whole)) {
      return Fail(Errorf("invalid JSON: {}", builder.error()));
    }
    return root;
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
}

// nlohmann's reader events, handed to a JSONEventHandler.
class EventAdapter {
 public:
  explicit EventAdapter(JSONEventHandler& h) : h_(h) {}

  bool null() { return keep(h_.Null()); }
  bool boolean(bool v) { return keep(h_.Boolean(v)); }
  bool number_integer(nlohmann::json::number_integer_t v) { return keep(h_.Integer(v)); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return keep(h_.Unsigned(v)); }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) {
    return keep(h_.Float(v));
  }
  bool string(std::string& v) { return keep(h_.String(v)); }
  // JSON text holds no binary values.
  bool binary(nlohmann::json::binary_t&) { return keep(false); }
  bool start_object(std::size_t) { return keep(h_.StartObject()); }
  bool key(std::string& k) { return keep(h_.Key(k)); }
  bool end_object() { return keep(h_.EndObject()); }
  bool start_array(std::size_t) { return keep(h_.StartArray()); }
  bool end_array() { return keep(h_.EndArray()); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  bool stopped() const { return stopped_; }
  const std::string& error() const { return error_; }

 private:
  bool keep(bool go) {
    if (!go) stopped_ = true;
    return go;
  }

  JSONEventHandler& h_;
  bool stopped_ = false;
  std::string error_;
};

// nlohmann's reader events written straight out as DumpJSON writes the
// ordered value they would build. Duplicate keys, which the value settles
// (the first key's place, the last value), stop it: the caller then goes
// through the value.
class ReencodeWriter {
 public:
  explicit ReencodeWriter(std::string& out) : out_(out) {}

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number_integer(nlohmann::json::number_integer_t v) { return scalar(std::to_string(v)); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return scalar(std::to_string(v)); }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) {
    beforeValue();
    WriteFloat(out_, v);
    return true;
  }
  bool string(std::string& v) {
    beforeValue();
    WriteString(out_, v, true);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    beforeValue();
    out_ += '{';
    frames_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      duplicate_ = true;
      return false;
    }
    if (!std::exchange(f.first, false)) out_ += ',';
    WriteString(out_, k, true);
    out_ += ':';
    after_key_ = true;
    return true;
  }
  bool end_object() {
    out_ += '}';
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    beforeValue();
    out_ += '[';
    frames_.emplace_back();
    return true;
  }
  bool end_array() {
    out_ += ']';
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool duplicate() const { return duplicate_; }

 private:
  struct Frame {
    bool first = true;
    std::unordered_set<std::string> keys;  // an object's, so far
  };

  void beforeValue() {
    if (std::exchange(after_key_, false) || frames_.empty()) return;
    if (!std::exchange(frames_.back().first, false)) out_ += ',';
  }
  bool scalar(std::string_view text) {
    beforeValue();
    out_ += text;
    return true;
  }

  std::string& out_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
  bool duplicate_ = false;
};

}  // namespace

Result<bool> ParseJSONEvents(std::string_view text, const JSONLimits& limits,
                             JSONEventHandler& handler) {
  if (const char* broken = BrokenLimit(text, limits)) {
    return Fail(Errorf("invalid JSON: {}", broken));
  }
  try {
    EventAdapter adapter(handler);
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &adapter)) return true;
    if (adapter.stopped()) return false;
    return Fail(Errorf("invalid JSON: {}", adapter.error()));
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
}

JSONLimit BrokenJSONLimit(std::string_view text, const JSONLimits& limits) {
  const char* broken = BrokenLimit(text, limits);
  if (broken == nullptr) return JSONLimit::kNone;
  return std::string_view(broken) == kExceededMaxDepth ? JSONLimit::kDepth : JSONLimit::kValues;
}

void AppendJSONString(std::string& out, std::string_view s) { WriteString(out, s, true); }

bool AppendReencodedJSON(std::string& out, std::string_view text, const JSONLimits& limits) {
  // The checks of Parse, before anything is written.
  if (text.find('\0') != std::string_view::npos || BrokenLimit(text, limits) != nullptr) {
    return false;
  }
  const size_t mark = out.size();
  bool duplicate = false;
  try {
    ReencodeWriter writer(out);
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &writer)) return true;
    duplicate = writer.duplicate();
  } catch (const std::exception&) {
  }
  out.resize(mark);
  if (!duplicate) return false;
  auto value = Parse<nlohmann::ordered_json>(text, limits);
  if (!value) return false;
  Writer{out, true, -1}.Write(*value, 0);
  return true;
}

// Counts what WriteString writes (with the HTML escapes) without writing it;
// the cases mirror WriteString's, and the tests hold the two together.
size_t JSONStringPrefixWithin(std::string_view s, size_t max_bytes) {
  size_t used = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t width = 1;
    size_t encoded = 1;
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
        encoded = 2;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        encoded = 6;
      }
    } else {
      DecodedRune r = DecodeRune(s.substr(i));
      if (r.invalid) {
        encoded = 6;
      } else {
        width = r.width;
        encoded = r.rune == 0x2028 || r.rune == 0x2029 ? 6 : r.width;
      }
    }
    if (encoded > max_bytes - used) break;
    used += encoded;
    i += width;
  }
  return i;
}

std::string DumpJSON(const nlohmann::ordered_json& value) { return Dump(value, true, -1); }
std::string DumpJSON(const nlohmann::json& value) { return Dump(value, true, -1); }

std::string DumpJSONNoHTMLEscape(const nlohmann::ordered_json& value) {
  return Dump(value, false, -1);
}
std::string DumpJSONNoHTMLEscape(const nlohmann::json& value) { return Dump(value, false, -1); }

std::string DumpJSONIndent(const nlohmann::ordered_json& value, int indent) {
  return Dump(value, true, indent < 0 ? 0 : indent);
}
std::string DumpJSONIndent(const nlohmann::json& value, int indent) {
  return Dump(value, true, indent < 0 ? 0 : indent);
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  return Parse<nlohmann::json>(text, JSONLimits{});
}
Result<nlohmann::json> ParseJSON(std::string_view text, const JSONLimits& limits) {
  return Parse<nlohmann::json>(text, limits);
}
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text, JSONLimits{});
}
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, const JSONLimits& limits) {
  return Parse<nlohmann::ordered_json>(text, limits);
}

Result<nlohmann::json> ParseFirstJSONValue(std::string_view text, const JSONLimits& limits) {
  return Parse<nlohmann::json>(text, limits, false);
}
Result<nlohmann::ordered_json> ParseFirstOrderedJSONValue(std::string_view text,
                                                          const JSONLimits& limits) {
  return Parse<nlohmann::ordered_json>(text, limits, false);
}

}  // namespace velmora::base
