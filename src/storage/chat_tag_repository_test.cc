/*
 * Tests the label rule and colours on their own, then the repository against a test database:
 * adding with its limit and rollback, removal by label and by id, vocabulary paging and search,
 * and listings for many chats. The repository tests share a fixture whose id counter and settable
 * clock make ids and times predictable. One last test uses the production factory instead and
 * checks the form of real ids and times.
 */
#include "storage/chat_tag_repository.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/chat_test_fixture.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

TEST(ChatTagLabelTest, LabelRule) {
  const std::string multi48 = [] {
    std::string s;
    // 48 characters but 96 bytes: accepting this string while refusing it with one more "e" shows
    // that the length limit counts characters, not bytes.
    for (int i = 0; i < 48; ++i) s += "é";  // 2 bytes each
    return s;
  }();
  // An empty `display` can stand for "invalid" because an empty label is itself refused, as the
  // "#" and blank cases show.
  struct Case {
    std::string in;
    std::string display;  // "" means invalid
    std::string normalized;
  } cases[] = {
      {"  #Bug   Fix  ", "Bug Fix", "bug fix"},
      {"##x", "#x", "#x"},
      {"# Spaced", "Spaced", "spaced"},
      {"\u00a0ÄÖÜ\u3000Straße ", "ÄÖÜ Straße", "äöü straße"},
      {multi48, multi48, multi48},
      {multi48 + "e", "", ""},
      {std::string(49, 'a'), "", ""},
      {"#", "", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"bug\tfix", "", ""},
      {"bug\nfix", "", ""},
      {"bug\u0085", "", ""},  // C1 control
      {"bad\xff", "", ""},    // malformed UTF-8
  };
  for (const Case& c : cases) {
    auto got = NormalizeChatTagLabel(c.in);
    if (c.display.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(base::Is(got.error(), ErrChatTagLabelInvalid));
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->display, c.display);
    EXPECT_EQ(got->normalized, c.normalized);
  }
  // Fixed expectations for the hash and the order of the colour list: these labels select
  // positions 1, 5 and 3. As colours are stored with tags, a change that breaks these lines would
  // colour new tags differently from old ones.
  EXPECT_EQ(colorKeyForChatTag("bug"), "blue");
  EXPECT_EQ(colorKeyForChatTag("abc"), "violet");
  EXPECT_EQ(colorKeyForChatTag("frontend"), "amber");
}

// Sets all three options in one call; a limit of 0 asks for the default page size.
ListWorkspaceTagsOptions Opts(std::string query, int limit, std::string cursor) {
  ListWorkspaceTagsOptions o;
  o.query = std::move(query);
  o.limit = limit;
  o.cursor = std::move(cursor);
  return o;
}

// Besides the basic chats, which the tests use as c1 and c2 of "ws", there is a second workspace
// whose chat "other" serves to show that tags and chats do not cross workspaces.
class ChatTagRepositoryTest : public testing::ChatFixture {
 protected:
  void SetUp() override {
    AddBasicChats();
    AddWorkspace("ws2");
    AddSession("s2", "ws2");
    AddChat("other", "s2");
    // Ids run tag_1, tag_2 and so on, and a number is used up even when the addition is later
    // rolled back. clock_ is read at each call, so a test moves time on by assigning to it.
    repo_ = std::make_unique<ChatTagRepository>(
        tdb_.db(), tdb_.rdb(), [this] { return "tag_" + std::to_string(++next_id_); },
        [this] { return clock_; });
  }
  // The Step inside the expectation is needed, not just checked: it moves to the row that Int64
  // then reads.
  int64_t count(const std::string& table) {
    auto st = tdb_.rdb()->Query(ctx_, "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st && *st->Step());
    return st->Int64(0);
  }
  // Keeps the order of the tags, so comparing the result also checks the sorting.
  static std::vector<std::string> labels(const std::vector<ChatTagSummary>& tags) {
    std::vector<std::string> out;
    for (const auto& t : tags) out.push_back(t.label);
    return out;
  }
  std::unique_ptr<ChatTagRepository> repo_;
  int next_id_ = 0;
  std::string clock_ = "2025-01-01T00:00:00Z";
};

TEST_F(ChatTagRepositoryTest, AddKeepsFirstLabelAndEnforcesTheLimitAtomically) {
  // The spaces around the workspace and chat ids check that both are trimmed; thread_id below
  // comes back as plain "c1".
  auto first = repo_->AddChatTag(ctx_, " ws ", " c1 ", "  #bug ", "user");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->thread_id, "c1");
  EXPECT_FALSE(first->already_present);
  EXPECT_EQ(first->tag.label, "bug");
  EXPECT_EQ(first->tag.color_key, "blue");
  EXPECT_EQ(first->tag.source, "user");

  // Same tag on another chat of the workspace keeps the first display label.
  auto second = repo_->AddChatTag(ctx_, "ws", "c2", "BUG", "agent");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tag.id, first->tag.id);
  EXPECT_EQ(second->tag.label, "bug");

  // Moves time on by nine seconds, so that a repeat which wrongly renewed the assignment would
  // show in applied_at.
  clock_ = "2025-01-01T00:00:09Z";
  auto again = repo_->AddChatTag(ctx_, "ws", "c1", "Bug", "system");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_present);
  EXPECT_EQ(again->tag.source, "user");
  EXPECT_EQ(again->tag.applied_at, "2025-01-01T00:00:00Z");

  // Differs from a valid source only in its capital letter.
  auto bad_source = repo_->AddChatTag(ctx_, "ws", "c1", "x", "User");
  ASSERT_FALSE(bad_source);
  EXPECT_TRUE(base::Is(bad_source.error(), ErrChatTagSourceInvalid));
  // A chat of another workspace is not found.
  EXPECT_TRUE(testing::IsNotFound(repo_->AddChatTag(ctx_, "ws", "other", "x", "user")));

  // c1 already carries "bug", so these eleven additions bring it to exactly 12.
  for (int i = 2; i <= 12; ++i) {
    ASSERT_TRUE(repo_->AddChatTag(ctx_, "ws", "c1", "t" + std::to_string(i), "user"));
  }
  // Taken once the chat is full, so the refused addition alone could change it. That addition
  // inserts its workspace tag before the limit is tested, which is why the rollback matters.
  const int64_t tags_before = count("workspace_tags");
  auto over = repo_->AddChatTag(ctx_, "ws", "c1", "thirteen", "user");
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrChatTagLimitExceeded));
  // The workspace tag made for the refused addition was rolled back.
  EXPECT_EQ(count("workspace_tags"), tags_before);
  // A full chat still accepts a tag it already carries, because the repeat is noticed before the
  // limit is tested.
  auto present = repo_->AddChatTag(ctx_, "ws", "c1", "t5", "user");
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->already_present);
  EXPECT_EQ(present->tags.size(), 12u);

  // Archived chats can neither gain nor lose tags.
  Exec("UPDATE chats SET archived_at = '2025-02-01T00:00:00Z' WHERE id = 'c2'");
  EXPECT_TRUE(testing::IsNotFound(repo_->AddChatTag(ctx_, "ws", "c2", "new", "user")));
  // "bug" is a tag c2 really carries, and an unknown label would succeed, so the error can only
  // come from the chat being archived.
  EXPECT_TRUE(testing::IsNotFound(repo_->RemoveChatTag(ctx_, "ws", "c2", "bug")));
}

TEST_F(ChatTagRepositoryTest, RemoveByLabelAndByID) {
  auto added = repo_->AddChatTag(ctx_, "ws", "c1", "bug", "user");
  ASSERT_TRUE(added);
  // Puts "idle" into the vocabulary without c1 carrying it, which the not_carried case below
  // needs.
  ASSERT_TRUE(repo_->AddChatTag(ctx_, "ws", "c2", "idle", "user"));

  auto unknown = repo_->RemoveChatTag(ctx_, "ws", "c1", "nothing");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->removed);
  EXPECT_FALSE(unknown->tag);
  EXPECT_EQ(labels(unknown->tags), (std::vector<std::string>{"bug"}));

  // Unlike the unknown label above, this one names an existing tag, so `tag` is filled in although
  // nothing was removed.
  auto not_carried = repo_->RemoveChatTag(ctx_, "ws", "c1", "idle");
  ASSERT_TRUE(not_carried);
  EXPECT_FALSE(not_carried->removed);
  ASSERT_TRUE(not_carried->tag);
  EXPECT_EQ(not_carried->tag->label, "idle");

  auto removed = repo_->RemoveChatTag(ctx_, "ws", "c1", "#BUG");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->removed);
  EXPECT_TRUE(removed->tags.empty());
  // The summary of a removed tag describes the vocabulary entry alone, so it has no time of
  // application.
  EXPECT_EQ(removed->tag->applied_at, "");

  EXPECT_TRUE(testing::IsNotFound(repo_->RemoveChatTagByID(ctx_, "ws", "c1", "tag_999")));
  EXPECT_TRUE(testing::IsNotFound(repo_->RemoveChatTagByID(ctx_, "ws", "c1", "  ")));
  // A tag of another workspace is unknown here.
  ASSERT_TRUE(repo_->AddChatTag(ctx_, "ws2", "other", "foreign", "user"));
  auto foreign_id = repo_->ListWorkspaceTags(ctx_, "ws2", {})->tags.at(0).id;
  EXPECT_TRUE(testing::IsNotFound(repo_->RemoveChatTagByID(ctx_, "ws", "c1", foreign_id)));

  // Applying the label again reuses the vocabulary row that outlived the removal, so added->tag.id
  // still names the right tag.
  ASSERT_TRUE(repo_->AddChatTag(ctx_, "ws", "c1", "bug", "user"));
  auto by_id = repo_->RemoveChatTagByID(ctx_, "ws", "c1", " " + added->tag.id + " ");
  ASSERT_TRUE(by_id);
  EXPECT_TRUE(by_id->removed);
  // The workspace tag stays in the vocabulary, unused.
  auto page = repo_->ListWorkspaceTags(ctx_, "ws", {});
  ASSERT_TRUE(page);
  // "bug" and "idle"; "foreign" belongs to ws2 and is not counted.
  EXPECT_EQ(page->total_tags, 2);
}

TEST_F(ChatTagRepositoryTest, VocabularyPagesAndTagsOfManyChats) {
  // Sets up three degrees of use: "beta" on two chats, "alpha" on one and five seconds later,
  // "gamma_1" applied and then removed, so on none.
  ASSERT_TRUE(repo_->AddChatTag(ctx_, "ws", "c1", "beta", "user"));
  ASSERT_TRUE(repo_->AddChatTag(ctx_, "ws", "c2", "beta", "user"));
  clock_ = "2025-01-01T00:00:05Z";
  ASSERT_TRUE(repo_->AddChatTag(ctx_, "ws", "c1", "alpha", "user"));
  ASSERT_TRUE(repo_->AddChatTag(ctx_, "ws", "c1", "gamma_1", "user"));
  ASSERT_TRUE(repo_->RemoveChatTag(ctx_, "ws", "c1", "gamma_1"));

  auto all = repo_->ListWorkspaceTags(ctx_, "ws", Opts("", 0, ""));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->tags.size(), 3u);
  EXPECT_EQ(all->tags[0].normalized_label, "beta");
  EXPECT_EQ(all->tags[0].usage_count, 2);
  EXPECT_EQ(all->tags[1].normalized_label, "alpha");
  EXPECT_EQ(all->tags[1].last_applied_at, "2025-01-01T00:00:05Z");
  EXPECT_EQ(all->tags[2].usage_count, 0);  // unused tags come last
  EXPECT_EQ(all->tags[2].last_applied_at, "");

  auto p1 = repo_->ListWorkspaceTags(ctx_, "ws", Opts("", 2, ""));
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->total_tags, 3);
  EXPECT_TRUE(p1->has_more);
  EXPECT_EQ(p1->next_cursor, all->tags[1].id);
  // The cursor is the second tag's id, so this page starts at the third and is the last one.
  auto p2 = repo_->ListWorkspaceTags(ctx_, "ws", Opts("", 2, p1->next_cursor));
  ASSERT_EQ(p2->tags.size(), 1u);
  EXPECT_FALSE(p2->has_more);
  EXPECT_EQ(p2->next_cursor, "");
  // Using the last tag as the cursor is valid and gives an empty page, while the unknown cursor
  // below starts again from the first tag.
  auto past_end = repo_->ListWorkspaceTags(ctx_, "ws", Opts("", 0, all->tags[2].id));
  EXPECT_TRUE(past_end->tags.empty());
  EXPECT_FALSE(past_end->has_more);
  EXPECT_EQ(repo_->ListWorkspaceTags(ctx_, "ws", Opts("", 0, "nope"))->tags.size(), 3u);

  EXPECT_EQ(repo_->ListWorkspaceTags(ctx_, "ws", Opts(" ALP ", 0, ""))->total_tags, 1);
  EXPECT_EQ(repo_->ListWorkspaceTags(ctx_, "ws", Opts("_", 0, ""))->total_tags, 1);  // gamma_1
  EXPECT_EQ(repo_->ListWorkspaceTags(ctx_, "unknown", {})->total_tags, 0);

  // " c1" and "c1" become one entry and the blank id is dropped, leaving three. "ghost" is no chat
  // at all, yet it gets an empty list, since ids are not checked for existence.
  auto many = repo_->ListTagsForChats(ctx_, {" c1", "c1", "", "c2", "ghost"});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 3u);
  // "alpha" was applied later than "beta", so it comes first; by name alone the order would be the
  // same, so the times do not stand out here.
  EXPECT_EQ(labels(many->at("c1")), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(labels(many->at("c2")), (std::vector<std::string>{"beta"}));
  EXPECT_TRUE(many->at("ghost").empty());
  EXPECT_TRUE(repo_->ListTagsForChats(ctx_, {})->empty());
}

// The search text is matched as it is written: "%", "_" and the like are
// ordinary characters, never patterns.
TEST_F(ChatTagRepositoryTest, SearchMatchesWildcardCharactersLiterally) {
  // Chosen in pairs: as a LIKE pattern "a_b" would match "axb" too, and "50%" would match "500
  // errors".
  for (const char* label : {"50% done", "500 errors", "a_b", "axb", "back\\slash", "[x]"}) {
    ASSERT_TRUE(repo_->AddChatTag(ctx_, "ws", "c1", label, "user")) << label;
  }
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"50%", {"50% done"}},
      {"%", {"50% done"}},
      {"_", {"a_b"}},
      {"a_b", {"a_b"}},
      {"\\", {"back\\slash"}},
      {"[", {"[x]"}},
      {"50", {"50% done", "500 errors"}},
      {"%%", {}},
  };
  for (const auto& c : cases) {
    auto page = repo_->ListWorkspaceTags(ctx_, "ws", Opts(c.query, 0, ""));
    ASSERT_TRUE(page) << c.query;
    std::vector<std::string> got;
    for (const auto& t : page->tags) got.push_back(t.normalized_label);
    // Sorted so that the comparison concerns only which tags were found, not the order of the
    // listing. The expected lists are written in this byte order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.query;
    EXPECT_EQ(page->total_tags, static_cast<int64_t>(c.want.size())) << c.query;
  }
}

TEST_F(ChatTagRepositoryTest, ProductionConstructorMakesTagIDsAndWholeSecondTimes) {
  auto repo = NewChatTagRepository(tdb_.db(), tdb_.rdb());
  auto added = repo->AddChatTag(ctx_, "ws", "c1", "x", "user");
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->tag.id.starts_with("tag_"));
  // Four characters for the prefix and 36 for the usual text form of a UUID, hyphens included.
  EXPECT_EQ(added->tag.id.size(), 4u + 36u);
  // Fractions of a second would make the text longer. A fixed width is also what lets the listings
  // sort times as plain text.
  EXPECT_EQ(added->tag.applied_at.size(), 20u);  // "2025-01-01T00:00:00Z"
}

}  // namespace
}  // namespace velmora::storage
