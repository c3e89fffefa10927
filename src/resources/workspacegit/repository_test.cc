/*
 * Runs the git command runner against real repositories and compares its answers with what git
 * itself prints. The path, id and argument validators are checked first from tables, without a
 * repository; the other tests build a work tree with the fixture's Write and Git helpers, open a
 * Repository on it and query that. Failures are told apart by identity through base::Is, and where
 * the wording matters also by message. Steps inside a test build on each other: expected statuses,
 * parents and file lists depend on the edits and commits before them, so a new step in the middle
 * can change later expectations.
 */
#include "resources/workspacegit/repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "resources/worktrees/testing.h"

namespace velmora::workspacegit {
namespace {

// Every test runs under the fixture's hostile ~/.gitconfig (colours always,
// raw non-ASCII paths) plus signatures in every log, and German messages.
class RepositoryTest : public worktrees::testing::GitFixture {
 public:
  // The base set-up goes first because the section is appended to the .gitconfig it leaves;
  // opening without app mode would wipe the hostile settings. The stream is a temporary, so the
  // file is closed before any git process reads it.
  void SetUp() override {
    GitFixture::SetUp();
    std::ofstream(P("home/.gitconfig"), std::ios::app) << "[log]\n\tshowSignature = true\n";
  }
  // For roots that NewRepository accepts: the expectation only records a failure, and the result
  // is dereferenced either way. ASSERT cannot be used in a function that returns a value, so the
  // blank root is tested on NewRepository directly.
  Repository Open(const std::string& dir) {
    auto r = NewRepository(dir);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
};

TEST(RepositoryValidators, PathsIdsAndArguments) {
  struct PathCase {
    std::vector<std::string> in;
    std::vector<std::string> want;  // empty: refused
  };
  // Cleaning comes before both the checks and the duplicate test: "x/", "y//z", "x" become x, y/z,
  // x, and the second x is dropped. In the same way "a/../b" passes as b, while "a/../.." ends up
  // above the root and is refused.
  for (const PathCase& c : std::vector<PathCase>{
           {{"a/./b", "a/b", " a/b "}, {"a/b"}},
           {{"x/", "y//z", "x"}, {"x", "y/z"}},
           {{"a/../b"}, {"b"}},
           {{"/abs"}, {}},
           {{"../x"}, {}},
           {{"a/../.."}, {}},
           {{"."}, {}},
           {{"  "}, {}},
           {{std::string("a\0b", 3)}, {}},
           {{}, {}},
       }) {
    auto got = NormalizeMutationPaths(c.in);
    // An empty want can stand for refusal because an empty list is itself refused, so no accepted
    // case has an empty result.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidGitPath));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Full ids only, 40 or 64 hex digits in either case; blanks around an id are tolerated, but an
  // abbreviation of 7 digits is not.
  const std::string sha1(40, 'a'), sha256(64, 'F');
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{sha1, true},
                                                                 {sha256, true},
                                                                 {" " + sha1 + " ", true},
                                                                 {"abc1234", false},
                                                                 {std::string(40, 'g'), false},
                                                                 {std::string(41, 'a'), false},
                                                                 {"", false}}) {
    EXPECT_EQ(ValidateGitObjectID(id).has_value(), ok) << id;
  }
  // A ref starting with "-" would reach git as an option, and a leading blank must not hide one.
  // The NUL case needs the explicit length, or the string would end before the NUL.
  for (auto [ref, ok] : std::vector<std::pair<std::string, bool>>{{"HEAD", true},
                                                                  {"main~2", true},
                                                                  {"-p", false},
                                                                  {" --all", false},
                                                                  {"", false},
                                                                  {std::string("a\0", 2), false}}) {
    EXPECT_EQ(ValidateGitObjectRef(ref).has_value(), ok) << ref;
  }
  for (auto [args, ok] :
       std::vector<std::pair<std::vector<std::string>, bool>>{{{}, true},
                                                              {{"--cached"}, true},
                                                              {{"--staged", "HEAD"}, true},
                                                              {{"--stat"}, false},
                                                              {{""}, false},
                                                              {{"-R"}, false}}) {
    EXPECT_EQ(ValidateDiffNumstatArgs(args).has_value(), ok) << base::JoinStrings(args, ",");
  }
}

TEST_F(RepositoryTest, RootsAndProbesOutsideAndInsideRepositories) {
  auto blank = NewRepository("   ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrRepositoryRootRequired));
  // A relative root is resolved against the process's working directory, and the folder need not
  // exist.
  auto rel = NewRepository("some/dir");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->root(), std::filesystem::current_path().string() + "/some/dir");

  Repository plain = Open(Dir("plain"));
  EXPECT_FALSE(plain.IsWorkTree(ctx_));
  EXPECT_EQ(plain.CurrentBranch(ctx_), "");
  // Opening a missing folder succeeds; the problem shows up only when a command is run there, here
  // as a plain false.
  Repository missing = Open(P("does-not-exist"));
  EXPECT_FALSE(missing.IsWorkTree(ctx_));

  // A repository without commits: no HEAD, but its branch has a name, and
  // staging and unstaging both work.
  std::string fresh = Dir("fresh");
  // Naming the branch keeps the test independent of git's default for new repositories.
  Git(fresh, {"init", "-q", "-b", "main"});
  Write("fresh/a.txt", "a\n");
  Repository repo = Open(fresh);
  EXPECT_TRUE(repo.IsWorkTree(ctx_));
  auto has = repo.HasCommits(ctx_);
  // Two layers: the result says whether the question could be answered, its value is the answer.
  // Testing only `has` would accept a repository with no commits as one that has some.
  ASSERT_TRUE(has) << has.error().message();
  EXPECT_FALSE(*has);
  EXPECT_EQ(repo.CurrentBranch(ctx_), "main");
  ASSERT_TRUE(repo.Stage(ctx_, {"a.txt", "./a.txt"}, true));
  EXPECT_EQ(Git(fresh, {"status", "--porcelain"}), "A  a.txt");
  auto unstaged = repo.Stage(ctx_, {"a.txt"}, false);
  ASSERT_TRUE(unstaged) << unstaged.error().message();
  EXPECT_EQ(Git(fresh, {"status", "--porcelain"}), "?? a.txt");

  // With commits: restore --staged, and git's own words on failure.
  std::string app = Repo("app");
  Repository r = Open(app);
  EXPECT_TRUE(*r.HasCommits(ctx_));
  EXPECT_EQ(r.CurrentBranch(ctx_), "main");
  Write("app/README", "changed\n");
  ASSERT_TRUE(r.Stage(ctx_, {"README"}, true));
  // The first status column is the index, the second the work tree. "M " turning into " M" below
  // means that unstaging kept the edited content.
  EXPECT_EQ(Git(app, {"status", "--porcelain"}), "M  README");
  ASSERT_TRUE(r.Stage(ctx_, {"README"}, false));
  EXPECT_EQ(Git(app, {"status", "--porcelain"}), " M README");
  auto bad = r.Stage(ctx_, {"nope.txt"}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path matches no file in the repository: \"nope.txt\"");
  EXPECT_TRUE(base::Is(bad.error(), ErrPathNotInRepository));
  auto escape = r.Stage(ctx_, {"../outside"}, true);
  ASSERT_FALSE(escape);
  EXPECT_TRUE(base::Is(escape.error(), ErrInvalidGitPath));
  // A file reached through a linked folder: git will not follow the link,
  // which is the caller's path to fix, not git failing.
  Write("app/real/a.txt", "a\n");
  std::filesystem::create_directory_symlink("real", std::filesystem::path(app) / "link");
  auto linked = r.Stage(ctx_, {"link/a.txt"}, true);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(base::Is(linked.error(), ErrInvalidGitPath));
  EXPECT_EQ(linked.error().message(), "invalid git path: \"link/a.txt\" is beyond a symbolic link");
  // The refused calls left the index alone: README is still modified but unstaged, and the link is
  // listed as an entry of its own rather than as a folder.
  EXPECT_EQ(Git(app, {"status", "--porcelain"}), " M README\n?? link\n?? real/");

  // A count below 1 is refused with the path error, although no path is involved.
  auto log = r.LogHistoryScope(ctx_, 0, 0, false);
  ASSERT_FALSE(log);
  EXPECT_TRUE(base::Is(log.error(), ErrInvalidGitPath));
  // No ids is an empty success. A git log without revisions would fall back to HEAD and report a
  // commit nobody asked for.
  auto none = r.CommitShortstats(ctx_, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(r.CommitShortstats(ctx_, {"abc1234"}));
  EXPECT_FALSE(r.Show(ctx_, "--output=/tmp/x", 1024));
  EXPECT_FALSE(r.DiffNumstat(ctx_, {"--stat"}));
}

TEST_F(RepositoryTest, OutputIgnoresColourAndSignatureSettings) {
  std::string app = Repo("app");
  Repository r = Open(app);
  Write("app/README", "hello\nworld\n");
  auto patch = r.DiffPatch(ctx_, "README", false, 65536);
  ASSERT_TRUE(patch) << patch.error().message();
  EXPECT_FALSE(patch->truncated);
  // 0x1B opens every terminal colour sequence, so its absence shows that the command-line settings
  // beat the configuration.
  EXPECT_EQ(patch->text.find('\x1b'), std::string::npos) << patch->text;
  EXPECT_NE(patch->text.find("+world"), std::string::npos);
  auto log = r.LogHistoryScope(ctx_, 5, 0, false);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find('\x1b'), std::string::npos);
  // The first field is the newest commit's id, 40 hex digits for SHA-1; a signature or colour code
  // printed ahead of it would shift this slice.
  EXPECT_EQ(log->substr(0, 40), Git(app, {"rev-parse", "HEAD"}));
  Write("app/new file é.txt", "x\n");
  auto status = r.StatusPorcelain(ctx_);
  ASSERT_TRUE(status);
  // "é" is the UTF-8 bytes C3 A9, which git's path quoting writes as octal 303 and 251.
  EXPECT_NE(status->find("\"new file \\303\\251.txt\""), std::string::npos) << *status;
  // The path goes in as raw bytes, not in the quoted form that status printed.
  auto fresh = r.DiffNewFilePatch(ctx_, "new file é.txt", 65536);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->text.find("+x"), std::string::npos);
}

TEST_F(RepositoryTest, ReviewsOfRootRenameBinaryMergeAndSubmoduleCommits) {
  std::string app = Dir("app");
  Git(app, {"init", "-q", "-b", "main"});
  Write("app/a.txt", "one\ntwo\nthree\n");
  // The explicit length keeps the leading NUL, which is what makes the file binary.
  Write("app/bin.dat", std::string("\0\1\2", 3));
  Git(app, {"add", "."});
  Git(app, {"commit", "-q", "-m", "root\n\nbody line\n"});
  const std::string root = Git(app, {"rev-parse", "HEAD"});
  Repository r = Open(app);

  auto rc = r.ReviewCommit(ctx_, root);
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(rc->oid, root);
  EXPECT_EQ(rc->message, "root\n\nbody line\n");
  EXPECT_TRUE(rc->parent_oids.empty());
  EXPECT_EQ(rc->comparison_parent_oid, "");
  ASSERT_EQ(rc->files.size(), 2u);
  EXPECT_EQ(rc->files[0].path, "a.txt");
  EXPECT_EQ(rc->files[0].status, "A");
  EXPECT_EQ(rc->files[0].old_mode, "000000");
  EXPECT_EQ(rc->files[0].insertions, 3);
  EXPECT_TRUE(rc->files[0].line_metrics_available);
  EXPECT_EQ(rc->files[1].path, "bin.dat");
  // Numstat prints "-" instead of counts for a binary file, so the zero below means unknown, and
  // this flag is what tells it from no changed lines.
  EXPECT_FALSE(rc->files[1].line_metrics_available);
  EXPECT_EQ(rc->files[1].insertions, 0);

  auto added = r.ReviewFileDiff(ctx_, root, "a.txt");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->old_text, "");
  EXPECT_EQ(added->new_text, "one\ntwo\nthree\n");
  auto bin = r.ReviewFileDiff(ctx_, root, "bin.dat");
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->is_binary);
  EXPECT_EQ(bin->new_text, "");

  // A rename with an edit: one entry, counts from numstat's rename record.
  Git(app, {"mv", "a.txt", "b.txt"});
  // The old 14 bytes survive in a file of 19, about 73 % similarity and above git's default of 50
  // %, so the change is seen as a rename and not as a deletion plus an addition.
  Write("app/b.txt", "one\ntwo\nthree\nfour\n");
  Git(app, {"add", "."});
  Git(app, {"commit", "-q", "-m", "rename"});
  const std::string renamed = Git(app, {"rev-parse", "HEAD"});
  auto rn = r.ReviewCommit(ctx_, renamed);
  ASSERT_TRUE(rn) << rn.error().message();
  ASSERT_EQ(rn->files.size(), 1u);
  EXPECT_EQ(rn->files[0].status, "R");
  EXPECT_EQ(rn->files[0].old_path, "a.txt");
  EXPECT_EQ(rn->files[0].path, "b.txt");
  EXPECT_EQ(rn->files[0].insertions, 1);
  EXPECT_EQ(rn->files[0].deletions, 0);
  EXPECT_TRUE(rn->files[0].line_metrics_available);
  auto old_side = r.ReviewFileDiff(ctx_, renamed, "a.txt");
  ASSERT_FALSE(old_side);
  EXPECT_TRUE(base::Is(old_side.error(), ErrFileNotChangedByCommit));
  auto moved = r.ReviewFileDiff(ctx_, renamed, "b.txt");
  ASSERT_TRUE(moved);
  // Asked for under the new path, the old side is still the content that was stored as a.txt.
  EXPECT_EQ(moved->old_text, "one\ntwo\nthree\n");
  EXPECT_EQ(moved->new_text, "one\ntwo\nthree\nfour\n");

  // Sides of 200000 and 100000 bytes: too large together, neither read.
  Write("app/big.txt", std::string(200000, 'x'));
  Git(app, {"add", "."});
  Git(app, {"commit", "-q", "-m", "big"});
  Write("app/big.txt", std::string(100000, 'y'));
  Git(app, {"commit", "-q", "-am", "smaller"});
  auto big = r.ReviewFileDiff(ctx_, Git(app, {"rev-parse", "HEAD"}), "big.txt");
  ASSERT_TRUE(big) << big.error().message();
  // 200000 + 100000 = 300000 is above the limit of 262144, though each side alone would fit.
  EXPECT_TRUE(big->is_too_large);
  EXPECT_EQ(big->old_text, "");

  // A merge compares against its first parent only.
  Git(app, {"checkout", "-q", "-b", "side"});
  Write("app/side.txt", "s\n");
  Git(app, {"add", "."});
  Git(app, {"commit", "-q", "-m", "side"});
  Git(app, {"checkout", "-q", "main"});
  // Main needs a commit of its own, or the merge would fast-forward and leave no commit with two
  // parents.
  Write("app/main.txt", "m\n");
  Git(app, {"add", "."});
  Git(app, {"commit", "-q", "-m", "main"});
  const std::string first_parent = Git(app, {"rev-parse", "HEAD"});
  Git(app, {"merge", "-q", "--no-edit", "side"});
  auto mg = r.ReviewCommit(ctx_, Git(app, {"rev-parse", "HEAD"}));
  ASSERT_TRUE(mg) << mg.error().message();
  EXPECT_EQ(mg->parent_oids.size(), 2u);
  EXPECT_EQ(mg->comparison_parent_oid, first_parent);
  // main.txt is missing from the list because the first parent already has it.
  ASSERT_EQ(mg->files.size(), 1u);
  EXPECT_EQ(mg->files[0].path, "side.txt");

  // A deleted file and a submodule entry.
  std::string lib = Repo("lib");
  // Git refuses local file clones for submodules by default, hence the setting. Both this command
  // and the rm below stage their change, so one plain commit holds the two.
  Git(app, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib, "vendor/lib"});
  Git(app, {"rm", "-q", "main.txt"});
  Git(app, {"commit", "-q", "-m", "submodule"});
  const std::string sub = Git(app, {"rev-parse", "HEAD"});
  const std::string lib_head = Git(lib, {"rev-parse", "HEAD"});
  auto sm = r.ReviewFileDiff(ctx_, sub, "vendor/lib");
  ASSERT_TRUE(sm) << sm.error().message();
  EXPECT_EQ(sm->old_text, "");
  // The entry records a commit of the other repository, which is no blob here, so its side is a
  // line of text naming that commit.
  EXPECT_EQ(sm->new_text, "Subproject commit " + lib_head + "\n");
  auto del = r.ReviewFileDiff(ctx_, sub, "main.txt");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->old_text, "m\n");
  EXPECT_EQ(del->new_text, "");

  // Unlike Stage, which cleans its paths, this call wants the exact spelling: "./a" and "a//b" are
  // refused, not rewritten.
  for (std::string bad : {"a//b", "./a", "a/", "/a", "../a", ""}) {
    auto got = r.ReviewFileDiff(ctx_, sub, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidGitPath)) << bad;
  }
  auto blob_id = Git(app, {"rev-parse", "HEAD:b.txt"});
  // Both ids are well formed and pass the validator; one names no object and the other a blob, and
  // either way the answer is that there is no such commit.
  for (const std::string& missing : {std::string(40, '0'), blob_id}) {
    auto got = r.ReviewCommit(ctx_, missing);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrCommitUnavailable)) << got.error().message();
  }
}

TEST_F(RepositoryTest, HistoryReadsStopAtTheirCap) {
  std::string app = Repo("app");
  // 5 MiB is too long for a command-line argument, so the message goes through a file. The commit
  // is otherwise empty, which leaves the message alone to pass the cap.
  Write("msg.txt", "huge\n\n" + std::string(5 * 1024 * 1024, 'm') + "\n");
  Git(app, {"commit", "-q", "--allow-empty", "-F", P("msg.txt")});
  Repository r = Open(app);
  auto got = r.ReviewCommit(ctx_, Git(app, {"rev-parse", "HEAD"}));
  ASSERT_FALSE(got);
  // Oversized metadata is an error, not a shortened review; only the reads returning CappedOutput
  // hand back a prefix.
  EXPECT_TRUE(base::Is(got.error(), ErrHistoryOutputTooLarge)) << got.error().message();
}

// A capped read keeps a prefix of what git printed and says git was
// stopped; output that just fits is whole, and a failing command fails.
TEST_F(RepositoryTest, CappedReadsKeepAPrefixAndSayWhenGitWasStopped) {
  std::string app = Repo("app");
  std::string big;
  // Numbered lines make each stretch of the text different, so a lost or repeated chunk would fail
  // the prefix comparisons below. The loop ends at 1 MiB or just above, well past kCap.
  for (int i = 0; big.size() < (size_t{1} << 20); ++i) big += "line " + std::to_string(i) + "\n";
  Write("app/big.txt", big);
  Git(app, {"add", "big.txt"});
  Git(app, {"commit", "-q", "-m", "big"});
  Write("app/fresh.txt", big);
  Repository r = Open(app);

  // README holds 6 bytes: a cap of exactly 6 is not truncation, a cap of 5 is.
  auto fits = r.Show(ctx_, "HEAD:README", 6);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->text, "hello\n");
  EXPECT_FALSE(fits->truncated);
  auto over = r.Show(ctx_, "HEAD:README", 5);
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_TRUE(over->truncated);
  EXPECT_LE(over->text.size(), 5u);

  constexpr size_t kCap = 300000;
  auto blob = r.Show(ctx_, "HEAD:big.txt", kCap);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_TRUE(blob->truncated);
  EXPECT_LE(blob->text.size(), kCap);
  // The lower bound is 300000 - 65536 = 234464: git may be stopped up to one pipe read short of
  // the cap, so the exact length is not fixed.
  EXPECT_GE(blob->text.size(), kCap - 65536);
  EXPECT_EQ(blob->text, big.substr(0, blob->text.size()));
  auto patch = r.DiffNewFilePatch(ctx_, "fresh.txt", kCap);
  ASSERT_TRUE(patch) << patch.error().message();
  EXPECT_TRUE(patch->truncated);
  EXPECT_LE(patch->text.size(), kCap);
  // 4 MiB leaves room for the 1 MiB of text plus the "+" that the patch puts before each line.
  auto whole = r.DiffNewFilePatch(ctx_, "fresh.txt", size_t{4} << 20);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->truncated);
  EXPECT_TRUE(whole->text.starts_with(patch->text));

  // An object that does not exist is a failure, not an empty text.
  EXPECT_FALSE(r.Show(ctx_, "HEAD:missing.txt", kCap));
}

}  // namespace
}  // namespace velmora::workspacegit
