// read_file, write_file, list_files, search_files and edit_file on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/shell_pattern.h"
#include "base/testing.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {
namespace {

namespace fs = std::filesystem;

// Drives the file tools against real files in a temporary directory, mostly by name through a
// registry. Tests plant files with t_.Write, pass JSON arguments to Call and compare the complete
// answer text, so one table can mix successes and refusals. Read and Mode look at the disk
// directly and so confirm what a tool really left there. SetUp roots the tools at t_; the test
// with planted pipes swaps in a registry rooted one level lower, and the edit test ends by calling
// a handler directly with a cancelled context.
class BuiltinToolsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = mcp::NewToolRegistry();
    ASSERT_TRUE(RegisterFileTools(*reg_, NewPathValidator(t_.path())).has_value());
  }
  // The answer's text, or "ERR: <text>" for an error result.
  std::string Call(const char* tool, const std::string& args) {
    // A failed Execute and an error result get different prefixes, so a handler that fails
    // outright cannot pass for an expected refusal. Empty content reads as "".
    auto r = reg_->Execute(base::Context::Background(), tool, args);
    if (!r) return "CALL FAILED: " + r.error().message();
    std::string text = r->content.empty() ? "" : r->content[0].text;
    return r->is_error ? "ERR: " + text : text;
  }
  std::string Read(const std::string& rel) {
    // Binary mode keeps carriage returns as they are. A file that cannot be opened reads as "".
    std::ifstream in(t_.File(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  mode_t Mode(const std::string& rel) {
    struct stat st;
    ::stat(t_.File(rel).c_str(), &st);
    // The mask drops the file type bits, leaving a value that compares with 0755 and the like.
    return st.st_mode & 0777;
  }

  // Declared before reg_, so on teardown the fixture lets go of the registry before the directory
  // object is destroyed.
  base::testing::TempDir t_;
  std::shared_ptr<mcp::ToolRegistry> reg_;
};

TEST_F(BuiltinToolsFiles, ReadWindowsAndLimits) {
  t_.Write("seven.txt", "1\n2\n3\n4\n5\n6\n7\n");
  t_.Write("crlf.txt", "a\r\nb\r\nc\r\n");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":"seven.txt","start_line":3,"end_line":5})", "3\n4\n5"},
      {R"({"path":"seven.txt"})", "1\n2\n3\n4\n5\n6\n7\n"},
      {R"({"path":"seven.txt","start_line":0,"end_line":2})", "1\n2"},
      {R"({"path":"seven.txt","start_line":6})", "6\n7"},
      {R"({"path":"seven.txt","start_line":9})", ""},
      {R"({"path":"seven.txt","start_line":5,"end_line":3})", ""},
      {R"({"path":"crlf.txt","start_line":1,"end_line":2})", "a\nb"},
      {R"({"path":"crlf.txt"})", "a\r\nb\r\nc\r\n"},
      {R"({"path":""})", "ERR: path is required"},
      {R"({"path":"."})", "ERR: path is not a file"},
      {R"({"path":"nope.txt"})", "ERR: file not found"},
      {R"({"path":"../x"})", "ERR: path traversal not allowed"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(Call("read_file", args), want) << args;

  // The limit is inclusive: kMaxFileSize bytes are read in full, and one more byte refuses the
  // file instead of cutting it.
  std::string exact(kMaxFileSize, 'x');
  t_.Write("exact.bin", exact);
  EXPECT_EQ(Call("read_file", R"({"path":"exact.bin"})").size(), exact.size());
  t_.Write("big.bin", exact + "y");
  EXPECT_EQ(Call("read_file", R"({"path":"big.bin"})"), "ERR: file exceeds size limit");

  t_.Write("long.txt", "ok\n" + std::string(65535, 'a') + "\n");
  EXPECT_EQ(Call("read_file", R"({"path":"long.txt","start_line":2,"end_line":2})").size(), 65535u);
  t_.Write("longer.txt", "ok\n" + std::string(65535, 'b') + "\r\n");
  EXPECT_TRUE(Call("read_file", R"({"path":"longer.txt","start_line":1})").starts_with("ERR: "));
  // Without a window no line limit applies: 3 + 65535 + 2 = 65540 bytes.
  EXPECT_EQ(Call("read_file", R"({"path":"longer.txt"})").size(), 65540u);
}

TEST_F(BuiltinToolsFiles, WriteKeepsModeCreatesDirsAndNeverShowsHalfAFile) {
  // Without create_directories a missing parent is noticed only when the new content is staged,
  // hence the temp file wording.
  EXPECT_TRUE(Call("write_file", R"({"path":"a/b/c.txt","content":"x"})")
                  .starts_with("ERR: create temp file: "));
  EXPECT_EQ(Call("write_file", R"({"path":"a/b/c.txt","content":"xyz","create_directories":true})"),
            "Successfully wrote 3 bytes to a/b/c.txt");
  // A newly created file gets 0644; the script below shows that an existing file keeps its own
  // mode.
  EXPECT_EQ(Mode("a/b/c.txt"), 0644u);
  EXPECT_EQ(Call("write_file", R"({"path":"empty.txt","content":""})"),
            "Successfully wrote 0 bytes to empty.txt");

  t_.Write("run.sh", "#!/bin/sh\n");
  ::chmod(t_.File("run.sh").c_str(), 0755);
  // The JSON escapes become single newlines before the bytes are counted: 9 + 1 + 4 + 1 = 15.
  EXPECT_EQ(Call("write_file", R"({"path":"run.sh","content":"#!/bin/sh\necho\n"})"),
            "Successfully wrote 15 bytes to run.sh");
  EXPECT_EQ(Mode("run.sh"), 0755u);

  fs::create_directories(t_.File("adir"));
  // Refused before anything is staged.
  EXPECT_EQ(Call("write_file", R"({"path":"adir","content":"x"})"), "ERR: path is not a file");
  // Looks for staging files left in the root after the successful and the refused writes above.
  for (const auto& e : fs::directory_iterator(t_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".write_file_")) << e.path();
  }

  // A reader racing many rewrites sees one whole version or the other.
  const std::string v1(200000, '1'), v2(300000, '2');
  // Written before the thread starts, so the first read already finds a complete version.
  t_.Write("race.txt", v1);
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 30; ++i) {
      // The versions differ in both length and digit, so a truncated or mixed file equals neither.
      const std::string& v = i % 2 ? v1 : v2;
      Call("write_file", R"({"path":"race.txt","content":")" + v + "\"}");
    }
    done = true;
  });
  int reads = 0;
  // The second condition forces at least one read even if the writer finishes first.
  while (!done || reads == 0) {
    std::string got = Read("race.txt");
    ASSERT_TRUE(got == v1 || got == v2) << "half-written file of " << got.size() << " bytes";
    ++reads;
  }
  writer.join();
}

TEST_F(BuiltinToolsFiles, ListFilesPatternsAndCaps) {
  t_.Write("b.md", "");
  t_.Write("a.txt", "");
  t_.Write("docs.md/readme.md", "");
  t_.Write("src/x.md", "");
  // Without arguments the root is listed, sorted by name, with a slash after directories and
  // without their contents.
  EXPECT_EQ(Call("list_files", "{}"), "a.txt\nb.md\ndocs.md/\nsrc/");
  // The pattern is matched against the name without the slash, which is why the directory docs.md/
  // is listed.
  EXPECT_EQ(Call("list_files", R"({"pattern":"*.md"})"), "b.md\ndocs.md/");
  // A recursive listing gives files only, so docs.md itself is gone, and matches the pattern
  // against the last path component, so src/x.md fits "*.md".
  EXPECT_EQ(Call("list_files", R"({"pattern":"*.md","recursive":true})"),
            "b.md\ndocs.md/readme.md\nsrc/x.md");
  // Answers give paths relative to the root, not to the listed directory, so they can be passed to
  // the next call.
  EXPECT_EQ(Call("list_files", R"({"path":"src"})"), "src/x.md");
  EXPECT_EQ(Call("list_files", R"({"pattern":"*.zz"})"), "(no files found)");
  EXPECT_EQ(Call("list_files", R"({"pattern":"["})"), "ERR: invalid glob pattern");
  EXPECT_EQ(Call("list_files", R"({"path":"a.txt"})"), "ERR: path is not a directory");

  // Padding to four digits makes name order equal number order, so the 1000th entry is f0999.
  for (int i = 0; i < 1500; ++i) t_.Write(fmt::format("many/f{:04}", i), "");
  std::string listed = Call("list_files", R"({"path":"many"})");
  // 1000 names joined by newlines hold 999 of them. A flat listing is cut at the cap, while the
  // recursive one below fails.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 999);
  EXPECT_TRUE(listed.ends_with("many/f0999"));
  EXPECT_EQ(Call("list_files", R"({"path":"many","recursive":true})"),
            "ERR: result limit exceeded (1000 files)");
}

// What a command or terminal can plant in a workspace. Every call answers
// within a second with its own error (a blocking open of the pipe would
// wait for a writer for ever), and nothing appears outside the root.
TEST_F(BuiltinToolsFiles, HostileEntriesAnswerAtOnceAndWritesStayInside) {
  // The workspace is a subdirectory of t_, so anything written outside it would turn up next to
  // ws, where the end of the test looks.
  t_.Write("ws/notes.txt", "needle here\n");
  t_.Write("ws/sub/deep.txt", "needle deep\n");
  const std::string ws = t_.File("ws");
  ASSERT_TRUE(base::testing::MakeFifo(ws + "/pipe"));
  // Named .txt so that it passes the "*.txt" filter of the second search and has to be skipped for
  // its type, not its name.
  ASSERT_TRUE(base::testing::MakeFifo(ws + "/sub/pipe.txt"));
  ASSERT_TRUE(base::testing::MakeSocketFile(ws + "/sock"));
  ASSERT_EQ(::symlink("pipe", (ws + "/link-to-pipe").c_str()), 0);
  // Replaces the registry from SetUp, whose root is t_ itself, with one confined to ws.
  reg_ = mcp::NewToolRegistry();
  ASSERT_TRUE(RegisterFileTools(*reg_, NewPathValidator(ws)).has_value());
  struct Case {
    const char* tool;
    const char* args;
    std::string want;
  } cases[] = {
      {"read_file", R"({"path":"pipe"})", "ERR: path is not a file"},
      {"read_file", R"({"path":"sock"})", "ERR: path is not a file"},
      {"read_file", R"({"path":"sub/pipe.txt","start_line":1})", "ERR: path is not a file"},
      {"edit_file", R"({"path":"pipe","edits":[{"old_text":"a","new_text":"b"}]})",
       "ERR: path is not a file"},
      {"search_files", R"({"pattern":"needle"})",
       "notes.txt:1: needle here\nsub/deep.txt:1: needle deep\n"},
      {"search_files", R"({"pattern":"needle","file_pattern":"*.txt"})",
       "notes.txt:1: needle here\nsub/deep.txt:1: needle deep\n"},
      {"write_file", R"({"path":".","content":"x"})", "ERR: path is not a file"},
      {"write_file", R"({"path":"sub/..","content":"x","create_directories":true})",
       "ERR: path is not a file"},
      {"write_file", R"({"path":"sub","content":"x"})", "ERR: path is not a file"},
      {"write_file", R"({"path":"pipe","content":"x"})", "ERR: path is not a file"},
      {"write_file", R"({"path":"sock","content":"x"})", "ERR: path is not a file"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a call that never answers cannot pass with the previous case's text.
    std::string got;
    EXPECT_TRUE(base::testing::FinishesWithin(
        std::chrono::seconds(1), [&] { got = Call(c.tool, c.args); },
        [&] {
          // Both pipes are released, since a stuck call could be waiting on either.
          base::testing::UnblockFifo(ws + "/pipe");
          base::testing::UnblockFifo(ws + "/sub/pipe.txt");
        }))
        << c.tool << " " << c.args;
    EXPECT_EQ(got, c.want) << c.tool << " " << c.args;
  }
  // Nothing was created beside the root, and the planted entries are as
  // they were.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(t_.path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"ws"});
  // A write that renamed a staged file over these names would have turned them into regular files,
  // so their types are checked as well as the error texts.
  EXPECT_TRUE(fs::is_fifo(ws + "/pipe"));
  EXPECT_TRUE(fs::is_socket(ws + "/sock"));
  EXPECT_TRUE(fs::is_directory(ws + "/sub"));
}

// Name patterns count characters, not bytes.
TEST_F(BuiltinToolsFiles, PatternsMatchCharactersNotBytes) {
  t_.Write("\xc3\xa9.md", "caf\xc3\xa9\n");
  t_.Write("ab.md", "x\n");
  EXPECT_EQ(Call("list_files", R"({"pattern":"?.md"})"), "\xc3\xa9.md");
  EXPECT_EQ(Call("list_files", R"({"pattern":"?.md","recursive":true})"), "\xc3\xa9.md");
  EXPECT_EQ(Call("search_files", R"({"pattern":"caf","file_pattern":"[\u00e9].md"})"),
            "\xc3\xa9.md:1: caf\xc3\xa9\n");
}

// A pattern has to cover the whole name, and neither * nor ? matches a slash. For "*a*b" the stars
// take "x" and "xx" of "xaxxb", but in "xaxxbc" the final c is left over, so there is no match.
TEST(BuiltinToolsGlob, MatcherTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.go", "main.go", true},
      {"*.go", "main.gox", false},
      {"*", "a/b", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*a*b", "xaxxb", true},
      {"*a*b", "xaxxbc", false},
      {"", "", true},
      {"*", "", true},
      {"[]]", "]", false},
      // One character is one code point, not one byte.
      {"?.md", "\xc3\xa9.md", true},
      {"[\xc3\xa9]x", "\xc3\xa9x", true},
      {"??.md", "\xc3\xa9.md", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::MatchShellPattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
  // Malformed patterns: a class left open, a range without its end, a trailing backslash and an
  // empty class.
  for (const char* bad : {"[", "[a-", "\\", "a[", "[]"})
    EXPECT_FALSE(base::ValidShellPattern(bad)) << bad;
  // The escaped bracket is a literal and opens no class.
  for (const char* good : {"*.go", "[a-z]*", "\\[x", "?"})
    EXPECT_TRUE(base::ValidShellPattern(good)) << good;
}

TEST_F(BuiltinToolsFiles, SearchFilesLimitsCutsAndSkips) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "needle\n";
  t_.Write("a/hundred.txt", hundred);
  // A max_results of 0 falls back to 100, exactly the number of matches in the file; reaching the
  // cap is enough for the closing notice.
  std::string out = Call("search_files", R"({"pattern":"needle","max_results":0})");
  // 100 match lines end in a newline and the blank line before the notice adds one more; the
  // notice itself has none.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 101);
  EXPECT_TRUE(out.starts_with("a/hundred.txt:1: needle\n"));
  EXPECT_TRUE(out.ends_with("a/hundred.txt:100: needle\n\n(showing first 100 matches)"));

  t_.Write("b/long.txt", "needle early\n" + std::string(70000, 'n') + "\n");
  t_.Write("c/wide.go", "needle " + std::string(300, 'w') + "\n");
  t_.Write("c/other.txt", "needle\n");
  EXPECT_EQ(Call("search_files", R"({"pattern":"needle","path":"b"})"), "No matches found");
  // A shown line is cut at 200 bytes: the 7 of "needle " and 193 of the w's, then three dots.
  EXPECT_EQ(Call("search_files", R"({"pattern":"needle","path":"c","file_pattern":"*.go"})"),
            "c/wide.go:1: needle " + std::string(193, 'w') + "...\n");
  EXPECT_EQ(Call("search_files", R"({"pattern":"^needle$","path":"c","max_results":5000})"),
            "c/other.txt:1: needle\n");
  EXPECT_EQ(Call("search_files", R"({"pattern":"("})"), "ERR: invalid regex pattern");
  EXPECT_EQ(Call("search_files", R"({"pattern":"x","file_pattern":"["})"),
            "ERR: invalid glob pattern");
  EXPECT_EQ(Call("search_files", R"({"pattern":""})"), "ERR: pattern is required");

  // A link is searched only when it ends at a file inside the workspace.
  base::testing::TempDir outside;
  outside.Write("secret.txt", "needle outside\n");
  ::symlink(outside.File("secret.txt").c_str(), t_.File("c/out_link").c_str());
  ::symlink("other.txt", t_.File("c/in_link").c_str());
  // in_link is reported under its own name and sorts before its target. The $ keeps wide.go out,
  // where more text follows the word.
  EXPECT_EQ(Call("search_files", R"({"pattern":"needle$","path":"c"})"),
            "c/in_link:1: needle\nc/other.txt:1: needle\n");
}

TEST_F(BuiltinToolsFiles, EditFileTable) {
  // Edits are located in the original text before one is applied: "abc" and "cde" in "abcdef" give
  // an overlap error, not a missing second text. Ranges that merely touch are fine. Edits are
  // checked in the order given, so a missing edits[0] is reported before a duplicate in edits[1],
  // and "aa" counts twice in "aaa" because occurrences may overlap.
  struct Case {
    const char* name;
    std::string before;
    std::string edits;  // JSON array
    std::string want;   // answer text
    std::string after;  // file afterwards
  } cases[] = {
      {"reverse order, diff in file order", "one\ntwo\nthree\n",
       R"([{"old_text":"three","new_text":"3"},{"old_text":"one","new_text":"1"}])",
       "Successfully applied 2 edit(s) to f.txt\n\nDiff:\n--- f.txt\n+++ "
       "f.txt\n-one\n+1\n-three\n+3",
       "1\ntwo\n3\n"},
      {"two lines into one", "alpha\nbeta\nrest\n",
       R"([{"old_text":"alpha\nbeta\n","new_text":"gamma\n"}])",
       "Successfully applied 1 edit(s) to f.txt\n\nDiff:\n--- f.txt\n+++ "
       "f.txt\n-alpha\n-beta\n+gamma",
       "gamma\nrest\n"},
      {"deletion shows a lone plus", "keep drop", R"([{"old_text":" drop","new_text":""}])",
       "Successfully applied 1 edit(s) to f.txt\n\nDiff:\n--- f.txt\n+++ f.txt\n- drop\n+", "keep"},
      {"touching ranges", "abcd",
       R"([{"old_text":"ab","new_text":"X"},{"old_text":"cd","new_text":"Y"}])",
       "Successfully applied 2 edit(s) to f.txt\n\nDiff:\n--- f.txt\n+++ f.txt\n-ab\n+X\n-cd\n+Y",
       "XY"},
      {"carriage returns stay", "a\r\nb\r\n", R"([{"old_text":"a\r\n","new_text":"c\r\n"}])",
       "Successfully applied 1 edit(s) to f.txt\n\nDiff:\n--- f.txt\n+++ f.txt\n-a\r\n+c\r",
       "c\r\nb\r\n"},
      {"not found", "abc", R"([{"old_text":"zz","new_text":"y"}])",
       "ERR: edits[0].old_text not found", "abc"},
      {"found twice", "x.x.",
       R"([{"old_text":"q","new_text":"q"},{"old_text":"x.","new_text":"y"}])",
       "ERR: edits[0].old_text not found", "x.x."},
      {"found twice, second edit", "x.x.",
       R"([{"old_text":"x.x","new_text":"q"},{"old_text":"x.","new_text":"y"}])",
       "ERR: edits[1].old_text appears more than once; provide a larger unique exact match",
       "x.x."},
      {"overlapping occurrences", "aaa", R"([{"old_text":"aa","new_text":"b"}])",
       "ERR: edits[0].old_text appears more than once; provide a larger unique exact match", "aaa"},
      {"overlapping edits", "abcdef",
       R"([{"old_text":"abc","new_text":"1"},{"old_text":"cde","new_text":"2"}])",
       "ERR: edits overlap; merge nearby changes into one exact replacement", "abcdef"},
      {"no change", "same", R"([{"old_text":"same","new_text":"same"}])",
       "ERR: edits did not change ./f.txt", "same"},
      {"empty old text", "abc", R"([{"old_text":"","new_text":"x"}])",
       "ERR: edits[0].old_text is required", "abc"},
      {"no edits", "abc", R"([])", "ERR: at least one edit is required", "abc"},
  };
  for (const Case& c : cases) {
    // Restores the file for each case. The mode 0750 differs from the 0644 of a new file, so a
    // lost mode would show.
    t_.Write("f.txt", c.before);
    ::chmod(t_.File("f.txt").c_str(), 0750);
    // This case spells the path differently to show that the error repeats it as the caller wrote
    // it.
    std::string path = std::string(c.name) == "no change" ? "./f.txt" : "f.txt";
    EXPECT_EQ(Call("edit_file", R"({"path":")" + path + R"(","edits":)" + c.edits + "}"), c.want)
        << c.name;
    // For a refused edit, after equals before: one bad edit leaves the whole file alone.
    EXPECT_EQ(Read("f.txt"), c.after) << c.name;
    EXPECT_EQ(Mode("f.txt"), 0750u) << c.name;
  }
  // The text to replace does not occur here either, so the answer shows that size is checked
  // before the search.
  t_.Write("big.txt", std::string(kMaxFileSize + 1, 'x'));
  EXPECT_EQ(Call("edit_file", R"({"path":"big.txt","edits":[{"old_text":"y","new_text":"z"}]})"),
            "ERR: file exceeds size limit");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // Called directly because Call passes a background context, which cannot be cancelled.
  auto handler = MakeEditFileHandler(NewPathValidator(t_.path()));
  t_.Write("f.txt", "abc");
  auto r = handler(ctx, R"({"path":"f.txt","edits":[{"old_text":"a","new_text":"z"}]})");
  // Cancellation comes back as a failed result that still matches ErrCanceled, not as error text
  // for the caller, and the file stays unwritten.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(Read("f.txt"), "abc");
}

}  // namespace
}  // namespace velmora::tools
