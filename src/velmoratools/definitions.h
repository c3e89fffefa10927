// The eight thread tools' definitions: names, titles, descriptions, input
// and output schemas and the four behaviour hints.
//
// The runner offers exactly these to a direct-model turn and forwards their
// calls to the server, which runs them; both sides take the list from here
// so they never drift apart.
//
//   for (const llm::Tool& t : velmoratools::AllVelmoraToolDefs()) offer(t);
//
// Thread-safety: pure; every call builds a new list.
#pragma once

#include <vector>

#include "providers/llm/types.h"

namespace velmora::velmoratools {

// set_thread_title, velmora_AskUserQuestion, read_thread, list_threads,
// list_projects, add_thread_tag, remove_thread_tag, list_workspace_tags.
std::vector<llm::Tool> AllVelmoraToolDefs();

}  // namespace velmora::velmoratools
