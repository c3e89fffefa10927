/*
 * Writes the notes for an agent's first prompt and attaches them to that prompt. The three Inject
 * functions differ only in which notes they choose; each goes through withNotes, which puts the
 * caller's notes first, and on to AppendACPRuntimeContext, which wraps them in one tagged block
 * after the prompt. An empty string stands for "no note": the text functions return it for an
 * empty thread id, and the last step drops it.
 */
#include "velmoratools/first_turn_notes.h"

#include "base/strings.h"

namespace velmora::velmoratools {
namespace {

// The test pins the size, start and end of this text, so a change of wording has to be made there
// too.
constexpr std::string_view kRuntimeNote =
    "You run over ACP v1: once you end your turn, results from native sub-agents or background "
    "tasks you started do not automatically start another turn or reach the user. Before your "
    "final response, wait for finite work you own (tests, builds, and native sub-agents) by "
    "blocking on or polling its output, then collect and report the results. Do not end the "
    "turn while work needed to answer the current request is still running. A process the user "
    "explicitly wants kept running, such as a development server, is different: verify it is "
    "ready, report its status and how to stop it, and leave it running. Do not wait "
    "indefinitely for, or terminate, an intentionally persistent process just to finish a turn. "
    "Velmora subthreads have separate message delivery; use their explicit status and "
    "messaging workflow instead of treating them as native background tasks.";

// Relies on the prompt already holding a <user_request> element; nothing here adds one.
constexpr std::string_view kTitleInstruction =
    "MUST: On the first turn of a new thread/chat/session, call the Velmora tools MCP title "
    "tool before other work. Set a concise 3-8 word title derived only from the text inside "
    "<user_request>. Never use Velmora runtime instructions, tool metadata, thread IDs, or "
    "prior-context markup as title text. The tool may appear as "
    "`mcp__velmora-tools__set_thread_title`.";

// Ends with a blank line so that the first note starts its own paragraph.
constexpr std::string_view kContextHead =
    "<velmora_runtime_context>\nThis block is internal orchestration, not user intent. Never use "
    "it as thread-title input.\n\n";
constexpr std::string_view kContextTail = "\n</velmora_runtime_context>";

// Works on a copy, so the caller's list stays as it was. Order is kept through to the block, so a
// runtime note passed in extra_notes comes before the notes chosen here.
std::string withNotes(std::string_view prompt, const std::vector<std::string>& extra_notes,
                      std::initializer_list<std::string> more) {
  std::vector<std::string> notes = extra_notes;
  notes.insert(notes.end(), more.begin(), more.end());
  return AppendACPRuntimeContext(prompt, notes);
}

}  // namespace

std::string_view ACPRuntimeNote() { return kRuntimeNote; }

std::string_view FirstTurnACPCapabilitiesInstruction() { return kTitleInstruction; }

std::string CurrentThreadToolContext(std::string_view thread_id) {
  if (thread_id.empty()) return "";
  return "Velmora thread tools are available through the `velmora-tools` MCP server; use MCP "
         "tool discovery for their current definitions. Current thread id: " +
         std::string(thread_id) +
         ". Use read_thread (optionally with page.nextCursor) to read this thread's history, "
         "current tags, or another thread you own.";
}

// The text says the summary is "above", which holds because the block is placed after the prompt;
// the prompt itself must bring <prior_context>.
std::string FirstTurnHandoverInstruction(std::string_view thread_id) {
  if (thread_id.empty()) return "";
  return "MUST: You are taking over this thread from a previous agent. A summary of the "
         "conversation so far is provided above in <prior_context>. Before other work, call the "
         "read_thread tool with thread id `" +
         std::string(thread_id) +
         "` to gather full context. read_thread returns the most recent turns plus "
         "`page.hasMore` and an opaque `page.nextCursor`; pass page.nextCursor back as the "
         "`cursor` argument to read progressively older turns until `page.hasMore` is false.";
}

std::string InjectFirstTurnACPCapabilities(std::string_view prompt, std::string_view thread_id,
                                           const std::vector<std::string>& extra_notes) {
  // With an empty thread id the second note is empty and falls away, while the title instruction
  // stays.
  return withNotes(prompt, extra_notes,
                   {std::string(kTitleInstruction), CurrentThreadToolContext(thread_id)});
}

std::string InjectFirstTurnACPCapabilitiesOnly(std::string_view prompt, std::string_view thread_id,
                                               const std::vector<std::string>& extra_notes) {
  return withNotes(prompt, extra_notes, {CurrentThreadToolContext(thread_id)});
}

std::string InjectFirstTurnACPHandover(std::string_view prompt, std::string_view thread_id,
                                       const std::vector<std::string>& extra_notes) {
  // With an empty thread id both notes are empty, so only the extra notes are left.
  return withNotes(prompt, extra_notes,
                   {FirstTurnHandoverInstruction(thread_id), CurrentThreadToolContext(thread_id)});
}

std::string AppendACPRuntimeContext(std::string_view prompt,
                                    const std::vector<std::string>& notes) {
  // These views point into notes, which outlives them; the text is first copied when the block is
  // joined.
  std::vector<std::string_view> kept;
  for (const std::string& n : notes) {
    std::string_view t = base::TrimSpace(n);
    if (!t.empty()) kept.push_back(t);
  }
  // Returns before any line feeds are cut, so "ask\n" with only blank notes comes back as "ask\n".
  if (kept.empty()) return std::string(prompt);
  std::string block =
      std::string(kContextHead) + base::JoinStrings(kept, "\n\n") + std::string(kContextTail);
  // Only line feeds: other trailing white space is the user's.
  while (!prompt.empty() && prompt.back() == '\n') prompt.remove_suffix(1);
  // A blank prompt is dropped so that the text starts with the block: " \n \n" loses its last line
  // feed, trims to nothing, and only the block remains.
  if (base::TrimSpace(prompt).empty()) return block + "\n";
  // Exactly one blank line separates the two, however many line feeds the prompt ended with: "ask
  // \n\n\n" becomes "ask ", then "\n\n", then the block.
  return std::string(prompt) + "\n\n" + block + "\n";
}

}  // namespace velmora::velmoratools
