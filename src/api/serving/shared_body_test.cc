/*
 * Checks how concurrent and repeated requests for one key share made values, using a make whose
 * end the test controls. A make can be held open while more requests arrive, and the user count
 * tells when they are all inside Get. Counting makes and comparing pointers then shows what was
 * shared.
 */
#include "api/serving/shared_body.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace velmora::api {
namespace {

// A make that reads the stored version when it begins, then waits until the
// test lets it end.
struct Source {
  std::atomic<int> version{0};
  std::atomic<int> makes{0};
  std::atomic<bool> fail_next{false};
  std::promise<void> release;
  // A shared future, because several makes may wait on the one release; once it is set, later
  // makes pass straight through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{true};

  base::Result<std::string> Make() {
    makes.fetch_add(1);
    // Read before the wait, so a held make returns the version from its beginning even if the
    // version changes meanwhile.
    const std::string read = "v" + std::to_string(version.load());
    // The exchange clears the flag, so one setting fails one make.
    const bool fail = fail_next.exchange(false);
    if (hold.load()) released.wait();
    if (fail) return base::Fail(base::Error::New("store unavailable"));
    return read;
  }
};

TEST(SharedMadeTest, RequestsArrivingDuringAMakeShareTheNextOneAndSeeWhatCameBeforeThem) {
  SharedMade<std::string> made;
  Source src;
  auto get = [&] { return made.Get("chat_1", [&] { return src.Make(); }); };
  auto first = std::async(std::launch::async, get);
  ASSERT_TRUE(base::testing::Eventually([&] { return src.makes.load() == 1; }));
  src.version = 1;  // stored after the first read began
  std::vector<std::future<base::Result<SharedMade<std::string>::Shared>>> later;
  for (int i = 0; i < 6; ++i) later.push_back(std::async(std::launch::async, get));
  // Seven is the first request, still making, plus the six waiting. Releasing earlier could let a
  // late request miss the shared make and cause a third.
  ASSERT_TRUE(base::testing::Eventually([&] { return made.Users("chat_1") == 7; }));
  src.release.set_value();
  auto a = first.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(**a, "v0");
  SharedMade<std::string>::Shared shared;
  for (auto& f : later) {
    auto b = f.get();
    ASSERT_TRUE(b);
    EXPECT_EQ(**b, "v1");  // never the text read before they came
    if (!shared) shared = *b;
    EXPECT_EQ(b->get(), shared.get());  // one copy between them
  }
  // Make 1 served the first request; the six waiters each had make 2 as their target and shared
  // it.
  EXPECT_EQ(src.makes.load(), 2);
}

TEST(SharedMadeTest, AnUnchangedValueIsHeldOnceAndAChangedOneIsNew) {
  SharedMade<std::string> made;
  Source src;
  src.hold = false;
  auto get = [&] { return made.Get("file", [&] { return src.Make(); }); };
  auto one = get();
  auto two = get();  // made again, found equal to the one still held
  ASSERT_TRUE(one && two);
  // Compares addresses, not text: the second "v0" was dropped in favour of the copy that one still
  // holds.
  EXPECT_EQ(one->get(), two->get());
  EXPECT_EQ(src.makes.load(), 2);
  src.version = 2;
  auto three = get();
  ASSERT_TRUE(three);
  EXPECT_EQ(**three, "v2");
  EXPECT_EQ(**one, "v0");
  // These results are the last owners of the values, so after the resets the weak reference in the
  // entry has expired and Keys sweeps it away.
  one->reset();
  two->reset();
  three->reset();
  EXPECT_EQ(made.Keys(), 0u);  // nothing kept once no request holds it
}

TEST(SharedMadeTest, AWaiterOfAFailedMakeMakesItsOwn) {
  SharedMade<std::string> made;
  Source src;
  src.fail_next = true;
  auto get = [&] { return made.Get("chat_1", [&] { return src.Make(); }); };
  auto first = std::async(std::launch::async, get);
  ASSERT_TRUE(base::testing::Eventually([&] { return src.makes.load() == 1; }));
  auto second = std::async(std::launch::async, get);
  ASSERT_TRUE(base::testing::Eventually([&] { return made.Users("chat_1") == 2; }));
  src.release.set_value();
  auto a = first.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "store unavailable");
  // The second request arrived during make 1, so its target is make 2. It runs that itself, and
  // the failure flag is already used up.
  auto b = second.get();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(**b, "v0");
  EXPECT_EQ(src.makes.load(), 2);
}

}  // namespace
}  // namespace velmora::api
