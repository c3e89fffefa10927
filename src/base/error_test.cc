/*
 * Checks that error text and error identity survive wrapping, joining and the propagation macros.
 * Lookup and Caller form a two-layer call chain around one shared sentinel: Lookup wraps it,
 * Caller passes the failure on, and the tests inspect what arrives at the top.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

const Error kErrSentinel = Error::New("not found");

Result<int> Lookup(bool ok) {
  if (!ok) return Fail(Wrap(kErrSentinel, "workspace.GetByID({})", "ws_1"));
  return 7;
}

Status Caller(bool ok) {
  // On failure this line returns from Caller with Lookup's error unchanged, since the macro adds
  // no text of its own.
  VM_ASSIGN_OR_RETURN(int v, Lookup(ok));
  if (v != 7) return Fail(Error::New("bad"));
  return Ok();
}

TEST(ErrorTest, WrapKeepsIdentityAndBuildsText) {
  auto r = Lookup(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "workspace.GetByID(ws_1): not found");
  EXPECT_TRUE(Is(r.error(), kErrSentinel));
  // A look-alike with the same text is a different error.
  EXPECT_FALSE(Is(r.error(), Error::New("not found")));
  // A second layer puts its prefix in front, so the text reads from the outermost step to the
  // innermost.
  Error outer = Wrap(r.error(), "failed to create store");
  EXPECT_EQ(outer.message(), "failed to create store: workspace.GetByID(ws_1): not found");
  EXPECT_TRUE(Is(outer, kErrSentinel));
}

TEST(ErrorTest, WithCauseAndJoin) {
  Error base = Error::New("VELMORA_ENV has an unrecognized value");
  Error e = Error::WithCause(base.message() + ": got \"x\"", base);
  EXPECT_TRUE(Is(e, base));

  Error a = Error::New("a failed");
  Error b = Error::New("b failed");
  Error joined = Error::Join({a, b});
  EXPECT_EQ(joined.message(), "a failed\nb failed");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
  EXPECT_TRUE(Error::Join({a}).SameAs(a));
}

TEST(ErrorTest, MacrosPropagate) {
  EXPECT_TRUE(Caller(true));
  auto s = Caller(false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrSentinel));
  EXPECT_EQ(fmt::format("{}", s.error()), "workspace.GetByID(ws_1): not found");
}

}  // namespace
}  // namespace velmora::base
