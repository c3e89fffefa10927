// The definitions of the built-in tools: descriptions and input schemas.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {

namespace {

using J = nlohmann::ordered_json;

J Prop(const char* type, const char* description) {
  return J{{"type", type}, {"description", description}};
}

J Prop(const char* type, const char* description,
       std::initializer_list<std::pair<const char*, J>> extra) {
  J p = Prop(type, description);
  for (const auto& [k, v] : extra) p[k] = v;
  return p;
}

// An object schema; `closed` adds "additionalProperties": false.
J Object(J properties, std::vector<std::string> required, bool closed) {
  J s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  if (closed) s["additionalProperties"] = false;
  return s;
}

llm::Tool Def(const char* name, const char* description, const J& schema) {
  return llm::Tool{
      .name = name, .description = description, .input_schema = {base::DumpJSON(schema)}};
}

const char* const kInsideWorkspace =
    " Absolute paths are accepted only when they remain inside the resolved workspace.";

std::string WithInside(const char* text) { return std::string(text) + kInsideWorkspace; }

J Statuses() { return J::array({"draft", "ready", "in_progress", "completed", "cancelled"}); }

}  // namespace

llm::Tool ReadFileDef() {
  J props = {
      {"path",
       Prop("string", WithInside("Workspace-relative path to an existing text file.").c_str())},
      {"start_line",
       Prop("integer",
            "First line to read, using 1-indexed line numbers. Omit or use 0 to start at the "
            "beginning.",
            {{"minimum", 1}})},
      {"end_line",
       Prop("integer",
            "Last line to read, using 1-indexed line numbers. Use 0 or omit to read to the end of "
            "the file.",
            {{"minimum", 0}})},
  };
  return Def("read_file",
             "Read a UTF-8 text file inside the resolved workspace. Use start_line/end_line for "
             "large files. If output is partial, continue reading later ranges.",
             Object(props, {"path"}, true));
}

llm::Tool WriteFileDef() {
  J props = {
      {"path",
       Prop("string",
            WithInside("Workspace-relative file path to create or fully replace.").c_str())},
      {"content", Prop("string", "Complete file content to write.")},
      {"create_directories",
       Prop("boolean",
            "Create missing parent directories before writing. When false, writing fails if "
            "parent directories do not already exist.",
            {{"default", false}})},
  };
  return Def("write_file",
             "Create a new file or intentionally replace an entire file inside the resolved "
             "workspace. Do not use for small edits to existing files once edit_file is "
             "available.",
             Object(props, {"path", "content"}, true));
}

llm::Tool EditFileDef() {
  J item = Object(
      {{"old_text", Prop("string",
                         "Exact unique text from the original file. Must not be empty and must "
                         "appear exactly once.")},
       {"new_text", Prop("string", "Replacement text.")}},
      {"old_text", "new_text"}, true);
  J props = {
      {"path", Prop("string", WithInside("Workspace-relative path to an existing file.").c_str())},
      {"edits", Prop("array",
                     "One or more exact replacements matched against the original file. Merge "
                     "nearby changes into one edit.",
                     {{"items", item}, {"minItems", 1}})},
  };
  return Def("edit_file",
             "Make one or more exact text replacements in an existing UTF-8 file inside the "
             "resolved workspace. Use this for focused code changes; each old_text must match "
             "exactly once.",
             Object(props, {"path", "edits"}, true));
}

llm::Tool ListFilesDef() {
  J props = {
      {"path", Prop("string",
                    WithInside("Workspace-relative directory path to list. Defaults to the "
                               "workspace root.")
                        .c_str(),
                    {{"default", "."}})},
      {"pattern", Prop("string",
                       "Optional glob pattern matched against file or directory names, such as "
                       "'*.go' or '*.md'.")},
      {"recursive", Prop("boolean",
                         "Whether to include files from subdirectories. Recursive output is "
                         "capped by the tool's result limit.",
                         {{"default", false}})},
  };
  return Def("list_files",
             "List files and directories inside the resolved workspace. Use this before "
             "guessing paths; optionally filter by glob pattern or recurse.",
             Object(props, {}, true));
}

llm::Tool SearchFilesDef() {
  J props = {
      {"pattern", Prop("string", "Regular expression pattern to search for in UTF-8 text files.")},
      {"path", Prop("string",
                    WithInside("Workspace-relative directory to search. Defaults to the "
                               "workspace root.")
                        .c_str(),
                    {{"default", "."}})},
      {"file_pattern", Prop("string",
                            "Optional glob pattern matched against file names, such as '*.go' "
                            "or '*.tsx'.")},
      {"max_results", Prop("integer",
                           "Maximum number of matching lines to return. Results are truncated "
                           "when this limit is reached.",
                           {{"default", 100}, {"minimum", 1}, {"maximum", 1000}})},
  };
  return Def("search_files",
             "Search file contents inside the resolved workspace. Prefer this for code "
             "discovery; use literal patterns when regex is unnecessary.",
             Object(props, {"pattern"}, true));
}

llm::Tool ExecuteCommandDef() {
  J props = {
      {"command", Prop("string",
                       "Shell command to execute. Prefer project-local inspection, test, lint, "
                       "or build commands.")},
      {"working_directory",
       Prop("string", WithInside("Workspace-relative directory where the command should run. "
                                 "Defaults to the resolved workspace root.")
                          .c_str())},
      {"timeout_seconds",
       Prop("integer", "Command timeout in seconds. Defaults to 60 and is capped at 600.",
            {{"default", 60}, {"minimum", 1}, {"maximum", 600}})},
  };
  return Def("execute_command",
             "Run a shell command inside the resolved workspace or a validated subdirectory. Use "
             "for inspection and verification; avoid destructive commands unless explicitly "
             "requested.",
             Object(props, {"command"}, true));
}

llm::Tool HumanApprovalDef() {
  J option = Object({{"id", {{"type", "string"}}},
                     {"label", {{"type", "string"}}},
                     {"description", {{"type", "string"}}}},
                    {"id", "label"}, false);
  J props = {
      {"action", Prop("string", "Description of the action requiring approval")},
      {"reason", Prop("string", "Why approval is needed")},
      {"options", Prop("array", "Available options (default: approve/deny)", {{"items", option}})},
      {"default_option", Prop("string", "Option to use on timeout")},
      {"timeout_seconds",
       Prop("integer", "Timeout before default is applied", {{"default", 300}, {"minimum", 10}})},
  };
  return Def("human_approval",
             "Request human approval for an action. Blocks until the user responds or timeout is "
             "reached.",
             Object(props, {"action", "reason"}, false));
}

llm::Tool OptionsSelectorDef() {
  J strings = {{"type", "array"}, {"items", {{"type", "string"}}}};
  J option = Object({{"id", {{"type", "string"}}},
                     {"label", {{"type", "string"}}},
                     {"description", {{"type", "string"}}},
                     {"pros", strings},
                     {"cons", strings}},
                    {"id", "label"}, false);
  J props = {
      {"title", Prop("string", "Title of the selection")},
      {"description", Prop("string", "Description or context for the selection")},
      {"options", Prop("array", "Available options", {{"items", option}, {"minItems", 1}})},
      {"allow_multiple", Prop("boolean", "Allow selecting multiple options", {{"default", false}})},
      {"recommendation", Prop("string", "Recommended option ID")},
  };
  return Def("options_selector",
             "Present options to the user and wait for their selection. Supports single or "
             "multiple selection.",
             Object(props, {"title", "options"}, false));
}

llm::Tool FetchURLDef() {
  J props = {
      {"url", Prop("string", "URL to fetch (must be http:// or https://)")},
      {"timeout_seconds",
       Prop("integer", "Request timeout in seconds (default: 30, max: 120)", {{"default", 30}})},
      {"max_size", Prop("integer", "Maximum content size in bytes to return (default: 102400)",
                        {{"default", 102400}})},
  };
  return Def("fetch_url",
             "Fetch content from a URL and return as markdown/text. Supports HTML pages "
             "(converted to markdown), plain text, and markdown. Use this to read documentation, "
             "articles, or web pages.",
             Object(props, {"url"}, false));
}

llm::Tool WebSearchDef() {
  J props = {
      {"query", Prop("string", "Search query")},
      {"num_results",
       Prop("integer", "Number of results to return (default: 8, max: 20)", {{"default", 8}})},
  };
  return Def("web_search",
             "Search the web for information. Returns titles, URLs, and snippets from search "
             "results. Use this when you need to find current information, documentation, or "
             "answers that may be beyond your training data.",
             Object(props, {"query"}, false));
}

llm::Tool WriteSpecDef() {
  J props = {
      {"spec_id", Prop("string", "Spec ID (auto-generated if not provided)")},
      {"title", Prop("string", "Spec title")},
      {"content", Prop("string", "Spec content (markdown)")},
      {"status", Prop("string", "Initial status", {{"enum", Statuses()}, {"default", "draft"}})},
  };
  return Def("write_spec", "Create or update a development specification. Returns the spec ID.",
             Object(props, {"title", "content"}, false));
}

llm::Tool ReadSpecDef() {
  J props = {{"spec_id", Prop("string", "Spec ID to retrieve")}};
  return Def("read_spec", "Retrieve a development specification by ID.",
             Object(props, {"spec_id"}, false));
}

llm::Tool UpdateStatusDef() {
  J props = {
      {"spec_id", Prop("string", "Spec ID to update")},
      {"status", Prop("string", "New status", {{"enum", Statuses()}})},
      {"message", Prop("string", "Optional status change message")},
  };
  return Def("update_status", "Update the status of a development specification.",
             Object(props, {"spec_id", "status"}, false));
}

}  // namespace velmora::tools
