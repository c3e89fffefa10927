/*
 * Builds what a direct-model turn needs to offer tools: a registry confined to one worktree, an
 * executor over it, and the kind, policy and prompt text of its tools. Registration runs first,
 * the sorted listing is taken from the finished registry, and kinds are collected before the
 * policies derived from them. promptToolsFor then picks and orders the tools that the system
 * prompt describes, using the metadata table stored in the environment.
 */
#include "api/turns/llm/llm_tool_environment.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "mcp/tools/tools.h"
#include "velmoratools/definitions.h"

namespace velmora::api {

namespace {

// Linear search by exact name; a name without a definition gives an empty description, not an
// error.
std::string descriptionOf(std::string_view name) {
  for (const llm::Tool& t : velmoratools::AllVelmoraToolDefs()) {
    if (t.name == name) return t.description;
  }
  return "";
}

// The rank is the name's index in the list, 0 to 8, and 9 puts an unlisted name after them all.
// The 9 is the list's length, so it has to grow with the list: with a tenth entry, that entry
// would tie with unlisted names.
int rankOf(const std::string& name) {
  static const std::vector<std::string> order = {"set_thread_title", "velmora_AskUserQuestion",
                                                 "read_attachment",  "read_file",
                                                 "list_files",       "search_files",
                                                 "edit_file",        "write_file",
                                                 "execute_command"};
  auto it = std::find(order.begin(), order.end(), name);
  return it == order.end() ? 9 : static_cast<int>(it - order.begin());
}

// Matching is exact and case-sensitive: "fetch" stays "fetch", "websearch" becomes "search", and
// both "Read" and an empty kind become "other".
std::string policyKindFor(const std::string& kind) {
  static const std::set<std::string> same = {"read",   "edit",  "move",  "delete",
                                             "search", "fetch", "think", "execute"};
  if (same.contains(kind)) return kind;
  if (kind == "websearch") return "search";
  return "other";
}

}  // namespace

std::map<std::string, LLMToolPromptMetadata> directLLMToolPromptMetadataByName() {
  // Two rows take their text from the tool's own definition through descriptionOf, so the prompt
  // and the definition cannot drift apart. The other rows carry prompt wording written here.
  std::vector<LLMToolPromptMetadata> rows = {
      {"list_files",
       "List workspace files and directories. Use this before guessing paths.",
       {},
       "parallel"},
      {"search_files",
       "Search file contents. Prefer this for code discovery; use literal patterns when regex is "
       "unnecessary.",
       {},
       "parallel"},
      {"read_file",
       "Read a UTF-8 text file from the resolved workspace. Use line ranges for large files and "
       "continue with later ranges when complete context is needed.",
       {"Use read_file before editing when you need exact existing content."},
       "parallel"},
      {"edit_file",
       "Make exact text replacements in one existing file and return a diff. Use this for focused "
       "code changes.",
       {"Prefer edit_file over write_file for focused changes to existing files."},
       "file-key-serialized"},
      {"write_file",
       "Create a new file or intentionally rewrite a whole file. Avoid this for small edits to "
       "existing files.",
       {"Use write_file only for new files or intentional complete rewrites."},
       "file-key-serialized"},
      {"execute_command",
       "Run a bounded command in the workspace for inspection or verification. Prefer "
       "project-local test/check commands.",
       {"Avoid destructive commands unless the user explicitly asked for them."},
       "sequential"},
      {"set_thread_title",
       descriptionOf("set_thread_title"),
       {"Use first on a new thread when available."},
       "sequential"},
      {"velmora_AskUserQuestion",
       descriptionOf("velmora_AskUserQuestion"),
       {"Use only when the answer changes what you should do next."},
       "sequential"},
      {"read_attachment",
       "Read a bounded UTF-8 text attachment from the current thread by artifactId or exact "
       "attachment path. Use offset to continue through large attachments.",
       {"Use this for text, code, JSON, CSV, and markdown attachments instead of asking the user "
        "to paste file contents.",
        "When output is truncated, call again with offset advanced by the bytes already read."},
       "parallel"},
  };
  std::map<std::string, LLMToolPromptMetadata> out;
  // The key is copied from r.name before the assignment moves the row's contents out, so this
  // order within one statement is sound. A repeated name would replace the earlier row.
  for (auto& r : rows) out[r.name] = std::move(r);
  return out;
}

std::vector<contextplanner::DirectLLMToolPrompt> DirectLLMToolSet::promptToolsFor(
    const std::vector<llm::Tool>& given) const {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& t : given) {
    // Drops unnamed tools, tools without metadata and repeats. The insert comes last, so `seen`
    // holds only names that were kept.
    if (t.name.empty() || !prompts.contains(t.name) || !seen.insert(t.name).second) continue;
    names.push_back(t.name);
  }
  // Rank decides first and the name breaks ties, so the result does not depend on the input order.
  // For example, write_file, read_file, set_thread_title have ranks 7, 3, 0 and come out reversed.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    int ra = rankOf(a), rb = rankOf(b);
    return ra != rb ? ra < rb : a < b;
  });
  std::vector<contextplanner::DirectLLMToolPrompt> out;
  for (const auto& n : names) {
    // at() cannot throw here, because names missing from `prompts` were filtered out above.
    const LLMToolPromptMetadata& m = prompts.at(n);
    out.push_back({.name = m.name, .snippet = m.snippet, .guidelines = m.guidelines});
  }
  return out;
}

base::Result<std::map<std::string, toolpolicy::Decision>> resolveDirectLLMToolPolicies(
    const std::vector<llm::Tool>& tools, const std::map<std::string, mcp::ToolKind>& kinds) {
  std::map<std::string, toolpolicy::Decision> out;
  for (const auto& t : tools) {
    // The trimmed name goes to the policy and becomes the result's key, but the kind is looked up
    // under the name exactly as registered. With " t " registered as "fetch", the result holds "t"
    // with kind "fetch".
    std::string name = base::Trimmed(t.name);
    if (name.empty()) continue;
    auto it = kinds.find(t.name);
    // A tool with no recorded kind is treated as an empty kind, which maps to "other".
    std::string kind = policyKindFor(it == kinds.end() ? "" : it->second);
    auto d = toolpolicy::ResolveToolPolicy(name, "", "built_in", kind);
    // The first policy that cannot be resolved ends the whole call; no partial map is returned.
    if (!d) return base::Fail(base::Wrap(d.error(), "resolve LLM tool policy for {}", name));
    // Names that are equal after trimming share one entry, and the later tool wins.
    out[name] = std::move(*d);
  }
  return out;
}

std::vector<llm::Tool> convertProviderToolsForInternalLLM(const std::vector<llm::Tool>& tools) {
  return std::vector<llm::Tool>(tools.begin(), tools.end());
}

base::Result<DirectLLMToolSet> buildLLMToolEnvironmentForWorktree(
    const std::string& worktree, const std::string& workspace_name,
    const std::string& workspace_project_name, const LLMExtraTools& extra) {
  DirectLLMToolSet env;
  std::string root = base::Trimmed(worktree);
  // Returns before anything is filled in, so the workspace names stay empty too and the executor
  // and registry are null.
  if (root.empty()) return env;
  auto reg = mcp::NewToolRegistry();
  // Built from the trimmed root and handed to both the file tools and the command tool, so they
  // share one boundary.
  tools::PathValidator validator = tools::NewPathValidator(root);
  // Prefixes a failure with the step's name, as in "register LLM command tool: <cause>".
  auto step = [](base::Status st, const char* what) -> base::Status {
    if (!st) return base::Fail(base::Wrap(st.error(), "{}", what));
    return base::Ok();
  };
  // The order matters for name clashes: the file and command tools take their names first, so an
  // extra tool that reuses one fails in its own step.
  VM_RETURN_IF_ERROR(step(tools::RegisterFileTools(*reg, validator), "register LLM file tools"));
  VM_RETURN_IF_ERROR(
      step(tools::RegisterCommandTool(*reg, validator), "register LLM command tool"));
  // An empty std::function is skipped, since calling it would throw.
  if (extra.velmora_tools) {
    VM_RETURN_IF_ERROR(step(extra.velmora_tools(*reg), "register LLM Velmora tools"));
  }
  if (extra.read_attachment) {
    VM_RETURN_IF_ERROR(step(extra.read_attachment(*reg), "register LLM read attachment tool"));
  }
  std::vector<llm::Tool> listed = reg->List();
  // The registry lists in no defined order; the model and the debug log
  // see one stable order.
  std::sort(listed.begin(), listed.end(),
            [](const llm::Tool& a, const llm::Tool& b) { return a.name < b.name; });
  for (const auto& t : listed) env.kinds[t.name] = reg->GetKind(t.name).first;
  // Needs env.kinds complete; a tool missing from it would get the policy of "other".
  VM_ASSIGN_OR_RETURN(env.policies, resolveDirectLLMToolPolicies(listed, env.kinds));
  env.executor = mcp::NewExecutorAdapter(reg);
  env.tools = convertProviderToolsForInternalLLM(listed);
  env.prompts = directLLMToolPromptMetadataByName();
  // Moved only now because the kind lookups and the executor above still use `reg`.
  env.registry = std::move(reg);
  env.workspace_name = workspace_name;
  env.workspace_project_name = workspace_project_name;
  // The trimmed root, not the `worktree` argument as passed.
  env.workspace_path = root;
  return env;
}

}  // namespace velmora::api
