#include "api/turns/stream_registry.h"

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

TEST(StreamRegistry, CancelAllCancelsEachOnceAndUnregisterDoesNot) {
  StreamRegistry r;
  r.CancelAll();  // empty: nothing happens
  int a = 0, b = 0, c = 0;
  r.Register({.id = "a", .cancel = [&] { ++a; }});
  r.Register({.id = "b", .cancel = [&] { ++b; }});
  r.Register({.id = "c", .cancel = [&] { ++c; }});
  r.Register({.id = "nil"});
  r.Unregister("b");
  // A cancel function that registers a new stream does not deadlock, and the
  // new stream waits for the next CancelAll.
  r.Register({.id = "d", .cancel = [&] { r.Register({.id = "e", .cancel = [&] { ++c; }}); }});
  r.CancelAll();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(r.Size(), 1u);
  r.CancelAll();
  EXPECT_EQ(c, 2);
  EXPECT_EQ(r.Size(), 0u);
}

}  // namespace
}  // namespace velmora::api
