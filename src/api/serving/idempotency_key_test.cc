#include "api/serving/idempotency_key.h"

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

TEST(IdempotencyKey, BodyWinsOverHeaderAndBlanksFallBack) {
  struct Case {
    const char* body;
    const char* header;  // nullptr: no header line
    const char* want;
  };
  const Case cases[] = {
      {"k-body", "k-header", "k-body"},
      {"  k-body \t", "k-header", "k-body"},
      {"", "k-header", "k-header"},
      {" \t ", "  k-header  ", "k-header"},
      {"", nullptr, ""},
      {"", "   ", ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.header) r.headers.Set("Idempotency-Key", c.header);
    EXPECT_EQ(runtimeCommandIdempotencyKey(r, c.body), c.want) << c.body << "|" << c.header;
    EXPECT_EQ(resolveIdempotencyKey(c.body, c.header ? c.header : ""), c.want);
  }
}

}  // namespace
}  // namespace velmora::api
