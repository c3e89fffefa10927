/*
 * Walks one Headers object through adding, looking up, replacing and deleting. Each step builds on
 * the fields the one before it left, so the order of the statements matters.
 */
#include "base/http/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(HeadersTest, CaseInsensitiveMultiValuedAndOrdered) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Set("Content-Type", "text/plain");
  h.Add("vary", "Accept");
  EXPECT_EQ(h.Get("VARY"), "Origin");
  EXPECT_THAT(h.Values("Vary"), ElementsAre("Origin", "Accept"));
  EXPECT_TRUE(h.Has("content-type"));
  // Content is only a prefix of a stored name, which shows that whole names are compared.
  EXPECT_FALSE(h.Has("Content"));
  EXPECT_EQ(h.Get("Missing"), "");

  // Set replaces every value in place of the first one.
  h.Set("VARY", "Cookie");
  EXPECT_THAT(h, ElementsAre(Pair("Vary", "Cookie"), Pair("Content-Type", "text/plain")));

  h.Del("content-TYPE");
  EXPECT_THAT(h, ElementsAre(Pair("Vary", "Cookie")));
  h.Set("X-New", "1");
  EXPECT_THAT(h, ElementsAre(Pair("Vary", "Cookie"), Pair("X-New", "1")));
}

}  // namespace
}  // namespace velmora::http
