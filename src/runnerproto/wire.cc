/*
 * Converts records to and from JSON objects one member at a time, through chained calls. Encoder
 * writes into a Json owned by the caller, and its variants differ in whether an empty value is
 * left out, written as null or written as it is. Decoder reads a Json it does not change and
 * reports through a single stored error: after the first failure member() finds nothing more, so
 * the rest of the chain does nothing and status() gives that first error. Missing and null members
 * leave their target untouched, so defaults set beforehand survive.
 */
#include "runnerproto/wire.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"

namespace velmora::runnerproto {

namespace {

// Words for the "got" half of a type error. Signed and unsigned integers read the same, as the
// difference is one of storage; the default takes in kinds that JSON text doesn't produce, such as
// binary.
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

// Carries the text unparsed in a binary value marked with a subtype. The library's own dump()
// would print that as an object of byte numbers, so the result must be written by a serializer
// that knows the mark.
Json rawValue(const std::string& text) {
  return Json::binary(std::vector<uint8_t>(text.begin(), text.end()), base::kRawJSONSubtype);
}

}  // namespace

// ---- Encoder ------------------------------------------------------------------

Encoder::Encoder(Json& out) : out_(out) { out_ = Json::object(); }

// Assignment through operator[] means that writing a key twice keeps the later value and doesn't
// produce a duplicate member.
Encoder& Encoder::Str(std::string_view key, std::string_view v) {
  out_[std::string(key)] = std::string(v);
  return *this;
}
Encoder& Encoder::OmitEmptyStr(std::string_view key, std::string_view v) {
  return v.empty() ? *this : Str(key, v);
}
// Presence decides here, not content: an engaged but empty string is written as "", where
// OmitEmptyStr would drop it.
Encoder& Encoder::OptStr(std::string_view key, const std::optional<std::string>& v) {
  return v ? Str(key, *v) : *this;
}
Encoder& Encoder::Int(std::string_view key, int64_t v) {
  out_[std::string(key)] = v;
  return *this;
}
Encoder& Encoder::OmitEmptyInt(std::string_view key, int64_t v) {
  return v == 0 ? *this : Int(key, v);
}
Encoder& Encoder::OptInt(std::string_view key, const std::optional<int64_t>& v) {
  return v ? Int(key, *v) : *this;
}
Encoder& Encoder::OptBool(std::string_view key, const std::optional<bool>& v) {
  return v ? Bool(key, *v) : *this;
}
// Stored as an unsigned number, so values above INT64_MAX keep their sign and size.
Encoder& Encoder::Uint(std::string_view key, uint64_t v) {
  out_[std::string(key)] = v;
  return *this;
}
Encoder& Encoder::Double(std::string_view key, double v) {
  out_[std::string(key)] = v;
  return *this;
}
// Negative zero compares equal to 0 and is left out too.
Encoder& Encoder::OmitEmptyDouble(std::string_view key, double v) {
  return v == 0 ? *this : Double(key, v);
}
Encoder& Encoder::Bool(std::string_view key, bool v) {
  out_[std::string(key)] = v;
  return *this;
}
Encoder& Encoder::OmitEmptyBool(std::string_view key, bool v) { return v ? Bool(key, v) : *this; }
// An unset time is still written, as the zero-time text, so the member is present either way. Only
// OptTime can leave it out.
Encoder& Encoder::Time(std::string_view key, const WireTime& v) {
  out_[std::string(key)] = v.time ? base::FormatTimeTextNano(*v.time) : std::string(kZeroTimeText);
  return *this;
}
Encoder& Encoder::OptTime(std::string_view key, const std::optional<WireTime>& v) {
  return v ? Time(key, *v) : *this;
}
// Keeps two cases apart: no value becomes null, while a present but empty string becomes an empty
// base64 string.
Encoder& Encoder::NullableBytes(std::string_view key, const std::optional<std::string>& bytes) {
  return bytes ? Bytes(key, std::string_view(*bytes)) : null(key);
}
Encoder& Encoder::Bytes(std::string_view key, std::string_view bytes) {
  out_[std::string(key)] = base::Base64Encode(bytes);
  return *this;
}
Encoder& Encoder::OmitEmptyBytes(std::string_view key, std::string_view bytes) {
  return bytes.empty() ? *this : Bytes(key, bytes);
}
Encoder& Encoder::Raw(std::string_view key, const RawJSON& v) {
  // Empty text is not a JSON value and can't be embedded, so null stands in for it.
  if (v.empty()) return null(key);
  out_[std::string(key)] = rawValue(v.text);
  return *this;
}
Encoder& Encoder::OmitEmptyRaw(std::string_view key, const RawJSON& v) {
  return v.empty() ? *this : Raw(key, v);
}
// No map is written as null and an empty map as {}, so a reader can tell them apart.
Encoder& Encoder::Map(std::string_view key, const std::optional<StringMap>& v) {
  if (!v) return null(key);
  Json& m = objectMember(key);
  for (const auto& [k, val] : *v) m[k] = val;
  return *this;
}
Encoder& Encoder::OmitEmptyMap(std::string_view key, const StringMap& v) {
  if (v.empty()) return *this;
  return Map(key, std::optional<StringMap>(v));
}
Encoder& Encoder::Value(std::string_view key, const Json& v) {
  out_[std::string(key)] = v;
  return *this;
}
// Replaces whatever the key held with a fresh object. The reference points into out_, so fill it
// before adding further members: a Json type that stores members in a vector, as
// nlohmann::ordered_json does, may move them when it grows.
Json& Encoder::objectMember(std::string_view key) {
  Json& m = out_[std::string(key)];
  m = Json::object();
  return m;
}
Json& Encoder::arrayMember(std::string_view key) {
  Json& m = out_[std::string(key)];
  m = Json::array();
  return m;
}
Encoder& Encoder::null(std::string_view key) {
  out_[std::string(key)] = nullptr;
  return *this;
}
void Encoder::append(Json& array, const std::string& v) { array.push_back(v); }
void Encoder::append(Json& array, int64_t v) { array.push_back(v); }
// The returned reference holds only until the next append to the same array, which may reallocate
// its elements.
Json& Encoder::appendObject(Json& array) {
  array.push_back(Json::object());
  return array.back();
}

// ---- Decoder ------------------------------------------------------------------

Decoder::Decoder(const Json& in, std::string path) : in_(in), path_(std::move(path)) {
  // Null is accepted as a record with no members: member() then finds nothing and each target
  // keeps its default. Other non-objects set the error at once, which silences the reads that
  // follow.
  if (!in_.is_object() && !in_.is_null()) {
    typeError(path_.empty() ? std::string("(record)") : path_, "an object", in_);
  }
}

// The gate for the keyed reads. It returns nullptr for a missing key, for a null value and after
// any earlier error, so a caller that gets nullptr can't tell these apart without ok().
const Json* Decoder::member(std::string_view key) const {
  if (!ok() || !in_.is_object()) return nullptr;
  auto it = in_.find(key);
  if (it == in_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Builds the dotted path used in errors: key "seq" under path "events[1]" gives "events[1].seq",
// and under an empty path just "seq".
std::string Decoder::childPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}
std::string Decoder::elementPath(std::string_view key, size_t i) const {
  return fmt::format("{}[{}]", childPath(key), i);
}

// Only the first error is kept, as it is the one nearest the cause. A string where a number
// belongs reads like: member "events[1].seq": want a 64-bit integer, got a string.
void Decoder::typeError(const std::string& path, const char* want, const Json& got) {
  if (error_) return;
  error_ = base::Errorf("runnerproto: member \"{}\": want {}, got {}", path, want, typeName(got));
}

void Decoder::Fail(base::Error err) {
  if (!error_) error_ = std::move(err);
}

// Takes over the error of a decoder used for a nested value, unless this one already has its own.
// The text is copied unchanged, so the inner decoder must have been given its full path.
void Decoder::adopt(const Decoder& inner) {
  if (inner.error_ && !error_) error_ = inner.error_;
}

base::Status Decoder::status() const {
  if (error_) return base::Fail(*error_);
  return base::Ok();
}

Decoder& Decoder::Str(std::string_view key, std::string& out) {
  if (const Json* m = member(key)) {
    if (!m->is_string()) {
      typeError(childPath(key), "a string", *m);
    } else {
      out = m->get<std::string>();
    }
  }
  return *this;
}

Decoder& Decoder::Int(std::string_view key, int64_t& out) {
  if (const Json* m = member(key)) {
    // The library counts unsigned numbers as integers too, so the upper bound needs its own check:
    // 9223372036854775807 is taken and 9223372036854775808 refused instead of wrapping to a
    // negative. A float is refused even when whole, such as 1.0.
    if (m->is_number_integer() &&
        !(m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      out = m->get<int64_t>();
    } else {
      typeError(childPath(key), "a 64-bit integer", *m);
    }
  }
  return *this;
}

Decoder& Decoder::OptInt(std::string_view key, std::optional<int64_t>& out) {
  // Returning here on an earlier error as well means that the ok() below speaks for this key
  // alone. The value goes through a local, so a failed read leaves out as it was.
  if (!member(key)) return *this;
  int64_t v = 0;
  Int(key, v);
  if (ok()) out = v;
  return *this;
}

Decoder& Decoder::OptStr(std::string_view key, std::optional<std::string>& out) {
  if (!member(key)) return *this;
  std::string v;
  Str(key, v);
  if (ok()) out = std::move(v);
  return *this;
}

Decoder& Decoder::Uint(std::string_view key, uint64_t& out) {
  if (const Json* m = member(key)) {
    // The parser stores non-negative numbers as unsigned, but a Json built in code from a signed
    // int holds a signed one; both are taken as long as they aren't negative.
    if (m->is_number_unsigned() || (m->is_number_integer() && m->get<int64_t>() >= 0)) {
      out = m->get<uint64_t>();
    } else {
      typeError(childPath(key), "an unsigned 64-bit integer", *m);
    }
  }
  return *this;
}

Decoder& Decoder::Double(std::string_view key, double& out) {
  if (const Json* m = member(key)) {
    // Integers count as numbers here, so 2 is read as 2.0.
    if (!m->is_number()) {
      typeError(childPath(key), "a number", *m);
    } else {
      out = m->get<double>();
    }
  }
  return *this;
}

Decoder& Decoder::Bool(std::string_view key, bool& out) {
  if (const Json* m = member(key)) {
    if (!m->is_boolean()) {
      typeError(childPath(key), "a boolean", *m);
    } else {
      out = m->get<bool>();
    }
  }
  return *this;
}

Decoder& Decoder::OptBool(std::string_view key, std::optional<bool>& out) {
  if (!member(key)) return *this;
  bool v = false;
  Bool(key, v);
  if (ok()) out = v;
  return *this;
}

Decoder& Decoder::OptTime(std::string_view key, std::optional<WireTime>& out) {
  if (!member(key)) return *this;
  WireTime v;
  Time(key, v);
  if (ok()) out = v;
  return *this;
}

// Null or a missing member leaves out untouched and doesn't clear it, so pass in a disengaged
// optional when null has to read as no value.
Decoder& Decoder::NullableBytes(std::string_view key, std::optional<std::string>& out) {
  if (!member(key)) return *this;
  std::string v;
  Bytes(key, v);
  if (ok()) out = std::move(v);
  return *this;
}

Decoder& Decoder::Time(std::string_view key, WireTime& out) {
  const Json* m = member(key);
  if (!m) return *this;
  if (!m->is_string()) {
    typeError(childPath(key), "a time string", *m);
    return *this;
  }
  const std::string& text = m->get_ref<const std::string&>();
  // The zero instant in any spelling ("0001-01-01T00:00:00Z", with a fraction
  // or an offset) is the unset time.
  if (text.starts_with("0001-01-01T00:00:00") || text.empty()) {
    // An explicit zero time, or an empty string, clears a time that out already held, unlike a
    // null or missing member, which leaves it alone.
    out.time.reset();
    return *this;
  }
  auto t = base::ParseTimeText(text);
  if (!t) {
    // The parser's error knows nothing of the record, so the member's path is added to it.
    Fail(base::Wrap(t.error(), "runnerproto: member \"{}\"", childPath(key)));
    return *this;
  }
  out.time = *t;
  return *this;
}

Decoder& Decoder::Bytes(std::string_view key, std::string& out) {
  const Json* m = member(key);
  if (!m) return *this;
  if (!m->is_string()) {
    typeError(childPath(key), "a base64 string", *m);
    return *this;
  }
  // Decoded into a local first, so text that isn't valid base64 leaves out unchanged.
  auto bytes = base::Base64Decode(m->get_ref<const std::string&>());
  if (!bytes) {
    Fail(base::Wrap(bytes.error(), "runnerproto: member \"{}\"", childPath(key)));
    return *this;
  }
  out = std::move(*bytes);
  return *this;
}

// Takes a value of any shape and writes it out again from the parsed form, so spacing in the
// received text is not preserved.
Decoder& Decoder::Raw(std::string_view key, RawJSON& out) {
  if (const Json* m = member(key)) out.text = base::DumpJSONNoHTMLEscape(*m);
  return *this;
}

Decoder& Decoder::Map(std::string_view key, StringMap& out) {
  const Json* m = objectAt(key);
  if (!m) return *this;
  // A present map replaces the old contents and is not merged into them; a missing or null one
  // never gets this far.
  out.clear();
  for (auto it = m->begin(); it != m->end(); ++it) {
    // Null is refused as an entry's value, although a null member elsewhere reads as absent.
    // Entries copied before the bad one stay in out, so check status() before using it.
    if (!it->is_string()) {
      typeError(childPath(key) + "." + it.key(), "a string", *it);
      return *this;
    }
    out[it.key()] = it->get<std::string>();
  }
  return *this;
}

Decoder& Decoder::Map(std::string_view key, std::optional<StringMap>& out) {
  // A non-object records its type error inside objectAt. An empty object passes and gives an
  // engaged, empty map, which keeps it apart from null.
  if (!objectAt(key)) return *this;
  StringMap m;
  Map(key, m);
  out = std::move(m);
  return *this;
}

Decoder& Decoder::Value(std::string_view key, Json& out) {
  if (const Json* m = member(key)) out = *m;
  return *this;
}

// A nullptr has two meanings: nothing to read, with no error set, or a value of the wrong type,
// with the error recorded. Callers can return on either and leave the difference to status().
const Json* Decoder::objectAt(std::string_view key) {
  const Json* m = member(key);
  if (m && !m->is_object()) {
    typeError(childPath(key), "an object", *m);
    return nullptr;
  }
  return m;
}

const Json* Decoder::arrayAt(std::string_view key) {
  const Json* m = member(key);
  if (m && !m->is_array()) {
    typeError(childPath(key), "an array", *m);
    return nullptr;
  }
  return m;
}

size_t Decoder::size(const Json& array) { return array.size(); }
// The index isn't checked here, so it must be below size().
const Json& Decoder::at(const Json& array, size_t i) { return array[i]; }

// Unlike a member, an element can't be absent, so null is a type error here. The result tells the
// caller whether out was set.
bool Decoder::element(const Json& v, const std::string& path, std::string& out) {
  if (!v.is_string()) {
    typeError(path, "a string", v);
    return false;
  }
  out = v.get<std::string>();
  return true;
}

bool Decoder::element(const Json& v, const std::string& path, int64_t& out) {
  if (!v.is_number_integer()) {
    typeError(path, "a 64-bit integer", v);
    return false;
  }
  out = v.get<int64_t>();
  return true;
}

// Accepts the same two kinds as the Decoder constructor, so a null element can be decoded as a
// record with no members set.
bool Decoder::isObjectOrNull(const Json& v, const std::string& path) {
  if (v.is_object() || v.is_null()) return true;
  typeError(path, "an object", v);
  return false;
}

std::string DumpText(const Json& j) { return base::DumpJSON(j); }

}  // namespace velmora::runnerproto
