// Golden-JSON rows for the record tests: each row builds a record from its
// members and checks its exact wire bytes and its parse back, or parses wire
// text (unknown keys, other spellings) into an expected record, or checks that
// a wire text is refused with an error that names the member.
//
//   const GoldenRow rows[] = {
//       Golden("empty", FSListRequest{}, R"({"scope":{},"project":{}})"),
//       Parses("unknown keys", R"({"scope":{},"x":1})", FSListRequest{}),
//       Refuses<FSListRequest>("scope type", R"({"scope":[]})", R"(member "scope")"),
//   };
//   RunGoldenRows(rows);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

struct GoldenRow {
  std::string name;
  std::function<void(const std::string& name)> check;
};

inline Json ParseWire(std::string_view text) {
  auto parsed = base::ParseOrderedJSON(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// The record writes exactly `json` and reads back equal.
template <typename T>
GoldenRow Golden(std::string name, T record, std::string json) {
  return {std::move(name),
          [record = std::move(record), json = std::move(json)](const std::string& n) {
            EXPECT_EQ(ToJSONText(record), json) << n;
            auto back = FromJSON<T>(ParseWire(json));
            ASSERT_TRUE(back) << n << ": " << back.error().message();
            EXPECT_TRUE(*back == record) << n << ": parse back differs";
          }};
}

// The wire text reads as `record`.
template <typename T>
GoldenRow Parses(std::string name, std::string json, T record) {
  return {std::move(name),
          [record = std::move(record), json = std::move(json)](const std::string& n) {
            auto back = FromJSON<T>(ParseWire(json));
            ASSERT_TRUE(back) << n << ": " << back.error().message();
            EXPECT_TRUE(*back == record) << n << ": parsed record differs";
          }};
}

// The wire text is refused with an error that contains `error`.
template <typename T>
GoldenRow Refuses(std::string name, std::string json, std::string error) {
  return {std::move(name),
          [json = std::move(json), error = std::move(error)](const std::string& n) {
            auto back = FromJSON<T>(ParseWire(json));
            ASSERT_FALSE(back) << n << ": decoded";
            EXPECT_NE(back.error().message().find(error), std::string::npos)
                << n << ": " << back.error().message();
          }};
}

template <size_t N>
void RunGoldenRows(const GoldenRow (&rows)[N]) {
  for (const GoldenRow& row : rows) {
    SCOPED_TRACE(row.name);
    row.check(row.name);
  }
}

}  // namespace velmora::runnerproto
