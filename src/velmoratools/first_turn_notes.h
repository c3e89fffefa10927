// The notes an agent gets with the first prompt of its process: the runtime
// note on how turns end over ACP, and, when the product's tool server is
// mounted, the thread-title or take-over instruction and the hint on the
// thread tools. Each is one line; they are put into one block that the
// agent is told is orchestration, not the user's words.
//
//   std::string text = InjectFirstTurnACPCapabilities(
//       "<user_request>\nfix it\n</user_request>", "chat_1", {ACPRuntimeNote()});
//   // the request, a blank line, <velmora_runtime_context>...</velmora_runtime_context>\n
//
// The tool names the texts mention are those of AllVelmoraToolDefs().
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::velmoratools {

// Always the first note of a first prompt.
std::string_view ACPRuntimeNote();
// Asks for a thread title before other work; for a new thread only.
std::string_view FirstTurnACPCapabilitiesInstruction();
// Where the thread tools are and which thread is this one; empty for an
// empty thread id.
std::string CurrentThreadToolContext(std::string_view thread_id);
// Asks an agent taking over a thread to read it first; empty for an empty
// thread id.
std::string FirstTurnHandoverInstruction(std::string_view thread_id);

// The extra notes, then the title instruction and the thread-tools hint.
std::string InjectFirstTurnACPCapabilities(std::string_view prompt, std::string_view thread_id,
                                           const std::vector<std::string>& extra_notes);
// The extra notes, then the thread-tools hint.
std::string InjectFirstTurnACPCapabilitiesOnly(std::string_view prompt, std::string_view thread_id,
                                               const std::vector<std::string>& extra_notes);
// The extra notes, then the take-over instruction and the thread-tools hint.
std::string InjectFirstTurnACPHandover(std::string_view prompt, std::string_view thread_id,
                                       const std::vector<std::string>& extra_notes);
// The prompt with the notes (trimmed, blank ones dropped) in a runtime
// context block after it; the prompt unchanged when no note is left.
std::string AppendACPRuntimeContext(std::string_view prompt, const std::vector<std::string>& notes);

}  // namespace velmora::velmoratools
