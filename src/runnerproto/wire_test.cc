/*
 * Checks the wire conventions from both sides with three small records made for the purpose. Each
 * record declares its own pair of free functions, which the templates find by argument-dependent
 * lookup, so the tests take the same path as a real record. The first test turns records into
 * exact text, parses that text and compares the result with the record it started from. The second
 * feeds hand-written JSON to the decoder and compares the start of the error.
 */
#include "runnerproto/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::runnerproto {
namespace {

// Its one member is left out when empty, so a default Inner is written as {}. That makes it the
// probe for nested records that must appear even with nothing in them.
struct Inner {
  std::string name;
  bool operator==(const Inner&) const = default;
};
void WriteMembers(Encoder& e, const Inner& v) { e.OmitEmptyStr("name", v.name); }
void ReadMembers(Decoder& d, Inner& v) { d.Str("name", v.name); }

// Embedded in Sample, so "ok" and "error" appear among the outer keys, right after "id", and not
// under a key of their own.
struct Head {
  bool ok = false;
  std::string error;
  bool operator==(const Head&) const = default;
};
void WriteMembers(Encoder& e, const Head& v) { e.Bool("ok", v.ok).OmitEmptyStr("error", v.error); }
void ReadMembers(Decoder& d, Head& v) { d.Bool("ok", v.ok).Str("error", v.error); }

struct Sample {
  std::string id;
  Head head;
  Inner scope;
  std::optional<Inner> extra;
  std::optional<std::vector<Inner>> items;
  std::vector<std::string> tags;
  WireTime at;
  std::string data;
  RawJSON input;
  int64_t count = 0;
  std::optional<StringMap> env;
  bool operator==(const Sample&) const = default;
};
// The order of these calls is the key order of the expected texts, because Json is an ordered
// object. Moving a call changes the output.
void WriteMembers(Encoder& e, const Sample& v) {
  e.Str("id", v.id)
      .Embed(v.head)
      .Record("scope", v.scope)
      .OptRecord("extra", v.extra)
      .List("items", v.items)
      .OmitEmptyList("tags", v.tags)
      .Time("at", v.at)
      .OmitEmptyBytes("data", v.data)
      .OmitEmptyRaw("input", v.input)
      .Int("count", v.count)
      .Map("env", v.env);
}
// "tags" is read with plain List although it is written with OmitEmptyList: a missing key just
// leaves the vector empty.
void ReadMembers(Decoder& d, Sample& v) {
  d.Str("id", v.id)
      .Embed(v.head)
      .Record("scope", v.scope)
      .OptRecord("extra", v.extra)
      .List("items", v.items)
      .List("tags", v.tags)
      .Time("at", v.at)
      .Bytes("data", v.data)
      .Raw("input", v.input)
      .Int("count", v.count)
      .Map("env", v.env);
}

// The last case picks values that are easy to lose: two raw bytes, 00 and FF, given with an
// explicit length because of the NUL (base64 "AP8="), the largest int64, and map keys Z and A that
// come out sorted as A, Z.
TEST(RunnerProtoWireTest, ConventionsBothWays) {
  struct Case {
    const char* name;
    Sample record;
    const char* json;
  } cases[] = {
      {"empty record",
       {},
       R"({"id":"","ok":false,"scope":{},"items":null,"at":"0001-01-01T00:00:00Z","count":0,)"
       R"("env":null})"},
      {"present and empty lists",
       {.id = "x", .items = std::vector<Inner>{}, .env = StringMap{}},
       R"({"id":"x","ok":false,"scope":{},"items":[],"at":"0001-01-01T00:00:00Z","count":0,)"
       R"("env":{}})"},
      {"every member",
       {.id = "t",
        .head = {.ok = true, .error = "e"},
        .scope = {.name = "s"},
        .extra = Inner{},
        .items = std::vector<Inner>{{.name = "a"}, {}},
        .tags = {"b", "a"},
        .at = WireTime(base::FromUnixMilli(1766000000123)),
        .data = std::string("\x00\xff", 2),
        .input = {R"({"k":[1,2.5,"<"]})"},
        .count = INT64_MAX,
        .env = StringMap{{"Z", "1"}, {"A", "2"}}},
       R"({"id":"t","ok":true,"error":"e","scope":{"name":"s"},"extra":{},)"
       R"("items":[{"name":"a"},{}],"tags":["b","a"],"at":"2025-12-17T19:33:20.123Z",)"
       R"("data":"AP8=","input":{"k":[1,2.5,"<"]},"count":9223372036854775807,)"
       R"("env":{"A":"2","Z":"1"}})"},
  };
  for (const auto& tc : cases) {
    // Compared as text, so key order and spacing count too.
    EXPECT_EQ(ToJSONText(tc.record), tc.json) << tc.name;
    auto parsed = base::ParseOrderedJSON(tc.json);
    ASSERT_TRUE(parsed) << tc.name;
    auto back = FromJSON<Sample>(*parsed);
    ASSERT_TRUE(back) << tc.name << ": " << back.error().message();
    EXPECT_EQ(*back, tc.record) << tc.name;
  }
}

// 18446744073709551615 is a whole number too large for int64, hence "got an integer", while 1.5 is
// "a number". An error at the top has no path and is named "(record)".
TEST(RunnerProtoWireTest, DecodingIgnoresUnknownKeysAndNamesWrongTypes) {
  struct Case {
    const char* json;
    const char* error;  // "" = decodes
  } cases[] = {
      {R"({"id":"a","surprise":{"deep":[1]},"items":null,"scope":null})", ""},
      {R"(null)", ""},
      {R"({"id":5})", R"(runnerproto: member "id": want a string, got an integer)"},
      {R"({"scope":{"name":true}})",
       R"(runnerproto: member "scope.name": want a string, got a boolean)"},
      {R"({"items":[{"name":"a"},{"name":[]}]})",
       R"(runnerproto: member "items[1].name": want a string, got an array)"},
      {R"({"items":{}})", R"(runnerproto: member "items": want an array, got an object)"},
      {R"({"count":1.5})", R"(runnerproto: member "count": want a 64-bit integer, got a number)"},
      {R"({"count":18446744073709551615})",
       R"(runnerproto: member "count": want a 64-bit integer, got an integer)"},
      {R"({"data":"not base64!"})", "runnerproto: member \"data\""},
      {R"({"at":"yesterday"})", "runnerproto: member \"at\""},
      {R"([1])", R"x(runnerproto: member "(record)": want an object, got an array)x"},
  };
  for (const auto& tc : cases) {
    auto parsed = base::ParseOrderedJSON(tc.json);
    ASSERT_TRUE(parsed) << tc.json;
    auto got = FromJSON<Sample>(*parsed);
    // Compares the characters; == on two const char pointers would compare addresses.
    if (std::string_view(tc.error).empty()) {
      EXPECT_TRUE(got) << tc.json << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << tc.json;
      // Only the start is compared, so the base64 and time cases need not fix the rest of their
      // message.
      EXPECT_TRUE(got.error().message().starts_with(tc.error))
          << tc.json << ": " << got.error().message();
    }
  }
}

}  // namespace
}  // namespace velmora::runnerproto
