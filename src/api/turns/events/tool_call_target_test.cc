/*
 * Feeds tables of tool calls to a normalizer and compares the whole target it returns, then checks
 * CleanPath, relPath and normalizeRawToolPath on their own. The rows pin which source wins when a
 * call carries several, and how the two roots turn a raw path into a display path and a root
 * label. Everything works on path text alone, so the paths need not exist on disk. Each table runs
 * in one loop that reports the failing row by its name or input, so a new rule needs only a new
 * row.
 */
#include "api/turns/events/tool_call_target.h"

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

// Rows fill this by position, so the member order matters. Members left out at the end stay empty
// and input_set stays false, which is how a row says that the call carried no input.
struct ToolCallTargetCall {
  std::string name, title, kind;
  bool input_set = false;
  std::string input;
  std::vector<chatpayload::Block> content;
  std::vector<ToolCallLocationBlock> locations;
};

std::optional<ToolCallTarget> Normalize(const ToolCallTargetNormalizer& n,
                                        const ToolCallTargetCall& c) {
  return n.NormalizeToolCall(c.name, c.title, c.kind, c.input_set, c.input, c.content, c.locations);
}

// Leaves the path members and root empty, so a command target that also picked up a path would not
// match.
ToolCallTarget Cmd(std::string c) { return {.kind = "command", .command = std::move(c)}; }
// Here raw is the path after trimming and URL decoding, not the JSON text: a file URL holding
// my%20file.txt is expected back with a plain space.
ToolCallTarget File(std::string raw, std::string display, std::string root) {
  return {.kind = "file", .raw_path = raw, .display_path = display, .root = root};
}

// A command tool takes cmd ahead of command, then falls back to a title such as "Run x", and
// reaches the path rules only when neither gives a command. For paths, filePath beats path, and a
// web URL under path ends the search: that row expects no target although its content and
// locations both name files.
TEST(NormalizeToolCall, Rules) {
  // The spaces around the first root check that roots are trimmed. The worktree lies inside the
  // project, so /w/s1/a.txt matches both and must be shown against the worktree as a.txt with root
  // "project", while /w/z is shown as z with root "workspace". The worktree directory itself is
  // shown as s1 under the project, not as a bare dot. A prefix must end at a path separator:
  // /w/s10/a is not inside /w/s1.
  const auto n = NewToolCallTargetNormalizer(" /w/s1 ", "/w");
  struct Case {
    const char* name;
    ToolCallTargetCall call;
    // An empty optional means that the call must yield no target, which differs from a target with
    // empty members.
    std::optional<ToolCallTarget> want;
  } cases[] = {
      {"bash name, command key",
       {"MyBASH", "", "other", true, R"({"command":"  ls -la "})"},
       Cmd("ls -la")},
      {"cmd before command", {"bash", "", "", true, R"({"command":"b","cmd":"a"})"}, Cmd("a")},
      {"execute, title Run", {"", "Run make test", "execute"}, Cmd("make test")},
      {"execute, title only run", {"", "run", "execute"}, Cmd("run")},
      {"command tool, JSON string input",
       {"terminal", "", "", true, R"("  git status ")"},
       Cmd("git status")},
      {"command tool, blank string input, title",
       {"terminal", "Run x", "", true, R"("  ")"},
       Cmd("x")},
      {"command tool without key and title goes to path rules",
       {"bash", "", "", true, R"({"path":"/w/s1/a.txt"})"},
       File("/w/s1/a.txt", "a.txt", "project")},
      {"command tool, unparsable input, title", {"bash", "Run ls", "", true, "{oops"}, Cmd("ls")},
      {"non-file URL in path gives nothing",
       {"Read",
        "",
        "read",
        true,
        R"({"path":"https://x.org/a.txt"})",
        {{.type = "text", .path = "/w/s1/b.txt"}},
        {{"/w/s1/c.txt"}}},
       std::nullopt},
      {"file URL with escaped space",
       {"Read", "", "read", true, R"({"file_path":"file:///w/s1/my%20file.txt"})"},
       File("/w/s1/my file.txt", "my file.txt", "project")},
      {"file URL decoded twice",
       {"Read", "", "", true, R"({"uri":"FILE:///w/s1/a%2520b"})"},
       File("/w/s1/a b", "a b", "project")},
      {"lone percent kept",
       {"Read", "", "", true, R"({"path":"/w/s1/100%"})"},
       File("/w/s1/100%", "100%", "project")},
      {"key order",
       {"Read", "", "", true, R"({"path":"/w/p.txt","filePath":"/w/s1/f.txt"})"},
       File("/w/s1/f.txt", "f.txt", "project")},
      {"content path",
       {"Edit", "", "", true, R"({"x":1})", {{.type = "text"}, {.path = "/w/z"}}},
       File("/w/z", "z", "workspace")},
      {"location uri",
       {"Edit", "", "", false, "", {}, {{""}, {"file:///w/s1/l.go"}}},
       File("/w/s1/l.go", "l.go", "project")},
      {"title Read file quoted with range",
       {"", "Read file 'src/a.go' (1-20)", "read"},
       File("src/a.go", "src/a.go", "project")},
      {"title Read file bare word", {"", "Read file README", "read"}, std::nullopt},
      {"title Edit with extension",
       {"", "Edit main.go", "edit"},
       File("main.go", "main.go", "project")},
      {"title Reading two words", {"", "Reading the notes.md", "read"}, std::nullopt},
      {"title tail with a letter", {"", "Read notes.md (lines 1-2)", "read"}, std::nullopt},
      {"title with backslash path",
       {"", "Write C:\\x\\y.txt", "edit"},
       File("C:\\x\\y.txt", "C:\\x\\y.txt", "project")},
      {"nothing at all", {"Tool", "", "other"}, std::nullopt},
      {"outside both roots",
       {"Read", "", "", true, R"({"path":"/etc//passwd"})"},
       File("/etc//passwd", "/etc/passwd", "external")},
      {"worktree itself is under the project",
       {"Read", "", "", true, R"({"path":"/w/s1"})"},
       File("/w/s1", "s1", "workspace")},
      {"relative with dot and doubled slash",
       {"Read", "", "", true, R"({"path":"./src//a.txt"})"},
       File("./src//a.txt", "src/a.txt", "project")},
      {"relative climbing out",
       {"Read", "", "", true, R"({"path":"../x/a.txt"})"},
       File("../x/a.txt", "../x/a.txt", "external")},
      {"sibling with shared prefix",
       {"Read", "", "", true, R"({"path":"/w/s10/a"})"},
       File("/w/s10/a", "s10/a", "workspace")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(n, c.call), c.want) << c.name;
  }
}

TEST(NormalizeToolCall, RootsDecideTheDisplay) {
  // A relative path has no root of its own, so it is credited to the worktree if there is one,
  // else to the project, else it is external. It is cleaned in all three cases, and the raw path
  // keeps its spelling.
  ToolCallTargetCall rel{"Read", "", "", true, R"({"path":"./src//a.txt"})"};
  EXPECT_EQ(Normalize(NewToolCallTargetNormalizer("", "/w"), rel),
            File("./src//a.txt", "src/a.txt", "workspace"));
  EXPECT_EQ(Normalize(NewToolCallTargetNormalizer("", ""), rel),
            File("./src//a.txt", "src/a.txt", "external"));
}

// A leading ".." is kept in a relative path but dropped at the root: a/b/../../.. cancels a and b
// and leaves "..", while /../a becomes /a.
TEST(LexicalPaths, CleanAndRel) {
  struct CleanCase {
    const char* in;
    const char* want;
  } clean[] = {
      {"", "."},
      {"/", "/"},
      {"a/", "a"},
      {"//a//b/", "/a/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"./a/./b", "a/b"},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"/a/b/..", "/a"},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  // From /w/s1 to /w/s2/x the shared part is /w, so the result climbs once and descends: ../s2/x.
  // From ../a to b there is no answer, because the name of the directory to come back down into is
  // not known from the text.
  struct RelCase {
    const char* base;
    const char* target;
    std::optional<std::string> want;
  } rel[] = {
      {"/w/s1", "/w/s1/src/a", "src/a"}, {"/w/s1/", "/w/s1", "."}, {"/w/s1", "/w", ".."},
      {"/w/s1", "/w/s2/x", "../s2/x"},   {"/", "/a", "a"},         {"w", "/a", std::nullopt},
      {"../a", "b", std::nullopt},       {"a", "a/b/", "b"},
  };
  for (const auto& c : rel)
    EXPECT_EQ(relPath(c.base, c.target), c.want) << c.base << " " << c.target;
}

// Decoding runs twice for file URLs: %25zz first becomes %zz, and since zz is not hex the second
// pass fails and the first result stands.
TEST(NormalizeRawToolPath, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  ", ""},
      {" /a/b ", "/a/b"},
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"http://x/a", ""},
      {"mailto:x@y", ""},
      {"%", "%"},
      {"a b/%zz", "a b/%zz"},
      {"file:///tmp/%25zz", "/tmp/%zz"},  // second decoding fails: kept as parsed
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRawToolPath(c.in), c.want) << c.in;
}

TEST(NormalizeToolCall, DeepInputIsNotWalked) {
  // Nesting beyond the parser's cap is a parse failure, which only moves the
  // call on to the next rule.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // The only root is passed as the worktree, so the relative a.txt taken from the title is
  // labelled "project".
  const auto n = NewToolCallTargetNormalizer("/w", "");
  EXPECT_EQ(n.NormalizeToolCall("bash", "Run ls", "", true, deep, {}, {}), Cmd("ls"));
  EXPECT_EQ(n.NormalizeToolCall("Read", "Read a.txt", "", true, deep, {}, {}),
            File("a.txt", "a.txt", "project"));
}

}  // namespace
}  // namespace velmora::api
