// Root-confined file access over a real tree with links in and out.
#include "resources/workspacefs/scoped_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/testing.h"

namespace velmora::workspacefs {
namespace {

// tmp/proj is the root, reached also through tmp/rootlink; tmp/outside and
// tmp/projX lie beside it.
class ScopedFSTree : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each test, so the tree is rebuilt every time. Link
  // targets without a directory, such as a.txt, sub and nope, are resolved against the folder that
  // holds the link.
  void SetUp() override {
    t_.Write("proj/a.txt", "alpha");
    t_.Write("proj/sub/b.txt", "beta");
    // A legal child name that begins with two dots: a containment test that only looks for a
    // leading ".." would refuse it.
    t_.Write("proj/..dots/c.txt", "gamma");
    t_.Write("outside/secret.txt", "secret");
    // The name projX begins with proj, so a plain string-prefix test would take it for a path
    // inside the root.
    t_.Write("projX/x.txt", "x");
    Link("a.txt", "proj/link_in");
    Link(t_.File("outside/secret.txt"), "proj/link_out");
    Link("nope", "proj/link_missing");
    Link("sub", "proj/dirlink_in");
    Link(t_.File("outside"), "proj/dirlink_out");
    Link(t_.File("proj"), "rootlink");
    Link(t_.File("outside/missing"), "proj/dangling_out");
    // Comes after the writes because EvalSymlinks fails on a missing component. The tests compare
    // against this resolved form, as the temp dir may itself be reached through a link.
    root_ = *EvalSymlinks(t_.File("proj"));
  }
  // symlink stores the target as plain text without checking it, which is what lets SetUp plant
  // dangling links; only the folder that holds the link must exist already.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), t_.File(rel).c_str()), 0);
  }
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so don't
  // compile in a function that returns one.
  ScopedFS Make(const std::string& rel) {
    auto fs = NewScopedFS(t_.File(rel));
    EXPECT_TRUE(fs.has_value());
    return *fs;
  }

  base::testing::TempDir t_;
  std::string root_;
};

TEST_F(ScopedFSTree, ConstructionResolvesRootAndKeepsLexicalRoot) {
  ScopedFS fs = Make("rootlink");
  EXPECT_EQ(fs.root(), root_);
  EXPECT_EQ(fs.lexical_root(), t_.File("rootlink"));

  auto blank = NewScopedFS("  \t");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().SameAs(ErrRootRequired));

  auto missing = NewScopedFS(t_.File("not-yet"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->root(), missing->lexical_root());
}

struct WriteCase {
  std::string name;
  std::string path;  // "$T" is replaced by the temp dir
  std::string want;  // relative to the resolved root; "" when an error is wanted
  // Null marks a case that must succeed. The loop splits on this and not on `want`, which is also
  // empty when the root itself is the expected result.
  const base::Error* err;
  bool through_link_only = false;  // needs the root given as tmp/rootlink
};

TEST_F(ScopedFSTree, ResolveWritablePathTable) {
  const WriteCase cases[] = {
      {"dot is the root", ".", "", nullptr},
      {"plain existing file", "a.txt", "a.txt", nullptr},
      {"two missing levels", "new/deeper/f.txt", "new/deeper/f.txt", nullptr},
      {"dotdot staying inside", "sub/../a.txt", "a.txt", nullptr},
      {"child starting with two dots", "..dots/c.txt", "..dots/c.txt", nullptr},
      {"through a linked dir inside", "dirlink_in/b.txt", "dirlink_in/b.txt", nullptr},
      {"new file through linked dir inside", "dirlink_in/new.txt", "dirlink_in/new.txt", nullptr},
      {"absolute under resolved root", "$R/sub/b.txt", "sub/b.txt", nullptr},
      {"absolute under lexical root", "$T/rootlink/sub/b.txt", "sub/b.txt", nullptr, true},
      {"absolute new file under lexical root", "$T/rootlink/n.txt", "n.txt", nullptr, true},
      {"blank", "   ", "", &ErrPathRequired},
      {"leading dotdot", "../outside/secret.txt", "", &ErrPathOutsideRoot},
      {"more dotdots than dirs", "sub/../../x", "", &ErrPathOutsideRoot},
      {"absolute outside", "$T/outside/secret.txt", "", &ErrPathOutsideRoot},
      {"sibling with the root's name as prefix", "$T/projX/x.txt", "", &ErrPathOutsideRoot},
      {"NUL byte", std::string("a\0b", 3), "", &ErrPathOutsideRoot},
      {"final link pointing inside", "link_in", "", &ErrPathOutsideRoot},
      {"final link pointing outside", "link_out", "", &ErrPathOutsideRoot},
      {"final link to a missing target", "link_missing", "", &ErrPathOutsideRoot},
      {"through a linked dir outside", "dirlink_out/secret.txt", "", &ErrPathOutsideRoot},
      {"new file through linked dir outside", "dirlink_out/new.txt", "", &ErrPathOutsideRoot},
      // Found by fuzzing: a dangling link in the middle was taken as a
      // missing folder, so the path passed as inside the root although a
      // write lands wherever the link's target appears.
      {"through a dangling link pointing outside", "dangling_out/x", "", &ErrPathOutsideRoot},
      {"through a dangling link", "link_missing/x", "", &ErrPathOutsideRoot},
  };
  // Both spellings of the root must give the same answers, because the expected paths are built on
  // the resolved root.
  for (const ScopedFS& fs : {Make("proj"), Make("rootlink")}) {
    const bool via_link = fs.lexical_root() != root_;
    for (const WriteCase& c : cases) {
      if (c.through_link_only && !via_link) continue;
      std::string path = c.path;
      // Each placeholder is two characters long, so substr(2) keeps the slash after it:
      // "$R/sub/b.txt" becomes root_ + "/sub/b.txt".
      if (path.starts_with("$T")) path = t_.path() + path.substr(2);
      if (path.starts_with("$R")) path = root_ + path.substr(2);
      auto got = fs.ResolveWritablePath(path);
      if (c.err != nullptr) {
        ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
        EXPECT_TRUE(got.error().SameAs(*c.err)) << c.name << ": " << got.error().message();
        continue;
      }
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want.empty() ? root_ : root_ + "/" + c.want) << c.name;
    }
  }
}

struct ReadCase {
  std::string name;
  std::string path;
  std::string want;
  const base::Error* err;
};

// Reading and writing differ on links: link_in is refused as a write target but followed here,
// because the check runs on the path it resolves to.
TEST_F(ScopedFSTree, ReadTextFileTable) {
  ScopedFS fs = Make("proj");
  const ReadCase cases[] = {
      {"plain", "a.txt", "alpha", nullptr},
      {"link inside is followed", "link_in", "alpha", nullptr},
      {"linked dir inside", "dirlink_in/b.txt", "beta", nullptr},
      {"dotdot inside", "sub/../a.txt", "alpha", nullptr},
      {"absolute is refused even inside", root_ + "/a.txt", "", &ErrPathNotRelative},
      {"NUL is not relative", std::string("a\0b", 3), "", &ErrPathNotRelative},
      {"blank", "", "", &ErrPathRequired},
      {"climbing out", "../outside/secret.txt", "", &ErrPathOutsideRoot},
      {"link out", "link_out", "", &ErrPathOutsideRoot},
      {"linked dir out", "dirlink_out/secret.txt", "", &ErrPathOutsideRoot},
      {"missing file is the platform's error", "nope.txt", "", &ErrNotExist},
      {"dangling link is the platform's error", "link_missing", "", &ErrNotExist},
  };
  for (const ReadCase& c : cases) {
    auto got = fs.ReadTextFile(c.path, 1 << 20);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // A missing path yields an error that wraps ErrNotExist with the operation and path, so the
      // cause is looked up in the chain instead of compared with the error itself.
      if (c.err == &ErrNotExist) {
        EXPECT_TRUE(base::Is(got.error(), ErrNotExist)) << c.name << ": " << got.error().message();
        EXPECT_FALSE(got.error().SameAs(ErrPathOutsideRoot)) << c.name;
      } else {
        EXPECT_TRUE(got.error().SameAs(*c.err)) << c.name << ": " << got.error().message();
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// What a tool or terminal can plant in a tree: each answers at once with its
// own error, never a wait on a pipe nobody writes.
TEST_F(ScopedFSTree, ReadTextFileRefusesWhatIsNotARegularFileAndWhatIsTooLarge) {
  ScopedFS fs = Make("proj");
  ASSERT_TRUE(base::testing::MakeFifo(root_ + "/pipe"));
  ASSERT_TRUE(base::testing::MakeSocketFile(root_ + "/sock"));
  // The link resolves to a path inside the root, so this case passes containment and has to be
  // stopped by the type of what it points to.
  ASSERT_EQ(::symlink("pipe", (root_ + "/link_pipe").c_str()), 0);
  const std::pair<std::string, const base::Error*> cases[] = {
      {"pipe", &ErrNotRegularFile}, {"sock", &ErrNotRegularFile}, {"link_pipe", &ErrNotRegularFile},
      {"sub", &ErrNotRegularFile},  {"a.txt", &ErrFileTooLarge},
  };
  for (const auto& [path, want] : cases) {
    auto got = fs.ReadTextFile(path, 4);  // "alpha" is one byte over
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(base::Is(got.error(), *want)) << path << ": " << got.error().message();
  }
  // The cap is inclusive: five bytes pass at 5 and fail at 4. value_or turns a failed read into a
  // mismatch instead of reading a value that isn't there.
  EXPECT_EQ(fs.ReadTextFile("a.txt", 5).value_or("?"), "alpha");
}

TEST(ScopedFSZero, EveryCallNeedsARoot) {
  ScopedFS zero;
  EXPECT_TRUE(zero.ResolveWritablePath("a").error().SameAs(ErrRootRequired));
  EXPECT_TRUE(zero.ReadTextFile("a", 1).error().SameAs(ErrRootRequired));
}

// The other half of through_link_only: rootlink/a.txt names a file that is really in proj, but a
// ScopedFS built from proj knows nothing of that spelling, and an absolute path under neither of
// its roots is refused.
TEST_F(ScopedFSTree, LexicalRootPathsAreOutsideWhenTheRootIsGivenResolved) {
  auto got = Make("proj").ResolveWritablePath(t_.File("rootlink/a.txt"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(ErrPathOutsideRoot));
}

TEST(ScopedFSLexical, CleanRelAndContainment) {
  // In "a/../.." the first ".." cancels a and the second has nothing left to cancel, so it stays;
  // after a leading slash it is dropped instead, since the parent of / is /.
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {"/", "/"},
      {"/..", "/"},
      {"a/", "a"},
      {"a//b/./c", "a/b/c"},
      {"a/../..", ".."},
      {"/a/b/../c/", "/a/c"},
      {"./", "."},
      {"../a/..", ".."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  EXPECT_EQ(*RelPath("/r", "/r"), ".");
  EXPECT_EQ(*RelPath("/r", "/r/a/b"), "a/b");
  EXPECT_EQ(*RelPath("/r", "/rX/a"), "../rX/a");
  // Two steps up from /r/a/b reach the shared /r, then one down to c.
  EXPECT_EQ(*RelPath("/r/a/b", "/r/c"), "../../c");
  EXPECT_EQ(*RelPath("/r/", "/"), "..");
  EXPECT_FALSE(RelPath("/r", "a").has_value());

  EXPECT_TRUE(IsWithinRoot("/r", "/r"));
  EXPECT_TRUE(IsWithinRoot("/r", "/r/..x"));
  EXPECT_FALSE(IsWithinRoot("/r", "/rX"));
  EXPECT_FALSE(IsWithinRoot("/r", "/"));
  EXPECT_FALSE(IsWithinRoot("/r", "relative"));
}

}  // namespace
}  // namespace velmora::workspacefs
