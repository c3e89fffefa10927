// The JSON conventions every runner protocol record follows, in one place.
//
// Each record type `T` of the protocol declares two free functions beside it,
// found by argument-dependent lookup:
//
//   void WriteMembers(Encoder& e, const T& v);   // members in the record's order
//   void ReadMembers(Decoder& d, T& v);          // the same members, any order
//
// and `ToJSON(v)` / `FromJSON<T>(json)` turn a whole record into a JSON
// object and back. The encoder writes the conventions of the protocol:
//
//   void WriteMembers(Encoder& e, const CapabilityLease& v) {
//     e.Str("lease_id", v.lease_id)               // always written
//         .List("capabilities", v.capabilities)   // null when absent, [] when empty
//         .OptRecord("scope", v.scope)            // left out when absent
//         .Time("issued_at", v.issued_at)         // unset: "0001-01-01T00:00:00Z"
//         .OmitEmptyStr("reason", v.reason);      // left out when ""
//   }
//
// Nested records held by value (`Record`) are always written, `{}` when all
// their members are left out. `Embed` writes an embedded record's members at
// its position. The decoder ignores unknown keys, leaves missing and null
// members empty, and records the first member of the wrong JSON type as its
// error, naming the member's path ("scope.turn_id", "messages[2].role").
//
// Thread-safety: Encoder and Decoder are used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_text.h"

namespace velmora::runnerproto {

using Json = nlohmann::ordered_json;

// The zero instant of the calendar, written for every unset time.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// A point in time on the wire. Unset is written as the zero instant and the
// zero instant reads back as unset (a system clock cannot hold year 1).
struct WireTime {
  std::optional<base::TimePoint> time;

  WireTime() = default;
  WireTime(base::TimePoint t) : time(t) {}
  bool IsZero() const { return !time.has_value(); }
  bool operator==(const WireTime&) const = default;
};

// A member of any JSON value, kept as JSON text. Written unchanged (the text
// must be valid JSON: it comes from a parse or from our own encoder); read
// back as the compact text of the value. Empty text means absent.
struct RawJSON {
  std::string text;

  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

// Map members keep sorted keys on the wire.
using StringMap = std::map<std::string, std::string>;

class Encoder {
 public:
  // Makes `out` an empty object and writes members into it.
  explicit Encoder(Json& out);

  Encoder& Str(std::string_view key, std::string_view v);
  Encoder& OmitEmptyStr(std::string_view key, std::string_view v);
  // An optional string: left out when absent, written (also "") when present.
  Encoder& OptStr(std::string_view key, const std::optional<std::string>& v);
  Encoder& Int(std::string_view key, int64_t v);
  Encoder& OmitEmptyInt(std::string_view key, int64_t v);
  // An optional integer or boolean: left out when absent, written (also 0 or
  // false) when present.
  Encoder& OptInt(std::string_view key, const std::optional<int64_t>& v);
  Encoder& OptBool(std::string_view key, const std::optional<bool>& v);
  // Unsigned 64-bit integers (memory sizes).
  Encoder& Uint(std::string_view key, uint64_t v);
  Encoder& Double(std::string_view key, double v);
  Encoder& OmitEmptyDouble(std::string_view key, double v);
  Encoder& Bool(std::string_view key, bool v);
  Encoder& OmitEmptyBool(std::string_view key, bool v);
  // Always written, also where the record marks the member omitted when empty.
  Encoder& Time(std::string_view key, const WireTime& v);
  // An optional time: left out when absent, written like Time when present.
  Encoder& OptTime(std::string_view key, const std::optional<WireTime>& v);
  // Bytes as base64 text with padding.
  Encoder& Bytes(std::string_view key, std::string_view bytes);
  Encoder& OmitEmptyBytes(std::string_view key, std::string_view bytes);
  // Bytes always written: null when absent, "" when present and empty.
  Encoder& NullableBytes(std::string_view key, const std::optional<std::string>& bytes);
  // Absent raw JSON is written as null.
  Encoder& Raw(std::string_view key, const RawJSON& v);
  Encoder& OmitEmptyRaw(std::string_view key, const RawJSON& v);
  Encoder& Map(std::string_view key, const std::optional<StringMap>& v);  // null when absent
  Encoder& OmitEmptyMap(std::string_view key, const StringMap& v);
  // Any JSON value the caller built (a nested `params` object, say).
  Encoder& Value(std::string_view key, const Json& v);

  // A nested record held by value: always written.
  template <typename T>
  Encoder& Record(std::string_view key, const T& v) {
    Encoder inner(objectMember(key));
    WriteMembers(inner, v);
    return *this;
  }
  template <typename T>
  Encoder& OptRecord(std::string_view key, const std::optional<T>& v) {
    if (v) Record(key, *v);
    return *this;
  }
  // An embedded record: its members at this position.
  template <typename T>
  Encoder& Embed(const T& v) {
    WriteMembers(*this, v);
    return *this;
  }

  // Lists not marked omitted when empty: null when absent, [] when empty.
  template <typename T>
  Encoder& List(std::string_view key, const std::optional<std::vector<T>>& v) {
    if (!v) return null(key);
    return writeList(key, *v);
  }
  // A list that is never absent: always written, [] when empty.
  template <typename T>
  Encoder& AlwaysList(std::string_view key, const std::vector<T>& v) {
    return writeList(key, v);
  }
  // An optional list: left out when absent, written (also []) when present.
  template <typename T>
  Encoder& OptList(std::string_view key, const std::optional<std::vector<T>>& v) {
    if (!v) return *this;
    return writeList(key, *v);
  }
  template <typename T>
  Encoder& OmitEmptyList(std::string_view key, const std::vector<T>& v) {
    if (v.empty()) return *this;
    return writeList(key, v);
  }
  template <typename T>
  Encoder& OmitEmptyList(std::string_view key, const std::optional<std::vector<T>>& v) {
    if (!v || v->empty()) return *this;
    return writeList(key, *v);
  }

 private:
  Json& objectMember(std::string_view key);
  Json& arrayMember(std::string_view key);
  Encoder& null(std::string_view key);
  static void append(Json& array, const std::string& v);
  static void append(Json& array, int64_t v);
  static Json& appendObject(Json& array);

  template <typename T>
  Encoder& writeList(std::string_view key, const std::vector<T>& v) {
    Json& array = arrayMember(key);
    for (const T& e : v) {
      if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t>) {
        append(array, e);
      } else {
        Encoder inner(appendObject(array));
        WriteMembers(inner, e);
      }
    }
    return *this;
  }

  Json& out_;
};

class Decoder {
 public:
  // Reads the members of `in`, which must be an object or null (null reads
  // as the empty record); `path` names it in errors ("" at the top).
  explicit Decoder(const Json& in, std::string path = "");

  Decoder& Str(std::string_view key, std::string& out);
  Decoder& Int(std::string_view key, int64_t& out);
  Decoder& OptInt(std::string_view key, std::optional<int64_t>& out);
  Decoder& OptStr(std::string_view key, std::optional<std::string>& out);
  Decoder& Uint(std::string_view key, uint64_t& out);
  Decoder& Double(std::string_view key, double& out);
  Decoder& Bool(std::string_view key, bool& out);
  Decoder& OptBool(std::string_view key, std::optional<bool>& out);
  Decoder& Time(std::string_view key, WireTime& out);
  Decoder& OptTime(std::string_view key, std::optional<WireTime>& out);
  Decoder& Bytes(std::string_view key, std::string& out);
  Decoder& NullableBytes(std::string_view key, std::optional<std::string>& out);
  Decoder& Raw(std::string_view key, RawJSON& out);
  Decoder& Map(std::string_view key, std::optional<StringMap>& out);
  Decoder& Map(std::string_view key, StringMap& out);
  Decoder& Value(std::string_view key, Json& out);

  template <typename T>
  Decoder& Record(std::string_view key, T& out) {
    if (const Json* m = objectAt(key)) {
      Decoder inner(*m, childPath(key));
      ReadMembers(inner, out);
      adopt(inner);
    }
    return *this;
  }
  template <typename T>
  Decoder& OptRecord(std::string_view key, std::optional<T>& out) {
    if (const Json* m = objectAt(key)) {
      out.emplace();
      Decoder inner(*m, childPath(key));
      ReadMembers(inner, *out);
      adopt(inner);
    }
    return *this;
  }
  template <typename T>
  Decoder& Embed(T& out) {
    ReadMembers(*this, out);
    return *this;
  }
  template <typename T>
  Decoder& List(std::string_view key, std::optional<std::vector<T>>& out) {
    const Json* array = arrayAt(key);
    if (!array) return *this;
    out.emplace();
    readList(key, *array, *out);
    return *this;
  }
  template <typename T>
  Decoder& List(std::string_view key, std::vector<T>& out) {
    if (const Json* array = arrayAt(key)) readList(key, *array, out);
    return *this;
  }
  // Same as List: the wire form does not tell omitted from written-empty.
  template <typename T>
  Decoder& OmitEmptyList(std::string_view key, std::vector<T>& out) {
    return List(key, out);
  }
  template <typename T>
  Decoder& OmitEmptyList(std::string_view key, std::optional<std::vector<T>>& out) {
    return List(key, out);
  }

  // The first error found, or Ok.
  base::Status status() const;
  bool ok() const { return !error_.has_value(); }
  // Records an error of the caller's own (a value out of its set, say).
  void Fail(base::Error err);

 private:
  const Json* member(std::string_view key) const;
  const Json* objectAt(std::string_view key);  // null when missing or null
  const Json* arrayAt(std::string_view key);
  std::string childPath(std::string_view key) const;
  std::string elementPath(std::string_view key, size_t i) const;
  void typeError(const std::string& path, const char* want, const Json& got);
  void adopt(const Decoder& inner);
  static size_t size(const Json& array);
  static const Json& at(const Json& array, size_t i);
  bool element(const Json& v, const std::string& path, std::string& out);
  bool element(const Json& v, const std::string& path, int64_t& out);
  bool isObjectOrNull(const Json& v, const std::string& path);

  template <typename T>
  void readList(std::string_view key, const Json& array, std::vector<T>& out) {
    out.clear();
    size_t n = size(array);
    out.reserve(n);
    for (size_t i = 0; i < n && ok(); ++i) {
      const Json& v = at(array, i);
      std::string path = elementPath(key, i);
      T item{};
      if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t>) {
        if (!element(v, path, item)) return;
      } else {
        if (!isObjectOrNull(v, path)) return;
        Decoder inner(v, path);
        ReadMembers(inner, item);
        adopt(inner);
      }
      out.push_back(std::move(item));
    }
  }

  const Json& in_;
  std::string path_;
  std::optional<base::Error> error_;
};

// The record as a JSON object (instantiated where the full JSON header is
// included).
template <typename T, typename J = Json>
J ToJSON(const T& v);

// The record read from a JSON object (null reads as the empty record); the
// error names the first member of the wrong type.
template <typename T>
base::Result<T> FromJSON(const Json& j) {
  T v{};
  Decoder d(j);
  if (d.ok()) ReadMembers(d, v);
  if (auto st = d.status(); !st) return base::Fail(st.error());
  return v;
}

// The record as JSON text (base::DumpJSON of ToJSON).
template <typename T>
std::string ToJSONText(const T& v);

// base::DumpJSON of `j`, for the template below.
std::string DumpText(const Json& j);

template <typename T, typename J>
J ToJSON(const T& v) {
  J out;
  Encoder e(out);
  WriteMembers(e, v);
  return out;
}

template <typename T>
std::string ToJSONText(const T& v) {
  return DumpText(ToJSON<T, Json>(v));
}

}  // namespace velmora::runnerproto
