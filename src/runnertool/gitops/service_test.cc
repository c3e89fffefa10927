/*
 * Runs the service against real directories and repositories that the fixture creates, and
 * compares whole replies or their error codes. Most tests use Repo("app"), which starts with one
 * commit holding a one-line README, then change files and ask for a status, stage, diff or
 * summary. Stage requests carry a lease made for the same scope as the request. Several expected
 * numbers follow from that first commit and from the files written before the call.
 */
#include "runnertool/gitops/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "resources/worktrees/testing.h"
#include "runnertool/capabilityguard/testing.h"

namespace velmora::gitops {
namespace {

// Used both for the leases and for the stage requests meant to pass the guard, so the two agree on
// scope.
const rp::ExecutionScope kScope{.workspace_id = "ws", .workspace_project_id = "wp"};

// Returns an optional so that a table row can hold either a lease or std::nullopt.
std::optional<rp::CapabilityLease> Lease(std::string cap) {
  return capabilityguard::testing::LeaseFor(std::move(cap), kScope);
}

class GitOpsTest : public worktrees::testing::GitFixture {
 protected:
  rp::ProjectRef Project(const std::string& dir) { return {.workdir_hint = dir}; }
  // Has the default guard and reply room. GoogleTest builds a new fixture for each test, so
  // changes to it do not carry over.
  Service svc_ = New();
};

TEST(GitErrorCodes, FixedErrorsThroughWrapping) {
  struct Case {
    base::Error err;
    std::string code;
  };
  // Wrapped and bare errors are mixed to show that both are recognised. The last two rows match no
  // fixed error and fall through to git_failed.
  for (const Case& c : std::vector<Case>{
           {base::Wrap(workspacegit::ErrCommitUnavailable, "review"), "not_found"},
           {workspacegit::ErrFileNotChangedByCommit, "not_found"},
           {base::Wrap(workspacegit::ErrInvalidGitPath, "stage"), "invalid_path"},
           {workspacegit::ErrRepositoryRootRequired, "path_required"},
           {base::Wrap(workspacegit::ErrHistoryOutputTooLarge, "read historical blob"),
            "git_failed"},
           {base::Error::New("exit status 128"), "git_failed"}}) {
    EXPECT_EQ(GitErrorCode(c.err), c.code) << c.err.message();
  }
}

TEST_F(GitOpsTest, StatusOutsideAndInsideARepository) {
  rp::GitStatusResponse none = svc_.Status(ctx_, {.project = Project(Dir("plain"))}).value();
  EXPECT_TRUE(none.operation_result.ok);
  EXPECT_FALSE(none.is_repo);
  // The lists must be present even outside a repository, and the next line dereferences them,
  // hence the ASSERT.
  ASSERT_TRUE(none.staged && none.unstaged && none.untracked);
  EXPECT_TRUE(none.staged->empty() && none.unstaged->empty() && none.untracked->empty());

  std::string app = Repo("app");
  // The commit holds just "hello", so this adds one line: status M with one insertion and no
  // deletions.
  Write("app/README", "hello\nagain\n");
  rp::GitStatusResponse st = svc_.Status(ctx_, {.project = Project(app)}).value();
  EXPECT_TRUE(st.is_repo);
  EXPECT_EQ(st.branch, "main");
  ASSERT_EQ(st.unstaged->size(), 1u);
  EXPECT_EQ(st.unstaged->front(),
            (rp::GitFileEntry{.path = "README", .status = "M", .insertions = 1}));
}

// A tree with more changed files than one reply carries, as an un-ignored
// node_modules makes: the reply keeps the leading entries, the counts of the
// whole tree and says so, for the status and for the fresh status a stage
// answers with, and fits the room it was given.
TEST_F(GitOpsTest, AStatusLargerThanItsReplyRoomIsCutWithTrueCounts) {
  std::string app = Repo("app");
  Write("app/README", "hello\nagain\n");
  // With README this makes 301 changed files. The insertions are 1 for README plus 300 times 2,
  // which gives 601.
  for (int i = 0; i < 300; ++i) Write(fmt::format("app/node_modules/m{:03}.js", i), "a\nb\n");
  // Three hundred short entries stay far below 1 MiB, so the bound that cuts here is the number of
  // values.
  const workspacegit::ReplyRoom room{.values = 1000, .bytes = 1 << 20};
  // The option runs inside New, so capturing `room` by reference is fine.
  Service small = New({[&](Service& s) { s.set_status_reply_room(room); }});
  rp::GitStageRequest stage{.scope = kScope,
                            .project = Project(app),
                            .lease = Lease("git.write"),
                            .paths = std::vector<std::string>{"README"},
                            .stage = true};
  // Taken before the stage call, so README is unstaged in this reply and staged in the next. The
  // totals stay equal, which lets one loop check both.
  const rp::GitStatusResponse status = small.Status(ctx_, {.project = Project(app)}).value();
  const rp::GitStatusResponse staged = small.Stage(ctx_, stage).value().git_status_response;
  for (const rp::GitStatusResponse* st : {&status, &staged}) {
    ASSERT_TRUE(st->operation_result.ok) << st->operation_result.error;
    EXPECT_TRUE(st->truncated);
    EXPECT_EQ(st->files_changed, 301);
    EXPECT_EQ(st->unique_files_changed, 301);
    EXPECT_EQ(st->insertions, 601);
    // README is in one list or the other, so the sum is 1 in both replies. It also shows that the
    // tracked entry survives the cut.
    EXPECT_EQ(st->staged->size() + st->unstaged->size(), 1u);
    // The lower bound catches a cut that drops far too much, the upper one a list that was not cut
    // at all.
    ASSERT_GT(st->untracked->size(), 100u);
    EXPECT_LT(st->untracked->size(), 300u);
    EXPECT_EQ(st->untracked->front(),
              (rp::GitFileEntry{.path = "node_modules/m000.js", .status = "?", .insertions = 2}));
    // The room is stated in JSON bytes and values, so the serialised text is what gets measured.
    const std::string text = rp::ToJSONText(*st);
    EXPECT_LE(text.size(), room.bytes);
    EXPECT_EQ(base::BrokenJSONLimit(text, {.max_values = room.values}), base::JSONLimit::kNone);
  }
  // The runner's own room carries this tree whole.
  const rp::GitStatusResponse whole = svc_.Status(ctx_, {.project = Project(app)}).value();
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.untracked->size(), 300u);
}

// At the runner's real bound: paths that escape to six bytes a character
// fill one 32 MiB message with fewer than two thousand files.
TEST_F(GitOpsTest, AStatusLargerThanOneRunnerMessageFitsOne) {
  std::string app = Repo("app");
  // Paths of about 3,260 bytes leave the system's 4,096 room for the
  // temporary folder in front of them.
  std::string deep = "app/";
  // Twelve folders of 251 bytes with the slash make 3,012, and the file name adds up to 244. Each
  // name stays below the usual 255-byte limit for one path component.
  for (int i = 0; i < 12; ++i) deep += std::string(250, '<') + "/";
  // Each path has 3,240 characters that escape to six bytes, about 19,440 bytes in JSON. Times
  // 1,800 that is roughly 35 million bytes, above the 33,554,432 of 32 MiB, so fewer files could
  // fit whole and the test would lose its point.
  const int files = 1800;
  for (int i = 0; i < files; ++i) Write(deep + std::string(240, '<') + std::to_string(i), "x\n");
  const rp::GitStatusResponse st = svc_.Status(ctx_, {.project = Project(app)}).value();
  EXPECT_TRUE(st.truncated);
  // The counts cover the whole tree although the list is shorter; each file has one line, so
  // insertions equal files.
  EXPECT_EQ(st.files_changed, files);
  EXPECT_EQ(st.insertions, files);
  EXPECT_GT(st.untracked->size(), 1000u);
  EXPECT_LT(st.untracked->size(), static_cast<size_t>(files));
  EXPECT_LE(rp::ToJSONText(st).size(), kStatusReplyRoom.bytes);
}

TEST_F(GitOpsTest, StageChecksPathsThenLeaseThenRepository) {
  std::string app = Repo("app");
  Write("app/a.txt", "a\n");
  Write("app/real/b.txt", "b\n");
  // The target is relative to the link's own folder, so link/b.txt does reach an existing file.
  // The refusal expected below is therefore due to the link and not to a missing file.
  std::filesystem::create_directory_symlink("real", std::filesystem::path(app) / "link");
  struct Case {
    std::string name;
    std::string dir;
    std::vector<std::string> paths;
    std::optional<rp::CapabilityLease> lease;
    std::string code;  // empty: success
  };
  std::string fresh = Dir("fresh");
  // No commit is made, so there is no HEAD to compare with. Staging and unstaging both have to
  // work in that state.
  Git(fresh, {"init", "-q", "-b", "main"});
  Write("fresh/f.txt", "f\n");
  // The first row breaks the path rule and the lease rule at once, and its code shows which check
  // comes first. Later rows satisfy the earlier checks, so each reaches the one it is about.
  // Successful rows leave their files staged: a second one in `app` with another file would break
  // the check for a single staged entry.
  for (const Case& c : std::vector<Case>{
           {"climbing path before the lease", app, {"../x"}, std::nullopt, "invalid_path"},
           {"no paths", app, {}, Lease("git.write"), "invalid_path"},
           {"no lease", app, {"a.txt"}, std::nullopt, "capability_denied"},
           {"other capability", app, {"a.txt"}, Lease("fs.write"), "capability_denied"},
           {"not a repository", Dir("plain"), {"a.txt"}, Lease("git.write"), "not_git_repo"},
           {"blank root", "  ", {"a.txt"}, Lease("git.write"), "path_required"},
           {"unknown file", app, {"nope.txt"}, Lease("git.write"), "not_found"},
           {"file through a linked folder",
            app,
            {"link/b.txt"},
            Lease("git.write"),
            "invalid_path"},
           {"duplicates", app, {"a.txt", "./a.txt", " a.txt "}, Lease("git.write"), ""},
           {"no commits yet", fresh, {"f.txt"}, Lease("git.write"), ""},
       }) {
    SCOPED_TRACE(c.name);
    rp::GitStageRequest req{.scope = kScope,
                            .project = Project(c.dir),
                            .lease = c.lease,
                            .paths = c.paths,
                            .stage = true};
    rp::GitStatusResponse r = svc_.Stage(ctx_, req).value().git_status_response;
    EXPECT_EQ(r.operation_result.ok, c.code.empty()) << r.operation_result.error;
    EXPECT_EQ(r.operation_result.error_code, c.code);
    if (!c.code.empty()) {
      // A refusal carries no lists at all, as opposed to empty ones.
      EXPECT_FALSE(r.staged.has_value());
      continue;
    }
    ASSERT_TRUE(r.staged);
    // Three spellings of a.txt must end up as one entry.
    ASSERT_EQ(r.staged->size(), 1u);
    EXPECT_EQ(r.staged->front().status, "A");
  }
  // Has neither scope nor lease, so getting the path message also shows that the guard was not
  // asked first.
  rp::GitStageRequest refused{.project = Project(app), .paths = std::vector<std::string>{"/etc"}};
  EXPECT_EQ(svc_.Stage(ctx_, refused).value().git_status_response.operation_result.error,
            "at least one path is required");

  // Unstaging before the first commit.
  rp::GitStageRequest unstage{.scope = kScope,
                              .project = Project(fresh),
                              .lease = Lease("git.write"),
                              .paths = std::vector<std::string>{"f.txt"},
                              .stage = false};
  // Depends on the last table row, which staged f.txt in `fresh`. Undoing that must leave the file
  // on disk as untracked.
  rp::GitStatusResponse un = svc_.Stage(ctx_, unstage).value().git_status_response;
  ASSERT_TRUE(un.operation_result.ok) << un.operation_result.error;
  EXPECT_TRUE(un.staged->empty());
  ASSERT_EQ(un.untracked->size(), 1u);
  EXPECT_EQ(un.untracked->front().path, "f.txt");
}

TEST_F(GitOpsTest, CommitFilesAndDiffRefusals) {
  std::string app = Repo("app");
  const std::string head = Git(app, {"rev-parse", "HEAD"});
  struct Case {
    std::string oid, code;
  };
  // A shortened id is refused for its form even though it belongs to a real commit. Forty times
  // "e" has the right form but names no commit, so it gets a different code.
  for (const Case& c : std::vector<Case>{
           {head.substr(0, 7), "invalid_path"}, {std::string(40, 'e'), "not_found"}, {head, ""}}) {
    SCOPED_TRACE(c.oid);
    auto r = svc_.CommitFiles(ctx_, {.project = Project(app), .oid = c.oid}).value();
    EXPECT_EQ(r.operation_result.error_code, c.code);
    EXPECT_EQ(r.operation_result.ok, c.code.empty());
    if (c.code.empty()) {
      EXPECT_TRUE(r.is_repo);
      EXPECT_EQ(r.oid, head);
      EXPECT_EQ(r.message, "init\n");  // git ends the body with its own line feed
      // The first commit has no parent to compare with, so the file it introduced counts as
      // changed.
      ASSERT_EQ(r.files->size(), 1u);
      EXPECT_EQ(r.files->front().path, "README");
    }
  }
  // The id is from another repository, yet the reply is a success: the work tree test comes before
  // the id is looked at.
  auto outside = svc_.CommitFiles(ctx_, {.project = Project(Dir("plain")), .oid = head}).value();
  EXPECT_TRUE(outside.operation_result.ok);
  EXPECT_FALSE(outside.is_repo);
  EXPECT_TRUE(outside.files->empty());

  auto climbing = svc_.Diff(ctx_, {.project = Project(app), .path = "../etc/passwd"}).value();
  EXPECT_EQ(climbing.operation_result.error, "invalid git path");
  EXPECT_EQ(climbing.operation_result.error_code, "invalid_path");
  // The path comes back as sent, since it has no cleaned form.
  EXPECT_EQ(climbing.path, "../etc/passwd");
  auto renamed =
      svc_.Diff(ctx_, {.commit_oid = head, .project = Project(app), .path = "nope"}).value();
  EXPECT_EQ(renamed.operation_result.error_code, "not_found");
  // Sets `staged` together with a commit id to show that the commit wins. The old side is empty
  // because README first appears in this commit.
  auto historical =
      svc_.Diff(ctx_,
                {.commit_oid = head, .project = Project(app), .path = "README", .staged = true})
          .value();
  ASSERT_TRUE(historical.operation_result.ok) << historical.operation_result.error;
  EXPECT_EQ(historical.old_text, "");
  EXPECT_EQ(historical.new_text, "hello\n");
  Write("app/README", "hello\nthere\n");
  // The leading "./" is cleaned away, so the reply names the path differently from the request.
  auto current = svc_.Diff(ctx_, {.project = Project(app), .path = "./README"}).value();
  ASSERT_TRUE(current.operation_result.ok);
  EXPECT_EQ(current.path, "README");
  EXPECT_EQ(current.new_text, "hello\nthere\n");
}

TEST_F(GitOpsTest, ChatSummaries) {
  std::string app = Repo("app");
  rp::GitChatSummariesRequest req;
  // For c1, "a" and " a " are one file and "b" the second. The blank path is skipped along with
  // its 9 deletions, which leaves 2 insertions and 1 deletion.
  req.items = std::vector<rp::GitChatSummaryItem>{
      {.project = Project(app),
       .chat_id = "c1",
       .activity = {{.path = "a"},
                    {.path = " a ", .insertions = 2},
                    {.path = " ", .deletions = 9},
                    {.path = "b", .deletions = 1}}},
      {.project = Project(app), .chat_id = "c2", .activity = {{.path = "x"}}},
      {.project = Project(Dir("plain")),
       .chat_id = "c3",
       .activity = {{.path = "x", .insertions = 1}}}};
  rp::GitChatSummariesResponse r = svc_.ChatSummaries(ctx_, req).value();
  EXPECT_TRUE(r.operation_result.ok);
  ASSERT_EQ(r.summaries->size(), 3u);
  EXPECT_EQ((*r.summaries)[0], (rp::GitChatSummary{.chat_id = "c1",
                                                   .is_repo = true,
                                                   .files_changed = 2,
                                                   .insertions = 2,
                                                   .deletions = 1,
                                                   .line_metrics_available = true}));
  // An entry without line counts still counts as a file but leaves the line metrics unavailable.
  EXPECT_EQ((*r.summaries)[1],
            (rp::GitChatSummary{.chat_id = "c2", .is_repo = true, .files_changed = 1}));
  // Outside a repository the activity is not counted, so the reported insertion is absent and the
  // other fields keep their defaults.
  EXPECT_EQ((*r.summaries)[2], (rp::GitChatSummary{.chat_id = "c3"}));
  // A request without items still gets a list, which the dereference here relies on.
  EXPECT_TRUE(svc_.ChatSummaries(ctx_, {}).value().summaries->empty());
}

}  // namespace
}  // namespace velmora::gitops
