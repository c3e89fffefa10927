/*
 * Runs the workflow designer from its input rules up to the whole service. The two normalisers are
 * tested as plain functions first. The parameterised tests then take one service through creating,
 * forking, saving, reading and listing drafts, once over the in-memory store and once over SQLite,
 * and expect the same answers from both. Refusals are checked twice, by error category and by
 * text, and are followed by a look at what is stored, so that a refused call is also shown to
 * leave nothing behind. The last test writes rows straight into the database to reach states that
 * the service's own calls refuse to create.
 */
#include "workflows/workflow_designer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "workflows/file_tree.h"
#include "workflows/store_testing.h"

namespace velmora::workflows {
namespace {

// Builds the long paths below, for example Repeat("a/", 63) + "f.md" for exactly 64 segments. A
// count of zero gives an empty string.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WorkflowDesignerRules, IDsAndPaths) {
  const std::string kChars =
      "workflow designer: invalid input: workflow_id must contain only lowercase letters, "
      "numbers, hyphens, and underscores";
  const std::string kLength =
      "workflow designer: invalid input: workflow_id must be at most 128 characters";
  // The id is trimmed before it is judged: "  my-flow_2 " passes as "my-flow_2", while " \t"
  // becomes empty and is reported as missing. A hyphen is refused only at the front, so "rf-"
  // stands.
  struct IDCase {
    std::string in, want;  // want: the id, or the error text
    bool ok;
  } ids[] = {
      {"  my-flow_2 ", "my-flow_2", true},
      {"", "workflow designer: invalid input: workflow_id is required", false},
      {" \t", "workflow designer: invalid input: workflow_id is required", false},
      {"My-flow", kChars, false},
      {"my flow", kChars, false},
      {"my.flow", kChars, false},
      {"a/b", kChars, false},
      {"-rf", "workflow designer: invalid input: workflow_id must not start with a hyphen", false},
      {"rf-", "rf-", true},
      {"caf\xc3\xa9", kChars, false},
      {std::string(128, '7'), std::string(128, '7'), true},
      {std::string(129, '7'), kLength, false},
      {std::string(50000, '1'), kLength, false},
      {" " + std::string(900 * 1024, 'a') + " ", kLength, false},
  };
  for (const IDCase& c : ids) {
    auto got = normalizeWorkflowDesignerWorkflowID(c.in);
    // This has to stop the test on a mismatch, because the next line reads either the value or the
    // error, and only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.in;
    // The text alone does not prove the category. Callers tell errors apart with base::Is, so the
    // sentinel is checked as well.
    if (!c.ok) {
      EXPECT_TRUE(base::Is(got.error(), ErrWorkflowDesignerInvalidInput));
    }
  }
  const std::string kSegments = "path must have at most 64 segments of at most 255 bytes each";
  // No success flag is needed here. An unexpected success compares a path with a reason, an
  // unexpected failure compares a prefixed message with a path, and both differ.
  struct PathCase {
    std::string in, want;
  } paths[] = {
      {"agents\\a.saf", "agents/a.saf"},
      {"./agents//a.saf", "agents/a.saf"},
      {"a/../b", "b"},
      {" prompts/x.md ", "prompts/x.md"},
      {"", "path is required"},
      {"  ", "path is required"},
      {"/x", "path must be relative"},
      {"\\etc\\passwd", "path must be relative"},
      {"..", "invalid path"},
      {"a/../..", "invalid path"},
      {"../x", "invalid path"},
      {".", "invalid path"},
      {"a/..", "invalid path"},
      // What a file system bears: 4096 bytes, 64 segments of 255 bytes.
      {Repeat("a/", 20000) + "f.md", "path must be at most 4096 bytes"},
      {std::string(4097, 'a'), "path must be at most 4096 bytes"},
      {Repeat("a/", 63) + "f.md", Repeat("a/", 63) + "f.md"},
      {Repeat("a/", 64) + "f.md", kSegments},
      {"d/" + std::string(255, 's'), "d/" + std::string(255, 's')},
      {"d/" + std::string(256, 's'), kSegments},
      // Counted after cleaning: what is stored is what was checked.
      {Repeat("./", 100) + "x" + Repeat("//", 100) + "y", "x/y"},
  };
  // Dots are resolved before the result is judged: "a/../b" becomes "b", but "a/.." leaves nothing
  // to name and "a/../.." climbs out of the root, so both are invalid. Backslashes count as
  // separators, which makes "\\etc\\passwd" an absolute path.
  for (const PathCase& c : paths) {
    auto got = normalizeWorkflowDesignerFilePath(c.in);
    if (got) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_EQ(got.error().message(), "workflow designer: invalid input: " + c.want) << c.in;
    }
  }
}

// The designer over each draft store.
class WorkflowDesignerService : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the store: true for SQLite through the fixture, false for the in-memory
  // one. The SQLite store gets both workspaces registered first; the in-memory one is used without
  // that step, and fixture_ stays null there.
  void SetUp() override {
    if (GetParam()) {
      fixture_ = std::make_unique<testing::StoreFixture>();
      fixture_->AddWorkspace("ws1");
      fixture_->AddWorkspace("ws2");
      // This shared_ptr has an empty owner and merely points at the store, so releasing it deletes
      // nothing. The fixture keeps ownership and has to outlive the designer.
      designer_ = NewWorkflowDesignerService(
          std::shared_ptr<WorkflowDesignerStore>(std::shared_ptr<void>(), fixture_->store.get()));
    } else {
      designer_ = NewWorkflowDesignerService();
    }
  }
  // Flattens the listing into short strings such as "draft:team-flow", with a trailing "!" when
  // the workflow has a parse error. One vector comparison then covers source, id, order and
  // health. A failed call is recorded and yields an empty list.
  std::vector<std::string> ids(const std::string& ws) {
    auto list = designer_->ListWorkflows(ctx_, ws);
    EXPECT_TRUE(list.has_value()) << list.error().message();
    std::vector<std::string> out;
    for (const auto& s : list.value_or(std::vector<WorkflowDesignerWorkflowSummary>{})) {
      out.push_back(s.source_type + ":" + s.workflow_id + (s.parse_error.empty() ? "" : "!"));
    }
    return out;
  }
  const WorkflowDesignerWorkflowSummary summary(const std::string& ws, const std::string& id) {
    // Held here: the loop would otherwise walk a temporary that is gone.
    auto list = designer_->ListWorkflows(ctx_, ws);
    // ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence the recorded failure and an empty summary.
    if (!list) {
      ADD_FAILURE() << list.error().message();
      return {};
    }
    for (const auto& s : *list) {
      if (s.workflow_id == id) return s;
    }
    ADD_FAILURE() << "no " << id;
    return {};
  }

  base::Context ctx_;
  std::unique_ptr<testing::StoreFixture> fixture_;
  // The leading :: is needed because this test class has the same name as the service and hides it
  // here. Declared after fixture_, the designer is destroyed first, while the store it points to
  // still exists.
  std::shared_ptr<::velmora::workflows::WorkflowDesignerService> designer_;
};

TEST_P(WorkflowDesignerService, ForkCopiesEveryFileAndRewritesIdentity) {
  EXPECT_EQ(ids("ws1"), (std::vector<std::string>{"builtin:ai-dlc", "builtin:spec-driven-dev"}));
  // The arguments after the context are workspace, id, name and fork source. The id is padded to
  // show that it is stored trimmed, and the empty name makes the fork keep the built-in's name.
  auto s = designer_->CreateDraft(ctx_, "ws1", " my-flow ", "", "spec-driven-dev");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto builtin = designer_->GetWorkflowDetail(ctx_, "ws1", "builtin", "spec-driven-dev");
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(s->workflow_id, "my-flow");
  EXPECT_EQ(s->source_type, "draft");
  EXPECT_TRUE(s->editable);
  EXPECT_EQ(s->root_path, "drafts/my-flow");
  EXPECT_EQ(s->name, builtin->workflow.name);
  EXPECT_EQ(s->version, builtin->workflow.version);
  EXPECT_EQ(s->icon, builtin->workflow.icon);
  EXPECT_TRUE(s->parse_error.empty()) << s->parse_error;

  auto draft = designer_->GetWorkflowDetail(ctx_, "ws1", "draft", "my-flow");
  ASSERT_TRUE(draft.has_value());
  // Comparing the serialised trees checks names, nesting and order of the files in one step. It
  // does not compare file contents; the README is read separately for that.
  EXPECT_EQ(nlohmann::ordered_json(draft->files).dump(),
            nlohmann::ordered_json(builtin->files).dump());
  ASSERT_TRUE(draft->definition.has_value());
  // The connector's output directory is rewritten along with the id, so the fork writes under its
  // own draft directory.
  EXPECT_EQ(draft->definition->connectors.at("file").path, "drafts/my-flow/artifacts/");
  auto readme = designer_->GetFileContent(ctx_, "ws1", "draft", "my-flow", "README.md");
  ASSERT_TRUE(readme.has_value());
  EXPECT_EQ(
      readme->content,
      designer_->GetFileContent(ctx_, "ws1", "builtin", "spec-driven-dev", "README.md")->content);

  // An independent reader sees the rewritten file's keys in field order.
  auto yaml = designer_->GetFileContent(ctx_, "ws1", "draft", "my-flow", "workflow.yaml");
  ASSERT_TRUE(yaml.has_value());
  // The process id and the letter for the store keep the two variants, or two test runs at once,
  // from overwriting each other's file.
  auto file = std::filesystem::temp_directory_path() /
              ("designer-" + std::to_string(::getpid()) + (GetParam() ? "s" : "m") + ".yaml");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(file) << yaml->content;
  // Needs python3 with the yaml module on the machine. Python dictionaries keep insertion order,
  // so list(d) gives the top-level keys as they stand in the file.
  std::string cmd =
      "python3 -c 'import sys, yaml, json; d = yaml.safe_load(open(sys.argv[1])); "
      "print(json.dumps([list(d), d[\"workflow\"][\"id\"], d[\"workflow\"][\"name\"]]))' " +
      file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end before this call, which waits for the child. A non-zero status
  // means that the script failed, for instance because the YAML did not parse.
  EXPECT_EQ(::pclose(p), 0);
  std::filesystem::remove(file);
  auto got = base::ParseJSON(out);
  ASSERT_TRUE(got.has_value()) << out;
  EXPECT_EQ((*got)[0], nlohmann::json({"workflow", "phases", "relations", "agents", "artifacts",
                                       "connectors", "ui"}));
  EXPECT_EQ((*got)[1], "my-flow");
  EXPECT_EQ((*got)[2], builtin->workflow.name);

  // Only built-ins fork.
  auto from_draft = designer_->CreateDraft(ctx_, "ws1", "second", "", "my-flow");
  // "my-flow" exists as a draft in this very workspace and is still reported as not found, because
  // the fork source is looked up among the built-ins.
  ASSERT_FALSE(from_draft.has_value());
  EXPECT_TRUE(base::Is(from_draft.error(), ErrWorkflowDesignerNotFound));
  // Only the empty string means "no fork". A fork source of spaces counts as given and is refused
  // as invalid input instead of producing a fresh scaffold.
  auto blank_from = designer_->CreateDraft(ctx_, "ws1", "second", "", "  ");
  ASSERT_FALSE(blank_from.has_value());
  EXPECT_TRUE(base::Is(blank_from.error(), ErrWorkflowDesignerInvalidInput));
}

// Ids are unique across workspaces and built-ins: ws2 cannot take "team-flow" although that draft
// belongs to ws1 and does not show in ws2's list. Forking a built-in onto its own id is refused in
// the same way.
TEST_P(WorkflowDesignerService, IdsTakenByBuiltinsOrOtherDraftsAreRefused) {
  auto first = designer_->CreateDraft(ctx_, "ws1", "team-flow", "Team Flow", "");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->name, "Team Flow");
  struct Case {
    std::string ws, id, fork;
  } cases[] = {
      {"ws1", "team-flow", ""},
      {"ws2", "team-flow", ""},
      {"ws1", "spec-driven-dev", ""},
      {"ws1", "spec-driven-dev", "spec-driven-dev"},
      {"ws2", "ai-dlc", "spec-driven-dev"},
  };
  // Taken before the refused calls and compared with a second reading afterwards, to show that
  // trying to create a draft under a built-in's id does not change the built-in.
  auto before = designer_->GetWorkflowDetail(ctx_, "ws2", "builtin", "spec-driven-dev");
  ASSERT_TRUE(before.has_value());
  for (const Case& c : cases) {
    auto got = designer_->CreateDraft(ctx_, c.ws, c.id, "Named", c.fork);
    ASSERT_FALSE(got.has_value()) << c.ws << " " << c.id;
    EXPECT_TRUE(base::Is(got.error(), ErrWorkflowDesignerExists)) << got.error().message();
    EXPECT_EQ(got.error().message(), "workflow designer: workflow already exists");
  }
  EXPECT_EQ(ids("ws2"), (std::vector<std::string>{"builtin:ai-dlc", "builtin:spec-driven-dev"}));
  auto after = designer_->GetWorkflowDetail(ctx_, "ws2", "builtin", "spec-driven-dev");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(nlohmann::ordered_json(*after).dump(), nlohmann::ordered_json(*before).dump());
  // A refused creation must not leave a draft hidden behind the built-in of the same id.
  EXPECT_FALSE(designer_->GetWorkflowDetail(ctx_, "ws1", "draft", "spec-driven-dev").has_value());
  // A blank name reaches the loader, whose refusal is the caller's to mend.
  auto unnamed = designer_->CreateDraft(ctx_, "ws1", "unnamed", "   ", "");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_TRUE(base::Is(unnamed.error(), ErrWorkflowDesignerInvalidInput));
  // The loader's reason has to reach the caller, so the text must mention the field to mend.
  EXPECT_NE(unnamed.error().message().find("name"), std::string::npos) << unnamed.error().message();
}

// Texts as long as a request carries are refused before anything is
// written or emitted (a long digit string once overflowed the YAML writer's
// stack), and nothing of them is stored.
TEST_P(WorkflowDesignerService, OversizedIdsNamesAndPathsAreRefused) {
  // The path cases below add files to this draft, so it has to exist, or they would fail for a
  // missing workflow instead of for their path.
  ASSERT_TRUE(designer_->CreateDraft(ctx_, "ws1", "team-flow", "Team Flow", ""));
  const std::string kInvalid = "workflow designer: invalid input: ";
  // A case with an empty path tries to create a draft from id, title and fork. One with a path set
  // adds a file to the draft named by id and ignores title and fork.
  struct Case {
    const char* name;
    std::string id, title, fork, path;  // path set: a file added to team-flow
    std::string want;                   // the reason
  } cases[] = {
      {"50,000-digit id", std::string(50000, '1'), "N", "", "",
       "workflow_id must be at most 128 characters"},
      {"200,000-character name", "long-name", std::string(200000, 'n'), "", "",
       "name must be at most 200 characters"},
      {"201-character name", "long-name", std::string(201, 'n'), "", "",
       "name must be at most 200 characters"},
      {"200,000-digit name", "digit-name", std::string(200000, '9'), "", "",
       "name must be at most 200 characters"},
      {"60,000-digit fork id", "forked", "", std::string(60000, '6'), "",
       "workflow_id must be at most 128 characters"},
      {"id led by a hyphen", "-rf", "N", "", "", "workflow_id must not start with a hyphen"},
      {"20,000-segment path", "team-flow", "", "", Repeat("a/", 20000) + "f.md",
       "path must be at most 4096 bytes"},
      {"65-segment path", "team-flow", "", "", Repeat("a/", 64) + "f.md",
       "path must have at most 64 segments of at most 255 bytes each"},
      {"256-byte segment", "team-flow", "", "", std::string(256, 's') + ".md",
       "path must have at most 64 segments of at most 255 bytes each"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a placeholder, so that a call which wrongly succeeds fails the comparison below
    // and prints "<accepted>" under the case's name.
    base::Error err = base::Error::New("<accepted>");
    if (c.path.empty()) {
      if (auto r = designer_->CreateDraft(ctx_, "ws1", c.id, c.title, c.fork); !r) err = r.error();
    } else if (auto r = designer_->CreateDraftFile(ctx_, "ws1", c.id, c.path, "x"); !r) {
      err = r.error();
    }
    EXPECT_EQ(err.message(), kInvalid + c.want);
    EXPECT_TRUE(base::Is(err, ErrWorkflowDesignerInvalidInput));
  }
  // None of the refused ids may show up here, which proves that the checks run before anything is
  // stored.
  EXPECT_EQ(ids("ws1"), (std::vector<std::string>{"builtin:ai-dlc", "builtin:spec-driven-dev",
                                                  "draft:team-flow"}));
  // Right at the limits everything is taken: 200 two-byte characters, a
  // 128-character id, a 64-segment path.
  std::string accents;
  // Each accented letter takes two bytes, so the name is 400 bytes long and passes only because
  // the limit counts characters.
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  auto named = designer_->CreateDraft(ctx_, "ws1", std::string(128, 'z'), accents, "");
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(named->name, accents);
  auto deep = designer_->CreateDraftFile(ctx_, "ws1", "team-flow", Repeat("a/", 63) + "f.md", "x");
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  auto detail = designer_->GetWorkflowDetail(ctx_, "ws1", "draft", "team-flow");
  ASSERT_TRUE(detail.has_value());
  // "a" sorts before "agents", so the first entry is the top of the deep path. Each of its
  // directories has a single child; starting at depth 1, 63 steps down reach the file at depth 64.
  const WorkflowDesignerFileEntry* at = &detail->files.front();
  int depth = 1;
  while (!at->children.empty()) at = &at->children.front(), ++depth;
  EXPECT_EQ(depth, 64);
  EXPECT_EQ(at->path, Repeat("a/", 63) + "f.md");
}

TEST_P(WorkflowDesignerService, SavesResynchroniseAndAMismatchedIdListsWithItsError) {
  ASSERT_TRUE(designer_->CreateDraft(ctx_, "ws1", "team-flow", "Team Flow", "").has_value());
  auto yaml = designer_->GetFileContent(ctx_, "ws1", "draft", "team-flow", "workflow.yaml");
  ASSERT_TRUE(yaml.has_value());
  std::string renamed = yaml->content;
  // 9 is the length of "Team Flow". If the text were absent, find would return npos and replace
  // would throw, so the edit cannot be skipped silently.
  renamed.replace(renamed.find("Team Flow"), 9, "Renamed");
  auto saved = designer_->SaveDraftFile(ctx_, "ws1", "team-flow", "workflow.yaml", renamed);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // The listing shows the new name without any further call, so saving workflow.yaml also updates
  // the summary data kept for the draft.
  EXPECT_EQ(summary("ws1", "team-flow").name, "Renamed");
  auto def = designer_->LoadWorkflowDefinition(ctx_, "ws1", "draft", "team-flow");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->name, "Renamed");

  std::string other = renamed;
  // 13 is the length of "id: team-flow". The file stays valid YAML, but its id no longer matches
  // the draft it is stored under.
  other.replace(other.find("id: team-flow"), 13, "id: other-id");
  // The save itself succeeds: a draft may be stored in a state that does not load, so that work in
  // progress is not lost. The problem is reported when the draft is listed or opened.
  ASSERT_TRUE(designer_->SaveDraftFile(ctx_, "ws1", "team-flow", "workflow.yaml", other));
  auto listed = summary("ws1", "team-flow");
  EXPECT_NE(listed.parse_error.find("other-id"), std::string::npos) << listed.parse_error;
  EXPECT_EQ(listed.name, "Renamed");  // the last state that loaded
  // The two readers differ on a broken draft. Loading the definition fails outright, while the
  // detail call below still answers, with no definition and the error text, so the files stay
  // reachable for a repair.
  EXPECT_FALSE(designer_->LoadWorkflowDefinition(ctx_, "ws1", "draft", "team-flow").has_value());
  auto detail = designer_->GetWorkflowDetail(ctx_, "ws1", "draft", "team-flow");
  ASSERT_TRUE(detail.has_value());
  EXPECT_FALSE(detail->definition.has_value());
  EXPECT_FALSE(detail->workflow.parse_error.empty());
  // Only the SQLite variant has a store to ask directly. Its row must keep the last good name too,
  // which shows that the listing did not merely cover for a stale or emptied one.
  if (fixture_) {
    auto stored = fixture_->store->GetWorkflowDraft(ctx_, "ws1", "team-flow");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->name, "Renamed");
  }
}

TEST_P(WorkflowDesignerService, FilesAddedSavedAndRefused) {
  ASSERT_TRUE(designer_->CreateDraft(ctx_, "ws1", "team-flow", "Team Flow", "").has_value());
  // Two things at once: the backslash is turned into a slash before storing, and empty content
  // asks for the path's default text. The default begins with "# Reviewer" and a blank line, 12
  // bytes in all.
  auto prompt = designer_->CreateDraftFile(ctx_, "ws1", "team-flow", "prompts\\reviewer.md", "");
  ASSERT_TRUE(prompt.has_value()) << prompt.error().message();
  EXPECT_EQ(prompt->path, "prompts/reviewer.md");
  EXPECT_EQ(prompt->content.substr(0, 12), "# Reviewer\n\n");
  EXPECT_EQ(prompt->size, static_cast<int64_t>(prompt->content.size()));
  // There is no default for this path, so the file is created empty and not refused. Later cases
  // rely on it being there and being empty.
  auto notes = designer_->CreateDraftFile(ctx_, "ws1", "team-flow", "notes.txt", "");
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->content, "");

  // The binary check looks at the beginning of a file only. Both texts have 8,100 bytes; a NUL at
  // index 7999 makes the file binary, one at index 8001 goes unnoticed.
  std::string near(8100, 'a');
  near[7999] = '\0';
  std::string far(8100, 'a');
  far[8001] = '\0';
  // Stored, but its read-back is refused like every read of it.
  auto near_created = designer_->CreateDraftFile(ctx_, "ws1", "team-flow", "near.bin", near);
  ASSERT_FALSE(near_created.has_value());
  EXPECT_TRUE(base::Is(near_created.error(), ErrWorkflowDesignerInvalidInput));
  ASSERT_TRUE(designer_->CreateDraftFile(ctx_, "ws1", "team-flow", "far.bin", far));
  auto near_read = designer_->GetFileContent(ctx_, "ws1", "draft", "team-flow", "near.bin");
  ASSERT_FALSE(near_read.has_value());
  EXPECT_EQ(near_read.error().message(), "workflow designer: invalid input: near.bin is binary");
  auto far_read = designer_->GetFileContent(ctx_, "ws1", "draft", "team-flow", "far.bin");
  ASSERT_TRUE(far_read.has_value());
  EXPECT_EQ(far_read->size, 8100);

  // The paths with a NUL are built with an explicit length, because a plain literal would end at
  // the NUL. "notes.txt" followed by a NUL would then be the existing file, and the read would
  // succeed. Creating "prompts" collides with a directory that exists only through the files in
  // it.
  struct Case {
    std::string op, path, content;
    const base::Error* want;
    std::string message = "";  // checked when given
  } cases[] = {
      {"create", "notes.txt", "x", &ErrWorkflowDesignerExists},
      {"create", "prompts", "x", &ErrWorkflowDesignerExists},
      {"create", "../escape.md", "x", &ErrWorkflowDesignerInvalidInput},
      {"create", "big.md", std::string(kWorkflowDesignerMaxFileBytes + 1, 'x'),
       &ErrWorkflowDesignerInvalidInput},
      {"create", std::string("a\0b.md", 6), "x", &ErrWorkflowDesignerInvalidInput,
       "workflow designer: invalid input: path must not contain NUL characters"},
      {"save", std::string("notes.txt\0.md", 13), "x", &ErrWorkflowDesignerInvalidInput,
       "workflow designer: invalid input: path must not contain NUL characters"},
      // A file the found draft lacks is named, not the workflow.
      {"save", "missing.md", "x", &ErrWorkflowDesignerNotFound,
       "workflow designer: file not found: \"missing.md\""},
      {"save", "notes.txt", std::string(kWorkflowDesignerMaxFileBytes + 1, 'x'),
       &ErrWorkflowDesignerInvalidInput},
      {"read", "prompts", "", &ErrWorkflowDesignerInvalidInput},
      {"read", "nope.md", "", &ErrWorkflowDesignerNotFound,
       "workflow designer: file not found: \"nope.md\""},
      {"read", std::string("notes.txt\0", 10), "", &ErrWorkflowDesignerInvalidInput},
      {"read", "", "", &ErrWorkflowDesignerInvalidInput},
  };
  for (const Case& c : cases) {
    // A default status means success. Each branch stores an error only when its call fails, so a
    // call that is wrongly accepted is caught by the assertion after the chain.
    base::Status st;
    if (c.op == "create") {
      if (auto r = designer_->CreateDraftFile(ctx_, "ws1", "team-flow", c.path, c.content); !r) {
        st = base::Fail(r.error());
      }
    } else if (c.op == "save") {
      if (auto r = designer_->SaveDraftFile(ctx_, "ws1", "team-flow", c.path, c.content); !r) {
        st = base::Fail(r.error());
      }
    } else if (auto r = designer_->GetFileContent(ctx_, "ws1", "draft", "team-flow", c.path); !r) {
      st = base::Fail(r.error());
    }
    ASSERT_FALSE(st.has_value()) << c.op << " " << c.path;
    // The table holds pointers to the shared error sentinels, and base::Is matches against those,
    // whatever text was added to the error.
    EXPECT_TRUE(base::Is(st.error(), *c.want))
        << c.op << " " << c.path << ": " << st.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
  // The refused big file left nothing behind; the saved one kept its content.
  EXPECT_FALSE(designer_->GetFileContent(ctx_, "ws1", "draft", "team-flow", "big.md"));
  EXPECT_EQ(designer_->GetFileContent(ctx_, "ws1", "draft", "team-flow", "notes.txt")->content, "");
  // Files of a draft are the draft's workspace's only.
  auto foreign = designer_->SaveDraftFile(ctx_, "ws2", "team-flow", "notes.txt", "x");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(base::Is(foreign.error(), ErrWorkflowDesignerNotFound));
  EXPECT_EQ(foreign.error().message(), "workflow designer: workflow not found");
  // Source types are matched exactly, including case, and an unknown one is invalid input, not a
  // missing workflow.
  auto capital = designer_->GetWorkflowDetail(ctx_, "ws1", "Builtin", "ai-dlc");
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(capital.error().message(),
            "workflow designer: invalid input: unknown source_type \"Builtin\"");
}

// Rows written before the path limits held: the draft's detail, listing,
// reads and saves serve, without them (a 20,000-segment path once
// overflowed the stack on every read, and a long one grew the answer with
// the square of its length); a draft under an id the rule now refuses is not
// listed.
TEST(WorkflowDesignerStoredRows, RowsPastTheLimitsAreLeftOut) {
  testing::StoreFixture f;
  f.AddWorkspace("ws1");
  // The designer borrows the store without owning it, as in the fixture above. It is declared
  // after f and so is destroyed before it.
  auto designer = NewWorkflowDesignerService(
      std::shared_ptr<WorkflowDesignerStore>(std::shared_ptr<void>(), f.store.get()));
  base::Context ctx;
  ASSERT_TRUE(designer->CreateDraft(ctx, "ws1", "team-flow", "Team Flow", ""));
  // The rows go in by SQL because CreateDraftFile refuses such paths. The path is the one bound
  // value; the rest is fixed.
  const std::string kFile =
      "INSERT INTO workflow_files (workflow_id, path, content, created_at, updated_at) "
      "VALUES ('team-flow', ?, 'x', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')";
  // The four paths break different limits: 40,004 bytes; 65 segments; one segment of 256 bytes;
  // and 4,000 bytes, which fits the total but has 1,001 segments and a last one of 2,000 bytes.
  for (const std::string& poison :
       {Repeat("a/", 20000) + "f.md", Repeat("b/", 64) + "f.md", std::string(256, 'c'),
        Repeat("d/", 1000) + std::string(2000, 'e')}) {
    f.Exec(kFile, {poison});
  }
  auto detail = designer->GetWorkflowDetail(ctx, "ws1", "draft", "team-flow");
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  // The definition is built from the remaining files, so the extra rows must not turn the draft
  // into one that fails to load.
  EXPECT_TRUE(detail->definition.has_value());
  std::vector<std::string> top;
  for (const auto& e : detail->files) top.push_back(e.name);
  EXPECT_EQ(top, (std::vector<std::string>{"agents", "connectors", "prompts", "schemas",
                                           "templates", "workflow.yaml"}));
  // If each level of the 20,000-segment path carried its full path, the answer would hold about
  // 20,000 paths of 20,000 bytes on average, some 400 MB. The bound is far below that and well
  // above a normal draft.
  EXPECT_LT(nlohmann::ordered_json(*detail).dump().size(), 100000u);
  // Two built-ins and the one draft.
  EXPECT_EQ(designer->ListWorkflows(ctx, "ws1").value().size(), 3u);
  // Saving another file has to work while the four rows are still in the table.
  auto saved = designer->SaveDraftFile(ctx, "ws1", "team-flow", "prompts/coordinator.md", "# C\n");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();

  // Drafts stored under ids the rule now refuses: too long, led by "-".
  for (const std::string& id : {std::string(900 * 1024, 'q'), std::string("-rf")}) {
    // A stored draft consists of two rows, the workflow itself and its definition, linked by
    // workflow_id. Both are written here, so that the id is what keeps these drafts out of the
    // list and not a missing definition.
    f.Exec(
        "INSERT INTO workflows (id, workflow_key, source, workspace_id, created_at, "
        "updated_at) VALUES (?, ?, 'project', 'ws1', 't', 't')",
        {id, id});
    f.Exec(
        "INSERT INTO workflow_definitions (id, workflow_id, name, version, definition, "
        "definition_json, created_at, updated_at) VALUES (?, ?, 'N', '1', '{}', '{}', 't', 't')",
        {id, id});
  }
  auto listed = designer->ListWorkflows(ctx, "ws1");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // Still the same three entries. It has to stop the test on a mismatch, since the next line reads
  // the last element.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->back().workflow_id, "team-flow");
}

// Bool() runs each parameterised test twice, with false and then true. The function gives the
// variants readable names, so a failure shows which store it came from.
INSTANTIATE_TEST_SUITE_P(Stores, WorkflowDesignerService, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SQLite" : "Memory"; });

}  // namespace
}  // namespace velmora::workflows
