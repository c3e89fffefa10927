/*
 * Tables of raw bodies and query strings are run through the real decoders, with no server
 * involved. Accepted values are compared exactly, and refused limits and offsets also by message.
 */
#include "api/workflows/workflow_body.h"

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

// Only the body is set, as the body decoder is handed nothing else of the request.
http::Request withBody(std::string body) {
  http::Request r;
  r.body = std::move(body);
  return r;
}

// The query stays in its encoded form, so the tests also cover the request's own decoding of
// "%20", "%2B" and "+".
http::Request withQuery(std::string query) {
  http::Request r;
  r.raw_query = std::move(query);
  return r;
}

TEST(WorkflowBodyTest, StrictReaderRefusesAllButOneKnownObject) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"workflow_id":"a","name":"N"})", true},
      {R"({"workflow_id":"a"}   )", true},
      {R"({"workflow_id":null})", true},
      {"null", true},
      {"", false},
      {"   ", false},
      {R"({"workflow_id":"a","extra":1})", false},
      {R"({"workflow_id":"a"}{"workflow_id":"b"})", false},
      {R"({"workflow_id":"a"} x)", false},
      {R"({"workflow_id":7})", false},
      {R"({"flag":"yes"})", false},
      {R"(["workflow_id"])", false},
      {R"("text")", false},
      {R"({"workflow_id":"a")", false},
      {std::string(20000, '[') + std::string(20000, ']'), false},
  };
  // One field list serves each case, so the accepted bodies also show that a listed field may be
  // missing. The last case nests 20000 arrays, and must come back as an error like any other bad
  // body.
  for (const Case& c : cases) {
    auto got = DecodeWorkflowBody(withBody(c.body), {{"workflow_id", BodyKind::kString},
                                                     {"name", BodyKind::kString},
                                                     {"flag", BodyKind::kBoolean}});
    // The body is cut to 60 characters because the nested case would print 40000.
    EXPECT_EQ(got.has_value(), c.ok) << c.body.substr(0, 60);
  }
  auto body =
      DecodeWorkflowBody(withBody(R"({"workflow_id":"my-flow","flag":true})"),
                         {{"workflow_id", BodyKind::kString}, {"flag", BodyKind::kBoolean}});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(BodyString(*body, "workflow_id"), "my-flow");
  EXPECT_EQ(BodyString(*body, "name"), "");
  EXPECT_TRUE(BodyBool(*body, "flag"));
  // An absent name reads as "" through BodyString, so BodyHas is what tells absent from empty.
  EXPECT_FALSE(BodyHas(*body, "name"));
}

TEST(WorkflowBodyTest, LimitAndOffsetValues) {
  struct Case {
    std::string query;
    std::optional<int64_t> limit;   // nullopt: the limit error
    std::optional<int64_t> offset;  // nullopt: the offset error
  } cases[] = {
      {"", 50, 0},
      {"limit=&offset=", 50, 0},
      {"limit=%207%20&offset=+3+", 7, 3},
      {"limit=+5", 5, 0},
      {"limit=0&offset=0", std::nullopt, 0},
      {"limit=-1&offset=-1", std::nullopt, std::nullopt},
      {"limit=abc&offset=abc", std::nullopt, std::nullopt},
      {"limit=1.5&offset=1.5", std::nullopt, std::nullopt},
      {"limit=--1", std::nullopt, 0},
      {"limit=%2B%2B1", std::nullopt, 0},
      {"limit=99999999999999999999", std::nullopt, 0},
      {"limit=3&limit=abc", 3, 0},
  };
  // A plus in a query stands for a space: "offset=+3+" is trimmed to "3", and "limit=+5" to "5". A
  // literal plus has to be sent as "%2B". Zero separates the two readers, being refused as a limit
  // but accepted as an offset. With "limit=3&limit=abc" the first value is used, so the bad second
  // one causes no error.
  for (const Case& c : cases) {
    http::Request r = withQuery(c.query);
    auto limit = ParseLimitParam(r, 50);
    auto offset = ParseOffsetParam(r);
    if (c.limit) {
      // No case expects -99, so an unexpected error shows up as a mismatch instead of a read of an
      // empty result.
      EXPECT_EQ(limit.value_or(-99), *c.limit) << c.query;
    } else {
      ASSERT_FALSE(limit.has_value()) << c.query;
      EXPECT_EQ(limit.error().message(), "limit must be a positive integer");
    }
    if (c.offset) {
      EXPECT_EQ(offset.value_or(-99), *c.offset) << c.query;
    } else {
      ASSERT_FALSE(offset.has_value()) << c.query;
      EXPECT_EQ(offset.error().message(), "offset must be a non-negative integer");
    }
  }
}

TEST(WorkflowBodyTest, OptionalQueryValueKeepsPresentEmpty) {
  // Three forms of presence are covered: a key with an empty value, a key with an encoded value,
  // and a bare key without "=", which counts as present and empty.
  http::Request r = withQuery("parent_id=&status=%20open%20&flag");
  EXPECT_EQ(OptionalQueryValue(r, "parent_id"), std::optional<std::string>(""));
  EXPECT_EQ(OptionalQueryValue(r, "status"), std::optional<std::string>("open"));
  EXPECT_EQ(OptionalQueryValue(r, "flag"), std::optional<std::string>(""));
  EXPECT_EQ(OptionalQueryValue(r, "phase"), std::nullopt);
}

}  // namespace
}  // namespace velmora::api
