/*
 * Tests the status reply that must stay within a given room, judging it by the JSON text actually
 * written rather than by the sizes the conversion adds up. One test pins the exact text and value
 * count of a reply that fits. The other cuts long lists and checks that the result fits, keeps the
 * totals, and could not have held one entry more per cut list.
 */
#include "resources/workspacegit/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"

namespace velmora::workspacegit {
namespace {

namespace rp = runnerproto;

// A status whose lists hold `staged`, `unstaged` and `untracked` entries,
// each with a path of its own length and some counts, and its totals.
WorkingTreeStatus Status(size_t staged, size_t unstaged, size_t untracked) {
  WorkingTreeStatus st{.is_repo = true, .branch = "main"};
  auto fill = [](std::vector<StatusEntry>& list, size_t n, const std::string& status) {
    for (size_t i = 0; i < n; ++i) {
      list.push_back({.path = std::string(i % 7 + 1, 'p') + "<" + std::to_string(i),
                      .status = status,
                      .insertions = static_cast<int64_t>(i % 3),
                      .deletions = static_cast<int64_t>(i % 5 == 0 ? 4 : 0)});
    }
  };
  fill(st.staged, staged, "M");
  fill(st.unstaged, unstaged, "D");
  fill(st.untracked, untracked, "?");
  FillStatusTotals(st);
  return st;
}

// Counts values with the limit check on the finished text, independent of the counting inside the
// conversion.
bool Fits(const std::string& text, const ReplyRoom& room) {
  return text.size() <= room.bytes &&
         base::BrokenJSONLimit(text, {.max_values = room.values}) == base::JSONLimit::kNone;
}

TEST(StatusReplyRoom, AStatusThatFitsIsTheWholeStatusUnchanged) {
  WorkingTreeStatus st = Status(1, 1, 1);
  const std::string text = rp::ToJSONText(StatusResponseFrom(st, {.values = 1000, .bytes = 4096}));
  // The reply as it has always been written: no member added.
  EXPECT_EQ(text, R"({"ok":true,"is_repo":true,"branch":"main","files_changed":3,)"
                  R"("unique_files_changed":1,"insertions":0,"deletions":12,)"
                  R"("staged":[{"path":"p\u003c0","status":"M","deletions":4}],)"
                  R"("unstaged":[{"path":"p\u003c0","status":"D","deletions":4}],)"
                  R"("untracked":[{"path":"p\u003c0","status":"?","deletions":4}]})");
  EXPECT_EQ(text, rp::ToJSONText(StatusResponseFrom(st)));
  // Exactly the room it takes is enough.
  const size_t values = 42;
  ASSERT_EQ(base::BrokenJSONLimit(text, {.max_values = values}), base::JSONLimit::kNone);
  ASSERT_EQ(base::BrokenJSONLimit(text, {.max_values = values - 1}), base::JSONLimit::kValues);
  EXPECT_FALSE(StatusResponseFrom(st, {.values = values, .bytes = text.size()}).truncated);
}

TEST(StatusReplyRoom, ALargerStatusKeepsTheLeadingEntriesOfEachListAndTheWholeCounts) {
  struct Case {
    std::string name;
    size_t staged, unstaged, untracked;
    ReplyRoom room;
    bool fits = true;
  };
  // Each case leaves the other bound at 1 << 20, so only one of them decides the cut. In the last
  // case the seven scalar members alone cost 14 values against a room of 10, so the reply cannot
  // fit and its lists must come back empty.
  for (const Case& c : std::vector<Case>{
           {"values bound, one long list", 2, 5, 4000, {.values = 4000, .bytes = 1 << 20}},
           {"bytes bound, one long list", 2, 5, 4000, {.values = 1 << 20, .bytes = 20000}},
           {"two long lists share the room", 3, 3000, 3000, {.values = 9000, .bytes = 1 << 20}},
           {"the head alone does not fit", 2, 2, 2, {.values = 10, .bytes = 1 << 20}, false},
       }) {
    SCOPED_TRACE(c.name);
    const WorkingTreeStatus whole = Status(c.staged, c.unstaged, c.untracked);
    const rp::GitStatusResponse cut = StatusResponseFrom(whole, c.room);
    const std::string text = rp::ToJSONText(cut);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(Fits(text, c.room), c.fits) << text.size() << " bytes";
    // The totals must describe the whole status, not the entries that are left.
    EXPECT_EQ(cut.files_changed, static_cast<int64_t>(c.staged + c.unstaged + c.untracked));
    EXPECT_EQ(cut.files_changed, whole.files_changed);
    EXPECT_EQ(cut.unique_files_changed, whole.unique_files_changed);
    EXPECT_EQ(cut.insertions, whole.insertions);
    EXPECT_EQ(cut.deletions, whole.deletions);

    // The same number k of leading entries in every list that has k.
    const rp::GitStatusResponse full = StatusResponseFrom(whole);
    const std::vector<const std::vector<rp::GitFileEntry>*> got = {&*cut.staged, &*cut.unstaged,
                                                                   &*cut.untracked};
    const std::vector<const std::vector<rp::GitFileEntry>*> all = {&*full.staged, &*full.unstaged,
                                                                   &*full.untracked};
    // Every case cuts its longest list, so the longest list left shows the common length k;
    // shorter lists must be complete.
    size_t k = 0;
    for (const auto* list : got) k = std::max(k, list->size());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i]->size(), std::min(k, all[i]->size())) << "list " << i;
      EXPECT_TRUE(std::equal(got[i]->begin(), got[i]->end(), all[i]->begin())) << "list " << i;
    }
    // One entry more in each list that was cut breaks the room.
    rp::GitStatusResponse more = full;
    // The flag has to be set here as well, or the comparison reply would lack a member that the
    // cut one carries.
    more.truncated = true;
    for (auto* list : {&*more.staged, &*more.unstaged, &*more.untracked}) {
      // Lists with at most k + 1 entries stay whole. If this reply still fitted, k would not have
      // been the largest possible length.
      if (list->size() > k + 1) list->resize(k + 1);
    }
    EXPECT_FALSE(Fits(rp::ToJSONText(more), c.room));
  }
}

}  // namespace
}  // namespace velmora::workspacegit
