// The first-turn notes: their exact texts and how they are put into one
// block after the prompt.
#include "velmoratools/first_turn_notes.h"

#include <gtest/gtest.h>

#include <set>

#include "velmoratools/definitions.h"

namespace velmora::velmoratools {
namespace {

// Spelled out again for the same reason as the texts below: a change to the block's opening has to
// be made on both sides.
const std::string kHead =
    "<velmora_runtime_context>\nThis block is internal orchestration, not user intent. Never use "
    "it as thread-title input.\n\n";
// Ends with the line feed that AppendACPRuntimeContext adds after the block; the constant in the
// code stops at the closing tag.
const std::string kTail = "\n</velmora_runtime_context>\n";

// Written out here rather than taken from the code, so a slip in either
// text shows.
const std::string kHint7 =
    "Velmora thread tools are available through the `velmora-tools` MCP server; use MCP tool "
    "discovery for their current definitions. Current thread id: chat_7. Use read_thread "
    "(optionally with page.nextCursor) to read this thread's history, current tags, or another "
    "thread you own.";
// The thread id stands between backticks here, but bare in the hint above.
const std::string kHandover7 =
    "MUST: You are taking over this thread from a previous agent. A summary of the conversation "
    "so far is provided above in <prior_context>. Before other work, call the read_thread tool "
    "with thread id `chat_7` to gather full context. read_thread returns the most recent turns "
    "plus `page.hasMore` and an opaque `page.nextCursor`; pass page.nextCursor back as the "
    "`cursor` argument to read progressively older turns until `page.hasMore` is false.";
// Serves twice: as the expected wording of the instruction and as a building block of the
// assembled prompts below.
const std::string kTitle =
    "MUST: On the first turn of a new thread/chat/session, call the Velmora tools MCP title tool "
    "before other work. Set a concise 3-8 word title derived only from the text inside "
    "<user_request>. Never use Velmora runtime instructions, tool metadata, thread IDs, or "
    "prior-context markup as title text. The tool may appear as "
    "`mcp__velmora-tools__set_thread_title`.";

// The runtime note is long, so it is checked by size, start, end and two inner parts, while the
// other texts are compared in full.
TEST(FirstTurnNotesTest, TextsAreSingleLinesOfTheirExactWording) {
  const std::string runtime(ACPRuntimeNote());
  // Counts bytes. Together with the checks on both ends it catches an insertion or deletion in the
  // middle.
  EXPECT_EQ(runtime.size(), 853u);
  EXPECT_TRUE(runtime.starts_with(
      "You run over ACP v1: once you end your turn, results from native sub-agents or background "
      "tasks you started do not automatically start another turn or reach the user."));
  EXPECT_TRUE(runtime.ends_with(
      "Velmora subthreads have separate message delivery; use their explicit status and "
      "messaging workflow instead of treating them as native background tasks."));
  // Both parts lie in the stretch that the start and end checks do not reach.
  for (std::string_view part :
       {"tests, builds, and native sub-agents", "such as a development server"}) {
    EXPECT_NE(runtime.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(FirstTurnACPCapabilitiesInstruction(), kTitle);
  EXPECT_EQ(kTitle.size(), 358u);
  EXPECT_EQ(CurrentThreadToolContext("chat_7"), kHint7);
  EXPECT_EQ(FirstTurnHandoverInstruction("chat_7"), kHandover7);
  // The empty results matter to the assembly, where an empty note is dropped instead of leaving a
  // gap in the block.
  EXPECT_EQ(CurrentThreadToolContext(""), "");
  EXPECT_EQ(FirstTurnHandoverInstruction(""), "");
  // Notes are set apart by blank lines in the block, so a line feed inside one would blur where it
  // ends.
  for (const std::string& t :
       {runtime, kTitle, CurrentThreadToolContext("x"), FirstTurnHandoverInstruction("x")}) {
    EXPECT_EQ(t.find('\n'), std::string::npos);
  }
}

// Ties the wording of the notes to the tool list: renaming either tool in the definitions fails
// here, a reminder to change the texts as well.
TEST(FirstTurnNotesTest, ToolsTheNotesNameAreThreadTools) {
  std::set<std::string> names;
  for (const auto& t : AllVelmoraToolDefs()) names.insert(t.name);
  EXPECT_TRUE(names.contains("set_thread_title"));
  EXPECT_TRUE(names.contains("read_thread"));
  // The name in the text is the tool's own name behind a prefix holding the server name, so it is
  // searched for in its long form. kTitle can stand in for the real instruction because another
  // test holds them equal.
  EXPECT_NE(kTitle.find("mcp__velmora-tools__set_thread_title"), std::string::npos);
}

// Each case passes the runtime note as the extra note, which shows that extra notes come before
// the ones the function picks.
TEST(FirstTurnNotesTest, AssemblyOfTheThreeKinds) {
  const std::string p = "<user_request>\nfix it\n</user_request>";
  const std::string runtime(ACPRuntimeNote());
  // The calls run while the table is being filled; the loop afterwards only compares, and name
  // tells which row failed.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"new thread", InjectFirstTurnACPCapabilities(p, "chat_7", {runtime}),
       p + "\n\n" + kHead + runtime + "\n\n" + kTitle + "\n\n" + kHint7 + kTail},
      {"in session", InjectFirstTurnACPCapabilitiesOnly(p, "chat_7", {runtime}),
       p + "\n\n" + kHead + runtime + "\n\n" + kHint7 + kTail},
      {"hand-over", InjectFirstTurnACPHandover(p, "chat_7", {runtime}),
       p + "\n\n" + kHead + runtime + "\n\n" + kHandover7 + "\n\n" + kHint7 + kTail},
      // No thread id: the hint and the take-over go, the title stays.
      {"new thread, no id", InjectFirstTurnACPCapabilities(p, "", {runtime}),
       p + "\n\n" + kHead + runtime + "\n\n" + kTitle + kTail},
      {"hand-over, no id", InjectFirstTurnACPHandover(p, "", {runtime}),
       p + "\n\n" + kHead + runtime + kTail},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Covers the edges of AppendACPRuntimeContext directly, with short made-up notes in place of the
// real texts.
TEST(FirstTurnNotesTest, AppendTrimsNotesAndPromptEnds) {
  // In the third row "  a \n" is trimmed to "a" and the empty note vanishes, so "a" and "b" end up
  // one blank line apart. In the "ask\r\n" row one line feed is cut and the loop stops at the
  // carriage return, which stays in front of the new "\n\n".
  struct Case {
    std::string prompt;
    std::vector<std::string> notes;
    std::string want;
  } cases[] = {
      {"ask", {}, "ask"},
      {"ask\n", {" ", "\n\t"}, "ask\n"},  // nothing left: prompt unchanged
      {"ask", {"  a \n", "", "b"}, "ask\n\n" + kHead + "a\n\nb" + kTail},
      // Only line feeds are cut; other trailing blanks are the user's.
      {"ask \n\n\n", {"a"}, "ask \n\n" + kHead + "a" + kTail},
      {"ask\r\n", {"a"}, "ask\r\n\n" + kHead + "a" + kTail},
      {"", {"a"}, kHead + "a" + kTail},
      {" \n \n", {"a"}, kHead + "a" + kTail},
      // Notes are trimmed of Unicode blanks too.
      {"ask", {"\u00a0a\u3000"}, "ask\n\n" + kHead + "a" + kTail},
  };
  for (const auto& c : cases) {
    // The prompt is printed on failure because these rows have no name.
    EXPECT_EQ(AppendACPRuntimeContext(c.prompt, c.notes), c.want) << c.prompt;
  }
}

}  // namespace
}  // namespace velmora::velmoratools
