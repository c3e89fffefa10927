/*
 * Compiles a JSON Schema into a graph of nodes and checks values against it. Compile copies the
 * schema into an Impl, turns each schema it meets into a Node keyed by location, then links "$ref"
 * targets and refuses cycles that would never end. That order is needed: linking can compile
 * further nodes, and the cycle check follows the links. Validate walks the graph with its own
 * Evaluator, which gathers a tree of Failures or, given no list, stops at the first mismatch.
 * Nodes point into the Impl's document, so the two live together.
 */
#include "base/jsonschema/jsonschema.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

#include "base/jsonschema/decimal.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace velmora::jsonschema {
namespace {

using base::Fail;
using base::Result;
using base::Status;

// Deeper evaluation than this fails instead of growing the stack: the
// reader bounds parsed values at 128 levels, but values built in code and
// "$ref" chains are not bounded by it.
constexpr int kMaxEvalDepth = 512;

// Distinct bits, so a set of types fits in one unsigned. A whole number carries kNumber and
// kInteger together (16 + 64 = 80) and so meets either name.
enum TypeBit : unsigned {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

std::optional<unsigned> TypeBitOf(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return std::nullopt;
}

// The text is kept for messages. An RE2 can be neither copied nor moved, so holding it by pointer
// is what lets a Pattern move into its Node.
struct Pattern {
  std::string text;
  std::unique_ptr<RE2> re;
};

// One compiled schema. A null pointer, empty list or unset optional puts no constraint on the
// value, and the Evaluator skips it. The Node pointers do not own: "$ref" can give a node several
// parents or close a loop, so Impl::nodes owns them all.
struct Node {
  std::string loc;  // JSON pointer of this schema, "#/properties/a"
  // When set, bool_value is the whole answer and the keyword fields stay unused.
  bool is_bool = false;
  bool bool_value = true;

  // 0 means there was no "type" keyword, since CompileNode refuses an empty list of types.
  // type_names keeps the schema's order for messages.
  unsigned types = 0;
  std::vector<std::string> type_names;
  // These two point into Impl::document instead of copying, so the document must not move or
  // change while the node is in use.
  const Value* const_value = nullptr;
  const Value* enum_values = nullptr;

  std::vector<std::pair<std::string, Node*>> properties;
  std::vector<std::pair<Pattern, Node*>> pattern_properties;
  // Null when the keyword is absent, which lets members that nothing else matched through
  // unchecked.
  Node* additional = nullptr;
  Node* property_names = nullptr;
  std::vector<std::string> required;
  std::optional<std::uint64_t> min_properties, max_properties;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<std::pair<std::string, Node*>> dependent_schemas;

  std::vector<Node*> prefix_items;
  Node* items = nullptr;
  Node* contains = nullptr;
  // minContains and maxContains have no effect without "contains": EvalArray looks at them only
  // when that schema is set.
  std::optional<std::uint64_t> min_contains, max_contains, min_items, max_items;
  bool unique_items = false;

  std::optional<std::uint64_t> min_length, max_length;
  std::optional<Pattern> pattern;

  // Exact decimals, so a bound such as 0.1 is compared as written. The text fields keep the
  // schema's own spelling for messages.
  std::optional<Decimal> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;
  std::string minimum_text, maximum_text, exclusive_minimum_text, exclusive_maximum_text,
      multiple_of_text;

  std::vector<Node*> all_of, any_of, one_of;
  Node* not_schema = nullptr;
  // "then" and "else" are compiled and take part in the cycle check even without "if", but
  // EvalCombinators applies them only when if_schema is set.
  Node* if_schema = nullptr;
  Node* then_schema = nullptr;
  Node* else_schema = nullptr;

  std::string ref_text;
  // The decoded pointer of ref_text; no segments means the document root. The ref pointer stays
  // null until ResolveRefs links it.
  std::vector<std::string> ref_segments;
  Node* ref = nullptr;
};

// The '~' must be escaped along with the '/', or a member named "~1" would read back as "/".
// "a/b~c" becomes "a~1b~0c".
std::string EscapePointerSegment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Gives the canonical location that serves as the by_location key, so differently spelled pointers
// to one place end in the same string. "#/properties" and "a/b" give "#/properties/a~1b".
std::string Child(const std::string& loc, std::string_view seg) {
  return loc + "/" + EscapePointerSegment(seg);
}

// The segments of a URI fragment holding a JSON pointer ("/a~1b/0", percent
// escapes decoded), or nullopt for a fragment that is not a pointer.
std::optional<std::vector<std::string>> PointerSegments(std::string_view fragment) {
  // Percent escapes are decoded over the whole fragment before it is split, so "%2F" acts as a
  // separator and "%7E1" as an escaped slash.
  std::string decoded;
  for (size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] == '%' && i + 2 < fragment.size()) {
      int hi = base::HexDigitValue(fragment[i + 1]), lo = base::HexDigitValue(fragment[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (fragment[i] == '%') {
      return std::nullopt;
    } else {
      decoded += fragment[i];
    }
  }
  std::vector<std::string> segs;
  // An empty fragment names the whole document. "/" is different: it has one empty segment and
  // names a member with an empty name.
  if (decoded.empty()) return segs;
  if (decoded[0] != '/') return std::nullopt;
  size_t start = 1;
  // Empty segments are kept: "/a//b" gives "a", "" and "b".
  while (true) {
    size_t end = decoded.find('/', start);
    std::string raw =
        decoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string seg;
    // A single pass from the left turns "~01" into "~1"; replacing "~0" first and "~1" after it
    // would wrongly give "/". A '~' without 0 or 1 after it makes the pointer invalid.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~') {
        if (i + 1 < raw.size() && raw[i + 1] == '0') {
          seg += '~';
        } else if (i + 1 < raw.size() && raw[i + 1] == '1') {
          seg += '/';
        } else {
          return std::nullopt;
        }
        ++i;
      } else {
        seg += raw[i];
      }
    }
    segs.push_back(std::move(seg));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return segs;
}

std::string Quoted(std::string_view s) { return base::Quote(s); }

std::string JoinApostrophes(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// Bounds the length of messages: text of more than 80 bytes is cut to 77 plus three dots.
std::string Short(const Value& v) {
  std::string s = Dump(v);
  if (s.size() > 80) s = s.substr(0, 77) + "...";
  return s;
}

// minLength and maxLength count code points, not bytes: "é" is two bytes in UTF-8 but adds one.
// The loop ends only if each decoded width is above zero.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s.substr(i)).width;
  return n;
}

// Parses the text anew on each call. Text that is no JSON number counts as zero.
Decimal NumberOf(const Value& v) { return Decimal::FromLexeme(v.text()).value_or(Decimal{}); }

// A total order consistent with Value equality, for finding duplicates.
int Order(const Value& a, const Value& b) {
  // Which kind sorts first does not matter, only that the order is fixed, so that equal values end
  // up next to each other.
  auto rank = [](Value::Kind k) { return static_cast<int>(k); };
  if (a.kind() != b.kind()) return rank(a.kind()) < rank(b.kind()) ? -1 : 1;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kBool:
      return a.bool_value() == b.bool_value() ? 0 : (a.bool_value() ? 1 : -1);
    case Value::Kind::kNumber:
      // Compared as exact decimals, so 1, 1.0 and 10e-1 are duplicates of one another.
      return Compare(NumberOf(a), NumberOf(b));
    case Value::Kind::kString: {
      int c = a.text().compare(b.text());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Kind::kArray: {
      const auto &x = a.array(), &y = b.array();
      // The first differing element decides; if there is none, the shorter array sorts first.
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Order(x[i], y[i])) return c;
      }
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
    case Value::Kind::kObject: {
      const auto &x = a.object(), &y = b.object();
      // Members are compared by position, name before value, so two objects with the same members
      // come out equal only when both hold them in the same order.
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = x[i].name.compare(y[i].name)) return c < 0 ? -1 : 1;
        if (int c = Order(x[i].value, y[i].value)) return c;
      }
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
  }
  return 0;
}

}  // namespace

// Built by Compile and only read by Validate. Nodes hold addresses inside it, so it is filled in
// place on the heap.
struct Validator::Impl {
  Value document;
  std::string root_id;
  // A "$ref" whose part before the '#' equals this or root_id counts as local. Either one is left
  // out of that test when empty.
  std::string resource_id;
  // Growth of the vector moves the unique_ptrs and not the nodes, so raw Node pointers stay valid.
  std::vector<std::unique_ptr<Node>> nodes;
  // Ensures that one place in the document has one node, however many references lead to it.
  std::map<std::string, Node*> by_location;
  // Nodes whose "$ref" is not linked yet: CompileNode adds them, ResolveRefs takes them off.
  std::vector<Node*> pending_refs;
  std::vector<std::string> root_types;
  Node* root = nullptr;
};

namespace {

// Works in two stages because a "$ref" may name a place that is not compiled yet. The first error
// leaves the Impl half built, so the caller must drop it.
class Compiler {
 public:
  explicit Compiler(Validator::Impl& impl) : impl_(impl) {}

  Result<Node*> CompileAt(const Value& v, const std::string& loc) {
    // A "$ref" back to a compiled place such as "#" takes the existing node, so a recursive schema
    // becomes a loop of pointers instead of compiling without end.
    if (auto it = impl_.by_location.find(loc); it != impl_.by_location.end()) return it->second;
    // Each level of nesting uses stack; the 513th is refused.
    if (++depth_ > kMaxEvalDepth) return Fail(base::Errorf("{}: schema nested too deeply", loc));
    auto r = CompileNode(v, loc);
    --depth_;
    return r;
  }

  Status ResolveRefs() {
    // Compiling a target can add new entries, for example when it lies under an unknown keyword,
    // so this runs until the list is empty. It comes to an end because each place is compiled
    // once.
    while (!impl_.pending_refs.empty()) {
      // Taken off before CompileAt runs, since that may push onto the same vector.
      Node* n = impl_.pending_refs.back();
      impl_.pending_refs.pop_back();
      const Value* target = &impl_.document;
      std::string loc = "#";
      // Walks the document and not the nodes, so the target need not sit under a known keyword.
      // The location grows in step: segments "$defs" and "a/b" end at "#/$defs/a~1b".
      for (const std::string& seg : n->ref_segments) {
        const Value* next = nullptr;
        if (target->is_object()) {
          next = target->Find(seg);
        } else if (target->is_array()) {
          // An index is plain digits without a leading zero, so "0" and "12" can resolve in an
          // array but "01" and "-" cannot.
          bool digits = !seg.empty() && seg.find_first_not_of("0123456789") == std::string::npos &&
                        (seg.size() == 1 || seg[0] != '0');
          // The length test comes first: at most nine digits reach std::stoul, which cannot
          // overflow on them.
          if (digits && seg.size() < 10 && std::stoul(seg) < target->array().size()) {
            next = &target->array()[std::stoul(seg)];
          }
        }
        if (!next) {
          return Fail(
              base::Errorf("{}/$ref: reference {} does not resolve", n->loc, Quoted(n->ref_text)));
        }
        target = next;
        loc = Child(loc, seg);
      }
      VM_ASSIGN_OR_RETURN(n->ref, CompileAt(*target, loc));
    }
    return base::Ok();
  }

  // A cycle through keywords that apply to the same instance ("$ref",
  // "allOf", "not", "if"...) would never end; refuse it here.
  Status CheckInPlaceCycles() {
    std::map<const Node*, int> state;  // 1 on the path, 2 done
    std::vector<std::pair<const Node*, size_t>> stack;
    // Only links that pass on the same instance are edges. Properties and items step to a child,
    // so a loop through them ends with the finite instance; a tree schema whose "properties" refer
    // to "#" is allowed.
    auto edges = [](const Node* n) {
      std::vector<const Node*> out;
      if (n->ref) out.push_back(n->ref);
      for (auto* c : n->all_of) out.push_back(c);
      for (auto* c : n->any_of) out.push_back(c);
      for (auto* c : n->one_of) out.push_back(c);
      for (auto& [k, c] : n->dependent_schemas) out.push_back(c);
      for (auto* c : {n->not_schema, n->if_schema, n->then_schema, n->else_schema}) {
        if (c) out.push_back(c);
      }
      return out;
    };
    // Depth-first search with its own stack, so a long chain cannot exhaust the call stack.
    // Starting from each node also covers what the root does not reach, such as unused "$defs".
    for (const auto& start : impl_.nodes) {
      if (state[start.get()]) continue;
      std::vector<std::pair<const Node*, std::vector<const Node*>>> work;
      work.push_back({start.get(), edges(start.get())});
      state[start.get()] = 1;
      while (!work.empty()) {
        // Both names refer into the last entry of work, so neither may be used after the push or
        // pop below. That is why n is marked before the pop and c is copied out first.
        auto& [n, next] = work.back();
        if (next.empty()) {
          state[n] = 2;
          work.pop_back();
          continue;
        }
        const Node* c = next.back();
        next.pop_back();
        // The node is still on the current path, so the path has closed on itself. For
        // {"$ref":"#"} the root is its own edge and the error names "#".
        if (state[c] == 1) {
          return Fail(base::Errorf("{}: schema refers to itself without reaching into the instance",
                                   c->loc));
        }
        // A finished node is skipped: two schemas may share a target without forming a cycle.
        if (state[c] == 0) {
          state[c] = 1;
          work.push_back({c, edges(c)});
        }
      }
    }
    return base::Ok();
  }

 private:
  // The Impl owns the node; the pointer returned is borrowed. The location must be new, which
  // CompileAt has checked, or the map entry would be replaced.
  Node* NewNode(const std::string& loc) {
    impl_.nodes.push_back(std::make_unique<Node>());
    Node* n = impl_.nodes.back().get();
    n->loc = loc;
    impl_.by_location[loc] = n;
    return n;
  }

  // Points at the keyword itself, as in "#/items/minimum: ...", while Unsupported names the schema
  // that holds the keyword.
  static base::Error Bad(const std::string& loc, std::string_view kw, std::string_view what) {
    return base::Errorf("{}: {}", Child(loc, kw), what);
  }
  static base::Error Unsupported(const std::string& loc, std::string_view kw) {
    return base::Errorf("{}: unsupported keyword {}", loc, Quoted(kw));
  }

  // Judges the value and not the spelling, so 2.0 and 1e2 pass while 1.5 and -1 fail. Numbers of
  // 20 or more digits become the largest uint64, which as a size bound is out of reach.
  Result<std::uint64_t> NonNegative(const std::string& loc, std::string_view kw, const Value& v) {
    if (v.is_number()) {
      auto d = Decimal::FromLexeme(v.text());
      if (d && d->is_integer() && !d->negative()) {
        if (d->is_zero()) return std::uint64_t{0};
        // The sum is the count of decimal digits: 1e2 has 1 + 2 = 3. Testing it first also keeps a
        // huge exponent from driving the loop below.
        if (d->digits().size() + static_cast<size_t>(d->exponent()) > 19) {
          return std::numeric_limits<std::uint64_t>::max();
        }
        unsigned __int128 x = 0;
        for (char c : d->digits()) x = x * 10 + static_cast<unsigned>(c - '0');
        // For 1e2, x starts as 1 and takes two factors of ten.
        for (std::int64_t i = 0; i < d->exponent(); ++i) x *= 10;
        if (x > std::numeric_limits<std::uint64_t>::max())
          return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(x);
      }
    }
    return Fail(Bad(loc, kw, "must be a non-negative integer"));
  }

  // Gives the names in the schema's order; an empty array is allowed. A non-string stops the
  // copying, so the size test below fails and leads to the same error.
  Result<std::vector<std::string>> StringSet(const std::string& loc, std::string_view kw,
                                             const Value& v) {
    std::vector<std::string> out;
    if (v.is_array()) {
      for (const Value& e : v.array()) {
        if (!e.is_string()) break;
        out.push_back(e.text());
      }
      if (out.size() == v.array().size()) {
        // Sorting a copy brings duplicates side by side while the result keeps its order.
        std::vector<std::string> sorted = out;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return out;
      }
    }
    return Fail(Bad(loc, kw, "must be an array of unique strings"));
  }

  Result<Node*> Sub(const std::string& loc, std::string_view kw, const Value& v) {
    return CompileAt(v, Child(loc, kw));
  }

  // The index becomes a location segment, such as "#/anyOf/0", which is how a "$ref" can address
  // the entry.
  Result<std::vector<Node*>> SchemaList(const std::string& loc, std::string_view kw,
                                        const Value& v) {
    if (!v.is_array() || v.array().empty()) {
      return Fail(Bad(loc, kw, "must be a non-empty array of schemas"));
    }
    std::vector<Node*> out;
    for (size_t i = 0; i < v.array().size(); ++i) {
      VM_ASSIGN_OR_RETURN(Node * c,
                          CompileAt(v.array()[i], Child(Child(loc, kw), std::to_string(i))));
      out.push_back(c);
    }
    return out;
  }

  // Keeps the member order of the object, on which the search in EvalObject depends. Names are
  // stored unescaped; only the locations are escaped.
  Result<std::vector<std::pair<std::string, Node*>>> SchemaMap(const std::string& loc,
                                                               std::string_view kw,
                                                               const Value& v) {
    if (!v.is_object()) return Fail(Bad(loc, kw, "must be an object of schemas"));
    std::vector<std::pair<std::string, Node*>> out;
    for (const auto& m : v.object()) {
      VM_ASSIGN_OR_RETURN(Node * c, CompileAt(m.value, Child(Child(loc, kw), m.name)));
      out.push_back({m.name, c});
    }
    return out;
  }

  // RE2 has no backreferences or lookaround, so a pattern that uses them is refused at compile
  // time and not during validation. RE2's own logging is off, as the error goes back to the
  // caller.
  Result<Pattern> CompilePattern(const std::string& where, const std::string& text) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_encoding(RE2::Options::EncodingUTF8);
    Pattern p{text, std::make_unique<RE2>(text, opts)};
    if (!p.re->ok()) {
      return Fail(
          base::Errorf("{}: pattern {} does not compile: {}", where, Quoted(text), p.re->error()));
    }
    return p;
  }

  Result<std::pair<Decimal, std::string>> Number(const std::string& loc, std::string_view kw,
                                                 const Value& v) {
    if (v.is_number()) {
      if (auto d = Decimal::FromLexeme(v.text())) return std::pair{*d, v.text()};
    }
    return Fail(Bad(loc, kw, "must be a number"));
  }

  // Fills one node from the members in their given order, compiling subschemas on the way; a
  // "$ref" is only queued. A known keyword with a value of the wrong form is an error even when it
  // is a mere annotation such as "title".
  Result<Node*> CompileNode(const Value& v, const std::string& loc) {
    if (v.is_bool()) {
      Node* n = NewNode(loc);
      n->is_bool = true;
      n->bool_value = v.bool_value();
      return n;
    }
    if (!v.is_object())
      return Fail(base::Errorf("{}: must be a schema (an object or a boolean)", loc));
    Node* n = NewNode(loc);
    const bool is_root = loc == "#";
    for (const auto& m : v.object()) {
      const std::string& kw = m.name;
      const Value& x = m.value;
      if (kw == "$schema") {
        if (!x.is_string()) return Fail(Bad(loc, kw, "must be a string"));
        // Checked in subschemas as well as at the root. The URI may carry an empty fragment.
        if (x.text() != kDraft202012 && x.text() != std::string(kDraft202012) + "#") {
          return Fail(base::Errorf("{}: unsupported keyword {}: only {} is supported", loc,
                                   Quoted(kw), kDraft202012));
        }
      } else if (kw == "$id") {
        // A nested "$id" would change the base of the references below it, and locations here are
        // counted from the one document root.
        if (!is_root) return Fail(Unsupported(loc, kw));
        if (!x.is_string()) return Fail(Bad(loc, kw, "must be a string"));
        impl_.root_id = x.text();
      } else if (kw == "$anchor" || kw == "$dynamicRef" || kw == "$dynamicAnchor" ||
                 kw == "$vocabulary" || kw == "unevaluatedProperties" || kw == "unevaluatedItems") {
        // These are refused because ignoring them would silently change which values the schema
        // accepts.
        return Fail(Unsupported(loc, kw));
      } else if (kw == "$ref") {
        if (!x.is_string()) return Fail(Bad(loc, kw, "must be a string"));
        n->ref_text = x.text();
        std::string_view ref = x.text();
        size_t hash = ref.find('#');
        // Without a '#', hash is npos and the whole text is the base.
        std::string_view base = ref.substr(0, hash);
        std::string_view fragment = hash == std::string_view::npos ? "" : ref.substr(hash + 1);
        // Bases are compared as plain text, without resolving URIs. With a root "$id" of "urn:x",
        // the reference "urn:x#/$defs/a" is local.
        bool local = base.empty() || (!impl_.root_id.empty() && base == impl_.root_id) ||
                     (!impl_.resource_id.empty() && base == impl_.resource_id);
        // A fragment such as "#item" is no pointer and gives nullopt, so it is refused in the same
        // way as a reference to another document.
        auto segs = PointerSegments(fragment);
        if (!local || !segs) {
          return Fail(base::Errorf("{}: unsupported keyword {}: reference {} leaves the document",
                                   loc, Quoted(kw), Quoted(ref)));
        }
        n->ref_segments = std::move(*segs);
        impl_.pending_refs.push_back(n);
      } else if (kw == "$defs") {
        // Definitions are compiled even if nothing refers to them, so a mistake in an unused one
        // still fails Compile.
        VM_ASSIGN_OR_RETURN(auto defs, SchemaMap(loc, kw, x));
        (void)defs;  // reached through "$ref" by location
      } else if (kw == "$comment" || kw == "title" || kw == "description" || kw == "format" ||
                 kw == "contentEncoding" || kw == "contentMediaType") {
        if (!x.is_string()) return Fail(Bad(loc, kw, "must be a string"));
      } else if (kw == "deprecated" || kw == "readOnly" || kw == "writeOnly") {
        if (!x.is_bool()) return Fail(Bad(loc, kw, "must be a boolean"));
      } else if (kw == "examples") {
        if (!x.is_array()) return Fail(Bad(loc, kw, "must be an array"));
      } else if (kw == "default") {
        // An annotation of any value.
      } else if (kw == "contentSchema") {
        VM_ASSIGN_OR_RETURN(Node * c, Sub(loc, kw, x));
        (void)c;  // an annotation: its structure is checked, it is never applied
      } else if (kw == "type") {
        std::vector<std::string> names;
        if (x.is_string()) {
          names.push_back(x.text());
        } else if (x.is_array() && !x.array().empty()) {
          for (const Value& e : x.array()) {
            if (!e.is_string())
              return Fail(Bad(loc, kw, "must be a type name or a non-empty array of them"));
            names.push_back(e.text());
          }
        } else {
          return Fail(Bad(loc, kw, "must be a type name or a non-empty array of them"));
        }
        for (const std::string& name : names) {
          auto bit = TypeBitOf(name);
          if (!bit) return Fail(Bad(loc, kw, fmt::format("unknown type {}", Quoted(name))));
          // Refuses ["string", "string"]. "integer" next to "number" is fine, as each has its own
          // bit.
          if (n->types & *bit)
            return Fail(Bad(loc, kw, fmt::format("type {} repeated", Quoted(name))));
          n->types |= *bit;
        }
        n->type_names = names;
      } else if (kw == "enum") {
        if (!x.is_array()) return Fail(Bad(loc, kw, "must be an array"));
        // An empty list is accepted here, and then no value can match it.
        n->enum_values = &x;
      } else if (kw == "const") {
        n->const_value = &x;
      } else if (kw == "properties") {
        VM_ASSIGN_OR_RETURN(n->properties, SchemaMap(loc, kw, x));
      } else if (kw == "patternProperties") {
        VM_ASSIGN_OR_RETURN(auto pp, SchemaMap(loc, kw, x));
        // The names were plain text to SchemaMap and become expressions here, each paired with the
        // schema compiled for it.
        for (auto& [text, node] : pp) {
          VM_ASSIGN_OR_RETURN(Pattern p, CompilePattern(Child(loc, kw), text));
          n->pattern_properties.push_back({std::move(p), node});
        }
      } else if (kw == "additionalProperties") {
        VM_ASSIGN_OR_RETURN(n->additional, Sub(loc, kw, x));
      } else if (kw == "propertyNames") {
        VM_ASSIGN_OR_RETURN(n->property_names, Sub(loc, kw, x));
      } else if (kw == "required") {
        VM_ASSIGN_OR_RETURN(n->required, StringSet(loc, kw, x));
      } else if (kw == "minProperties") {
        VM_ASSIGN_OR_RETURN(n->min_properties, NonNegative(loc, kw, x));
      } else if (kw == "maxProperties") {
        VM_ASSIGN_OR_RETURN(n->max_properties, NonNegative(loc, kw, x));
      } else if (kw == "dependentRequired") {
        if (!x.is_object()) return Fail(Bad(loc, kw, "must be an object of string arrays"));
        for (const auto& d : x.object()) {
          // The entry's name takes the keyword's place, so an error points at
          // "#/dependentRequired/a" and not at the whole keyword.
          VM_ASSIGN_OR_RETURN(auto names, StringSet(Child(loc, kw), d.name, d.value));
          n->dependent_required.push_back({d.name, std::move(names)});
        }
      } else if (kw == "dependentSchemas") {
        VM_ASSIGN_OR_RETURN(n->dependent_schemas, SchemaMap(loc, kw, x));
      } else if (kw == "prefixItems") {
        VM_ASSIGN_OR_RETURN(n->prefix_items, SchemaList(loc, kw, x));
      } else if (kw == "items") {
        VM_ASSIGN_OR_RETURN(n->items, Sub(loc, kw, x));
      } else if (kw == "contains") {
        VM_ASSIGN_OR_RETURN(n->contains, Sub(loc, kw, x));
      } else if (kw == "minContains") {
        VM_ASSIGN_OR_RETURN(n->min_contains, NonNegative(loc, kw, x));
      } else if (kw == "maxContains") {
        VM_ASSIGN_OR_RETURN(n->max_contains, NonNegative(loc, kw, x));
      } else if (kw == "minItems") {
        VM_ASSIGN_OR_RETURN(n->min_items, NonNegative(loc, kw, x));
      } else if (kw == "maxItems") {
        VM_ASSIGN_OR_RETURN(n->max_items, NonNegative(loc, kw, x));
      } else if (kw == "uniqueItems") {
        if (!x.is_bool()) return Fail(Bad(loc, kw, "must be a boolean"));
        n->unique_items = x.bool_value();
      } else if (kw == "minLength") {
        VM_ASSIGN_OR_RETURN(n->min_length, NonNegative(loc, kw, x));
      } else if (kw == "maxLength") {
        VM_ASSIGN_OR_RETURN(n->max_length, NonNegative(loc, kw, x));
      } else if (kw == "pattern") {
        if (!x.is_string()) return Fail(Bad(loc, kw, "must be a string"));
        VM_ASSIGN_OR_RETURN(n->pattern, CompilePattern(Child(loc, kw), x.text()));
      } else if (kw == "minimum") {
        VM_ASSIGN_OR_RETURN(std::tie(n->minimum, n->minimum_text), Number(loc, kw, x));
      } else if (kw == "maximum") {
        VM_ASSIGN_OR_RETURN(std::tie(n->maximum, n->maximum_text), Number(loc, kw, x));
      } else if (kw == "exclusiveMinimum") {
        VM_ASSIGN_OR_RETURN(std::tie(n->exclusive_minimum, n->exclusive_minimum_text),
                            Number(loc, kw, x));
      } else if (kw == "exclusiveMaximum") {
        VM_ASSIGN_OR_RETURN(std::tie(n->exclusive_maximum, n->exclusive_maximum_text),
                            Number(loc, kw, x));
      } else if (kw == "multipleOf") {
        VM_ASSIGN_OR_RETURN(auto num, Number(loc, kw, x));
        // IsMultipleOf needs a divisor other than zero, and this is what guarantees it during
        // validation.
        if (num.first.is_zero() || num.first.negative()) {
          return Fail(Bad(loc, kw, "must be a number greater than 0"));
        }
        n->multiple_of = num.first;
        n->multiple_of_text = num.second;
      } else if (kw == "allOf") {
        VM_ASSIGN_OR_RETURN(n->all_of, SchemaList(loc, kw, x));
      } else if (kw == "anyOf") {
        VM_ASSIGN_OR_RETURN(n->any_of, SchemaList(loc, kw, x));
      } else if (kw == "oneOf") {
        VM_ASSIGN_OR_RETURN(n->one_of, SchemaList(loc, kw, x));
      } else if (kw == "not") {
        VM_ASSIGN_OR_RETURN(n->not_schema, Sub(loc, kw, x));
      } else if (kw == "if") {
        VM_ASSIGN_OR_RETURN(n->if_schema, Sub(loc, kw, x));
      } else if (kw == "then") {
        VM_ASSIGN_OR_RETURN(n->then_schema, Sub(loc, kw, x));
      } else if (kw == "else") {
        VM_ASSIGN_OR_RETURN(n->else_schema, Sub(loc, kw, x));
      }
      // Any other member is an unknown keyword, which the draft ignores.
    }
    return n;
  }

  Validator::Impl& impl_;
  int depth_ = 0;
};

// One validation run: the instance path so far, and the depth guard.
//
// The functions on the recursive path (Eval, EvalKeywords, EvalArray,
// EvalObject, EvalCombinators) keep their frames small: every message is
// built in a separate, never inlined function, so the depth bound holds with
// room to spare also in sanitizer builds, whose frames are many times larger.
class Evaluator {
 public:
  // Checks `v` against `n`. With `out`, appends the failures found (as tree
  // nodes); without, stops at the first one.
  bool Eval(const Node* n, const Value& v, std::vector<Failure>* out) {
    // Boolean schemas answer before the depth test because they go no deeper. The failure points
    // at the schema itself, not at a keyword in it.
    if (n->is_bool) {
      if (n->bool_value) return true;
      if (out) PushLeaf(out, n, "false", "no value is allowed here", true);
      return false;
    }
    // Excess depth counts as a mismatch. A step through "$ref" or "allOf" costs a level just as a
    // step into a child value does.
    if (depth_ >= kMaxEvalDepth) {
      if (out) PushLeaf(out, n, "depth", "instance or schema nested too deeply", true);
      return false;
    }
    ++depth_;
    bool ok = EvalKeywords(n, v, out);
    --depth_;
    return ok;
  }

 private:
  // Copies the path as it stands, so it must run while the failing value is still the current one.
  // Dropping the '#' turns keyword "type" at "#/properties/a" into "/properties/a/type". With
  // whole_node the location is the schema's own.
  [[gnu::noinline]] Failure Leaf(const Node* n, std::string_view kw, std::string message,
                                 bool whole_node = false) {
    Failure f;
    f.keyword = std::string(kw);
    f.instance_location = path_;
    f.keyword_location = whole_node ? n->loc.substr(1) : Child(n->loc, kw).substr(1);
    f.message = std::move(message);
    return f;
  }
  [[gnu::noinline]] void PushLeaf(std::vector<Failure>* out, const Node* n, std::string_view kw,
                                  std::string message, bool whole_node = false) {
    out->push_back(Leaf(n, kw, std::move(message), whole_node));
  }
  // Reports several names as one failure, in the text and again as data in property_names. Any
  // keyword but "required" gets the wording for additional properties.
  [[gnu::noinline]] void PushNamed(std::vector<Failure>* out, const Node* n, std::string_view kw,
                                   std::vector<std::string> names) {
    std::string plural = names.size() == 1 ? "y" : "ies";
    std::string message =
        kw == "required"
            ? fmt::format("missing propert{} {}", plural, JoinApostrophes(names))
            : fmt::format("additional propert{} {} not allowed", plural, JoinApostrophes(names));
    Failure f = Leaf(n, kw, std::move(message));
    f.property_names = std::move(names);
    out->push_back(std::move(f));
  }
  // Takes the causes over by move, so the caller must be done with them.
  [[gnu::noinline]] void PushWithCauses(std::vector<Failure>* out, const Node* n,
                                        std::string_view kw, std::string message,
                                        std::vector<Failure>& causes) {
    Failure f = Leaf(n, kw, std::move(message));
    f.causes = std::move(causes);
    out->push_back(std::move(f));
  }

  // Runs `fn` with `seg` pushed on the instance path.
  template <typename F>
  bool At(std::string seg, F&& fn) {
    // The outcome comes back as a value, so the pop runs for success and failure alike and the
    // path is restored.
    path_.push_back(std::move(seg));
    bool ok = fn();
    path_.pop_back();
    return ok;
  }

// With a list, a failed check is noted and the run goes on, so one call can report several
// failures; without one, the enclosing function returns at once. It relies on locals named ok and
// out there.
#define VM_SUB_(expr)         \
  do {                        \
    if (!(expr)) {            \
      ok = false;             \
      if (!out) return false; \
    }                         \
  } while (0)

  // Keywords beside "$ref" still apply. CheckLocal has returned before the descent into children
  // begins, so its large frame does not add up with depth.
  bool EvalKeywords(const Node* n, const Value& v, std::vector<Failure>* out) {
    bool ok = true;
    if (n->ref) VM_SUB_(Eval(n->ref, v, out));
    VM_SUB_(CheckLocal(n, v, out));
    if (v.is_array()) VM_SUB_(EvalArray(n, v, out));
    if (v.is_object()) VM_SUB_(EvalObject(n, v, out));
    VM_SUB_(EvalCombinators(n, v, out));
    return ok;
  }

  // The keywords that look at this value alone, without subschemas.
  [[gnu::noinline]] bool CheckLocal(const Node* n, const Value& v, std::vector<Failure>* out) {
    bool ok = true;
    // Used as "condition && !fail(...)": it runs only when the condition holds, and it returns
    // true while collecting, so the caller leaves early only when there is no list.
    auto fail = [&](std::string_view kw, std::string message) {
      ok = false;
      if (out) PushLeaf(out, n, kw, std::move(message));
      return out != nullptr;  // go on collecting
    };
    if (n->types) {
      unsigned have = 0;
      switch (v.kind()) {
        case Value::Kind::kNull:
          have = kNull;
          break;
        case Value::Kind::kBool:
          have = kBoolean;
          break;
        case Value::Kind::kNumber:
          // 3 and 3.0 get both bits and meet "number" and "integer"; 1.5 gets kNumber alone.
          have = kNumber | (NumberOf(v).is_integer() ? unsigned{kInteger} : 0u);
          break;
        case Value::Kind::kString:
          have = kString;
          break;
        case Value::Kind::kArray:
          have = kArray;
          break;
        case Value::Kind::kObject:
          have = kObject;
          break;
      }
      // One common bit is enough. With types "string" and "null", the value 1.5 gives "expected
      // string or null, but got number".
      if (!(have & n->types)) {
        std::string want;
        for (size_t i = 0; i < n->type_names.size(); ++i)
          want += (i ? " or " : "") + n->type_names[i];
        std::string got = v.is_number() ? (NumberOf(v).is_integer() ? "integer" : "number")
                                        : Value::KindName(v.kind());
        if (!fail("type", fmt::format("expected {}, but got {}", want, got))) return false;
      }
    }
    if (n->enum_values) {
      const auto& list = n->enum_values->array();
      if (std::find(list.begin(), list.end(), v) == list.end() &&
          !fail("enum", fmt::format("value must be one of {}", Short(*n->enum_values)))) {
        return false;
      }
    }
    // The pointer tells an absent keyword from "const": null, which points at a null value and is
    // enforced.
    if (n->const_value && !(v == *n->const_value) &&
        !fail("const", fmt::format("value must be {}", Short(*n->const_value)))) {
      return false;
    }
    if (v.is_number()) {
      Decimal d = NumberOf(v);
      if (n->minimum && Compare(d, *n->minimum) < 0 &&
          !fail("minimum",
                fmt::format("must be at least {} but is {}", n->minimum_text, v.text()))) {
        return false;
      }
      if (n->maximum && Compare(d, *n->maximum) > 0 &&
          !fail("maximum",
                fmt::format("must be at most {} but is {}", n->maximum_text, v.text()))) {
        return false;
      }
      if (n->exclusive_minimum && Compare(d, *n->exclusive_minimum) <= 0 &&
          !fail("exclusiveMinimum", fmt::format("must be greater than {} but is {}",
                                                n->exclusive_minimum_text, v.text()))) {
        return false;
      }
      if (n->exclusive_maximum && Compare(d, *n->exclusive_maximum) >= 0 &&
          !fail("exclusiveMaximum", fmt::format("must be less than {} but is {}",
                                                n->exclusive_maximum_text, v.text()))) {
        return false;
      }
      // Worked out on decimal digits, so 0.3 is a multiple of 0.1, which binary floating point
      // would deny.
      if (n->multiple_of && !IsMultipleOf(d, *n->multiple_of) &&
          !fail("multipleOf",
                fmt::format("{} is not a multiple of {}", v.text(), n->multiple_of_text))) {
        return false;
      }
    }
    if (v.is_string()) {
      // Counting walks the whole string, so it is done only when there is a bound to test.
      if (n->min_length || n->max_length) {
        size_t len = CodePoints(v.text());
        if (n->min_length && len < *n->min_length &&
            !fail("minLength",
                  fmt::format("length must be at least {} but is {}", *n->min_length, len))) {
          return false;
        }
        if (n->max_length && len > *n->max_length &&
            !fail("maxLength",
                  fmt::format("length must be at most {} but is {}", *n->max_length, len))) {
          return false;
        }
      }
      // The match may lie anywhere in the string: "b" matches "abc". A schema that means the whole
      // string must anchor the pattern itself.
      if (n->pattern && !RE2::PartialMatch(v.text(), *n->pattern->re) &&
          !fail("pattern", fmt::format("does not match pattern {}", Quoted(n->pattern->text)))) {
        return false;
      }
    }
    if (v.is_array()) {
      const auto& items = v.array();
      if (n->min_items && items.size() < *n->min_items &&
          !fail("minItems",
                fmt::format("expected at least {} items, found {}", *n->min_items, items.size()))) {
        return false;
      }
      if (n->max_items && items.size() > *n->max_items &&
          !fail("maxItems",
                fmt::format("expected at most {} items, found {}", *n->max_items, items.size()))) {
        return false;
      }
      if (n->unique_items && items.size() > 1) {
        // Indexes are sorted in place of the items, so equal items become neighbours and their
        // positions are still known, without comparing each pair.
        std::vector<size_t> idx(items.size());
        std::iota(idx.begin(), idx.end(), 0);
        std::stable_sort(idx.begin(), idx.end(),
                         [&](size_t a, size_t b) { return Order(items[a], items[b]) < 0; });
        std::optional<std::pair<size_t, size_t>> dup;
        for (size_t i = 1; i < idx.size(); ++i) {
          if (Order(items[idx[i - 1]], items[idx[i]]) == 0) {
            // Keeps the lowest pair, so the message follows position and not value. For [3,1,3,1]
            // the sorted indexes are 1,3,0,2, which gives the pairs (1,3) and (0,2); items 0 and 2
            // are reported.
            std::pair<size_t, size_t> p{std::min(idx[i - 1], idx[i]), std::max(idx[i - 1], idx[i])};
            if (!dup || p < *dup) dup = p;
          }
        }
        if (dup && !fail("uniqueItems",
                         fmt::format("items {} and {} are equal", dup->first, dup->second))) {
          return false;
        }
      }
    }
    if (v.is_object()) {
      std::vector<std::string> missing;
      // All missing names are gathered first so that they share one failure.
      for (const std::string& r : n->required) {
        if (!v.Find(r)) missing.push_back(r);
      }
      if (!missing.empty()) {
        ok = false;
        if (!out) return false;
        PushNamed(out, n, "required", std::move(missing));
      }
      size_t count = v.object().size();
      if (n->min_properties && count < *n->min_properties &&
          !fail("minProperties", fmt::format("expected at least {} properties, found {}",
                                             *n->min_properties, count))) {
        return false;
      }
      if (n->max_properties && count > *n->max_properties &&
          !fail("maxProperties", fmt::format("expected at most {} properties, found {}",
                                             *n->max_properties, count))) {
        return false;
      }
      for (const auto& [name, names] : n->dependent_required) {
        // The rule binds only when the named property is present; what it lacks is then listed in
        // one failure.
        if (!v.Find(name)) continue;
        std::vector<std::string> lacking;
        for (const std::string& r : names) {
          if (!v.Find(r)) lacking.push_back(r);
        }
        if (!lacking.empty() &&
            !fail("dependentRequired", fmt::format("{} required when '{}' is present",
                                                   JoinApostrophes(lacking), name))) {
          return false;
        }
      }
    }
    return ok;
  }

  [[gnu::noinline]] bool EvalArray(const Node* n, const Value& v, std::vector<Failure>* out) {
    bool ok = true;
    const auto& items = v.array();
    for (size_t i = 0; i < n->prefix_items.size() && i < items.size(); ++i) {
      VM_SUB_(At(std::to_string(i), [&] { return Eval(n->prefix_items[i], items[i], out); }));
    }
    if (n->items) {
      // Starts past the prefix: with two prefix schemas and five elements it covers indexes 2 to
      // 4. If the array is no longer than the prefix, nothing is left to check.
      for (size_t i = n->prefix_items.size(); i < items.size(); ++i) {
        VM_SUB_(At(std::to_string(i), [&] { return Eval(n->items, items[i], out); }));
      }
    }
    if (n->contains) {
      std::uint64_t matches = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        // An element that does not match is no failure in itself, hence the null list. The count
        // runs to the end because maxContains needs the total.
        if (At(std::to_string(i), [&] { return Eval(n->contains, items[i], nullptr); })) ++matches;
      }
      VM_SUB_(CheckContains(n, matches, out));
    }
    return ok;
  }

  [[gnu::noinline]] bool CheckContains(const Node* n, std::uint64_t matches,
                                       std::vector<Failure>* out) {
    bool ok = true;
    // With "contains" alone, one match is required and the failure carries that keyword's name. A
    // minContains of 0 lifts this, so an array without a match passes.
    std::uint64_t min = n->min_contains.value_or(1);
    if (matches < min) {
      ok = false;
      if (!out) return false;
      PushLeaf(out, n, n->min_contains ? "minContains" : "contains",
               fmt::format("expected at least {} items matching the contains schema, found {}", min,
                           matches));
    }
    if (n->max_contains && matches > *n->max_contains) {
      ok = false;
      if (!out) return false;
      PushLeaf(out, n, "maxContains",
               fmt::format("expected at most {} items matching the contains schema, found {}",
                           *n->max_contains, matches));
    }
    return ok;
  }

  // A member is checked by its own property schema and by each pattern its name matches; the
  // additional schema gets only members that none of these claimed.
  [[gnu::noinline]] bool EvalObject(const Node* n, const Value& v, std::vector<Failure>* out) {
    bool ok = true;
    std::vector<std::string> extra;
    for (const auto& m : v.object()) {
      bool matched = false;
      // Bisection needs the properties ascending by name. They have the order of the schema's
      // object, so if that were unsorted, entries could be missed.
      auto it =
          std::lower_bound(n->properties.begin(), n->properties.end(), m.name,
                           [](const auto& p, const std::string& name) { return p.first < name; });
      if (it != n->properties.end() && it->first == m.name) {
        matched = true;
        VM_SUB_(At(m.name, [&] { return Eval(it->second, m.value, out); }));
      }
      for (const auto& [pat, node] : n->pattern_properties) {
        if (RE2::PartialMatch(m.name, *pat.re)) {
          matched = true;
          VM_SUB_(At(m.name, [&] { return Eval(node, m.value, out); }));
        }
      }
      if (!matched && n->additional) {
        // A plain false is handled here so that all extra names land in one failure; passing it to
        // Eval would give a separate one per member.
        if (n->additional->is_bool && !n->additional->bool_value) {
          ok = false;
          if (!out) return false;
          extra.push_back(m.name);
        } else {
          VM_SUB_(At(m.name, [&] { return Eval(n->additional, m.value, out); }));
        }
      }
    }
    if (!extra.empty()) PushNamed(out, n, "additionalProperties", std::move(extra));
    if (n->property_names) {
      for (const auto& m : v.object()) VM_SUB_(EvalPropertyName(n, m.name, out));
    }
    for (const auto& [name, node] : n->dependent_schemas) {
      // The schema applies to the whole object and not to the named member, so the path does not
      // grow.
      if (v.Find(name)) VM_SUB_(Eval(node, v, out));
    }
    return ok;
  }

  // Checks the name as a string value of its own. A name has no place in the instance, so the
  // failures carry the object's path and hang under one that quotes the name.
  [[gnu::noinline]] bool EvalPropertyName(const Node* n, const std::string& name,
                                          std::vector<Failure>* out) {
    std::vector<Failure> causes;
    if (Eval(n->property_names, Value::String(name), out ? &causes : nullptr)) return true;
    if (out)
      PushWithCauses(out, n, "propertyNames", fmt::format("invalid property name '{}'", name),
                     causes);
    return false;
  }

  [[gnu::noinline]] bool EvalCombinators(const Node* n, const Value& v, std::vector<Failure>* out) {
    bool ok = true;
    // Failures of "allOf" go straight into the list, with no failure wrapped around them as for
    // "anyOf".
    for (const Node* c : n->all_of) VM_SUB_(Eval(c, v, out));
    if (!n->any_of.empty()) VM_SUB_(EvalAnyOf(n, v, out));
    if (!n->one_of.empty()) VM_SUB_(EvalOneOf(n, v, out));
    // A match is what fails here, so there is nothing to collect from the subschema and it may
    // stop early.
    if (n->not_schema && Eval(n->not_schema, v, nullptr)) {
      ok = false;
      if (!out) return false;
      PushLeaf(out, n, "not", "value must not match the not schema");
    }
    if (n->if_schema) {
      // "if" only chooses; its own failures are never reported.
      const Node* branch = Eval(n->if_schema, v, nullptr) ? n->then_schema : n->else_schema;
      // When the chosen branch is absent, the condition has no effect on the value.
      if (branch) VM_SUB_(Eval(branch, v, out));
    }
    return ok;
  }

  [[gnu::noinline]] bool EvalAnyOf(const Node* n, const Value& v, std::vector<Failure>* out) {
    std::vector<Failure> causes;
    // The first match settles it, and the failures of earlier branches are dropped. They become
    // causes only when no branch matches.
    for (const Node* c : n->any_of) {
      if (Eval(c, v, out ? &causes : nullptr)) return true;
    }
    if (out) PushWithCauses(out, n, "anyOf", "value matches none of the anyOf schemas", causes);
    return false;
  }

  [[gnu::noinline]] bool EvalOneOf(const Node* n, const Value& v, std::vector<Failure>* out) {
    std::vector<Failure> causes;
    size_t passing[2] = {0, 0};
    size_t count = 0;
    // Two matches already break the rule, so the loop stops there. The message names the first two
    // by index, and later ones may match as well.
    for (size_t i = 0; i < n->one_of.size() && count < 2; ++i) {
      if (Eval(n->one_of[i], v, out ? &causes : nullptr)) passing[count++] = i;
    }
    if (count == 1) return true;
    if (!out) return false;
    if (count == 0) {
      PushWithCauses(out, n, "oneOf", "value matches none of the oneOf schemas", causes);
    } else {
      PushLeaf(out, n, "oneOf",
               fmt::format("value matches oneOf schemas {} and {}, expected exactly one",
                           passing[0], passing[1]));
    }
    return false;
  }
#undef VM_SUB_

  // The segments from the root instance to the current value, unescaped. Only At changes it.
  std::vector<std::string> path_;
  // The number of Eval calls now open on non-boolean schemas.
  int depth_ = 0;
};

// Goes depth first and in order, so leaves come out as they were reported. It looks only at
// causes; f itself is up to Leaves.
void CollectLeaves(const Failure& f, std::vector<const Failure*>& out) {
  for (const Failure& c : f.causes) {
    if (c.causes.empty()) {
      out.push_back(&c);
    } else {
      CollectLeaves(c, out);
    }
  }
}

// Prints the failure and then its causes one step further in, for example "type at /a
// (/properties/a/type): expected string, but got integer". Path segments are joined without
// escaping.
void DebugTo(const Failure& f, int indent, std::string& out) {
  std::string loc;
  for (const std::string& s : f.instance_location) loc += "/" + s;
  out += fmt::format("{}{} at {} ({}): {}\n", std::string(static_cast<size_t>(indent) * 2, ' '),
                     f.keyword.empty() ? "(root)" : f.keyword, loc.empty() ? "/" : loc,
                     f.keyword_location.empty() ? "/" : f.keyword_location, f.message);
  for (const Failure& c : f.causes) DebugTo(c, indent + 1, out);
}

}  // namespace

// The pointers lead into this Failure and are good only while it lives unchanged. The root built
// by Validate has no keyword, so a passing run gives no leaves, while a failure without causes
// gives itself.
std::vector<const Failure*> Failure::Leaves() const {
  std::vector<const Failure*> out;
  if (causes.empty() && !keyword.empty()) out.push_back(this);
  CollectLeaves(*this, out);
  return out;
}

std::string Failure::DebugString() const {
  std::string out;
  DebugTo(*this, 0, out);
  return out;
}

// Only the names in the root's own "type". It is empty for a boolean root and for one that gets
// its type through "$ref" or a combinator.
const std::vector<std::string>& Validator::RootTypes() const { return impl_->root_types; }

// Each call has its own Evaluator, so path and depth are not shared between calls. A matching
// value gives a root with no causes; otherwise the causes hold the failures and the message counts
// their leaves.
Failure Validator::Validate(const Value& instance) const {
  Failure root;
  Evaluator e;
  if (!e.Eval(impl_->root, instance, &root.causes)) {
    size_t n = root.Leaves().size();
    root.message =
        fmt::format("the value does not match the schema: {} failure{}", n, n == 1 ? "" : "s");
    if (!root.causes.empty()) root.message += ", first: " + root.Leaves().front()->message;
  }
  return root;
}

base::Result<Validator> Compile(const Value& schema, const CompileOptions& options) {
  auto impl = std::make_shared<Validator::Impl>();
  // The nodes will point into this copy and not into the argument, so all compiling below must
  // start from it.
  impl->document = schema;
  impl->resource_id = options.resource_id;
  // The root "$id" must be known before any "$ref" is read.
  if (const Value* id = impl->document.Find("$id"); id && id->is_string())
    impl->root_id = id->text();
  Compiler c(*impl);
  VM_ASSIGN_OR_RETURN(impl->root, c.CompileAt(impl->document, "#"));
  VM_RETURN_IF_ERROR(c.ResolveRefs());
  VM_RETURN_IF_ERROR(c.CheckInPlaceCycles());
  impl->root_types = impl->root->type_names;
  impl->pending_refs.clear();
  return Validator(std::move(impl));
}

}  // namespace velmora::jsonschema
