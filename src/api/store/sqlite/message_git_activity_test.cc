#include "api/store/sqlite/message_git_activity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;
using storage::ChatGitActivityEntry;

constexpr const char* kRoot = "/work/repo";

ordered_json toolCall(ordered_json call) {
  return ordered_json{{"type", "tool_call"}, {"toolCall", std::move(call)}};
}

ordered_json fileDiff(const char* path, const char* old_text, const char* new_text) {
  return ordered_json{
      {"type", "file_diff"}, {"path", path}, {"oldText", old_text}, {"newText", new_text}};
}

std::string entriesText(const std::vector<ChatGitActivityEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.path + ":" + (e.insertions ? std::to_string(*e.insertions) : "-") + "/" +
           (e.deletions ? std::to_string(*e.deletions) : "-") + " ";
  }
  return out;
}

TEST(MessageGitActivityTest, EditAndWriteToolCalls) {
  ordered_json parts = ordered_json::array({
      // One line replaced in the middle of ten.
      toolCall({{"kind", "edit"},
                {"content",
                 {fileDiff("/work/repo/src/a.cc", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
                           "1\n2\n3\n4\nfive\n6\n7\n8\n9\n10\n")}}}),
      // A second edit of the same file adds its preview figures as given.
      toolCall({{"name", "Edit"},
                {"content",
                 {{{"type", "file_diff_preview"},
                   {"path", "src/a.cc"},
                   {"additions", 5},
                   {"removals", 2}}}}}),
      toolCall({{"name", "write_file"}, {"content", {fileDiff("notes.md", "", "a\nb\nc\n")}}}),
      // The title rule, whatever the kind; no diff: no figures.
      toolCall({{"kind", "read"}, {"title", "Edit docs/x.md"}}),
      // Outside the root: the next candidate, a file URI escaped twice.
      toolCall({{"kind", "edit"},
                {"content", {{{"type", "text"}, {"path", "/etc/passwd"}}}},
                {"locations", {{{"uri", "file:///work/repo/my%2520file.txt"}}}}}),
      toolCall({{"kind", "write"},
                {"content", {{{"type", "text"}, {"path", "../outside.txt"}}}},
                {"title", "write `./a/../b.txt`"}}),
      // Never recorded: the root itself, reads, and tool calls of other parts.
      toolCall({{"kind", "edit"}, {"content", {fileDiff("/work/repo", "", "x\n")}}}),
      toolCall({{"kind", "read"}, {"name", "read"}, {"content", {fileDiff("r.txt", "", "x\n")}}}),
      ordered_json{{"type", "text"}, {"toolCall", {{"kind", "edit"}, {"title", "edit t.txt"}}}},
  });
  auto entries = deriveMessageGitActivityEntries("assistant", base::DumpJSON(parts), kRoot);
  EXPECT_EQ(entriesText(entries),
            "b.txt:-/- docs/x.md:-/- my file.txt:-/- notes.md:3/0 src/a.cc:6/3 ");
}

// The line count runs on every save of a message: a small edit of a large
// file is still counted, two large texts that differ throughout are not.
TEST(MessageGitActivityTest, LargeEditsAreCountedOnlyWhenCheap) {
  auto lines = [](const std::string& prefix, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
  };
  const std::string big = lines("line ", 20000);
  std::string one_changed = big;
  one_changed.replace(one_changed.find("line 10000\n"), 11, "changed\nadded\n");
  const std::string other = lines("other ", 5000), theirs = lines("theirs ", 5000);
  ordered_json parts = ordered_json::array({
      toolCall(
          {{"kind", "edit"}, {"content", {fileDiff("big.txt", big.c_str(), one_changed.c_str())}}}),
      toolCall({{"kind", "edit"},
                {"content", {fileDiff("rewritten.txt", other.c_str(), theirs.c_str())}}}),
      // Another edit of the rewritten file with figures still counts.
      toolCall({{"kind", "edit"},
                {"content",
                 {fileDiff("both.txt", other.c_str(), theirs.c_str()),
                  fileDiff("both.txt", "a\n", "b\n")}}}),
  });
  auto entries = deriveMessageGitActivityEntries("assistant", base::DumpJSON(parts), kRoot);
  EXPECT_EQ(entriesText(entries), "big.txt:2/1 both.txt:1/1 rewritten.txt:-/- ");
}

TEST(MessageGitActivityTest, NothingToRecord) {
  const std::string edit = base::DumpJSON(ordered_json::array(
      {toolCall({{"kind", "edit"}, {"content", {fileDiff("a.txt", "", "x\n")}}})}));
  struct Case {
    const char* name;
    const char* role;
    std::optional<std::string> parts;
  };
  const Case cases[] = {
      {"user", "user", edit},
      {"info", "info", edit},
      {"absent parts", "assistant", std::nullopt},
      {"empty parts", "assistant", ""},
      {"not JSON", "assistant", "[{"},
      {"wrong member type", "assistant",
       R"([{"type":"tool_call","toolCall":{"kind":"edit","title":7}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entriesText(deriveMessageGitActivityEntries(c.role, c.parts, kRoot)), "");
  }
  EXPECT_EQ(entriesText(deriveMessageGitActivityEntries("assistant", edit, kRoot)), "a.txt:1/0 ");
}

}  // namespace
}  // namespace velmora::api
