// The thread tools' definitions.
#include "velmoratools/definitions.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::velmoratools {

namespace {

using J = nlohmann::ordered_json;

// Leaves the description key out entirely when none is given, so Str() dumps as just
// {"type":"string"}. The double braces matter: nlohmann reads a list of string-led pairs as an
// object, while {"type", "string"} alone would become an array of two strings.
J Str(const char* description = nullptr) {
  J p = {{"type", "string"}};
  if (description != nullptr) p["description"] = description;
  return p;
}
// Same shape as Str. Bounds are not set here; a caller that wants a minimum, maximum or default
// adds the keys to the returned value.
J Int(const char* description = nullptr) {
  J p = {{"type", "integer"}};
  if (description != nullptr) p["description"] = description;
  return p;
}
J Bool(const char* description = nullptr) {
  J p = {{"type", "boolean"}};
  if (description != nullptr) p["description"] = description;
  return p;
}
// Makes an object schema that admits only the listed properties. Names in required must match keys
// in properties, since nothing here compares the two lists.
J Closed(J properties, std::vector<std::string> required = {}) {
  J s = {{"type", "object"}, {"properties", std::move(properties)}};
  // With no required names the key is left out rather than written as an empty array; the input of
  // read_thread relies on this and so accepts {}.
  if (!required.empty()) s["required"] = required;
  // J keeps insertion order, so the dumped text runs type, properties, required,
  // additionalProperties. Moving this line changes the golden text even though the schema means
  // the same.
  s["additionalProperties"] = false;
  return s;
}
// Covers plain lists only. Arrays that need a description or item counts are written out in full,
// as in AskUserQuestion.
J Array(J items) { return J{{"type", "array"}, {"items", std::move(items)}}; }

// One tag as attached to a thread. Four tools share it in their output (read_thread, list_threads,
// add_thread_tag, remove_thread_tag), so a change here alters all four schemas. appliedAt and
// source are optional; a result may omit them.
J Tag() {
  return Closed({{"id", Str()},
                 {"label", Str()},
                 {"normalizedLabel", Str()},
                 {"colorKey", Str()},
                 {"appliedAt", Str()},
                 {"source", Str()}},
                {"id", "label", "normalizedLabel", "colorKey"});
}
// Paging part of the three paged tools' output. Only hasMore is required, so a last page can be
// {"hasMore": false} with no cursor.
J Page() { return Closed({{"hasMore", Bool()}, {"nextCursor", Str()}}, {"hasMore"}); }

// Packs one definition, turning the schemas and hints into JSON text, which is the form llm::Tool
// holds. The three flags are positional and of the same type, so a swapped pair still compiles:
// they go read-only, destructive, idempotent.
llm::Tool Def(const char* name, const char* title, const char* description, const J& input,
              const J& output, bool read_only, bool destructive, bool idempotent) {
  // openWorldHint is fixed at false for every tool built here; the other three hints come from the
  // caller.
  J hints = {{"readOnlyHint", read_only},
             {"destructiveHint", destructive},
             {"idempotentHint", idempotent},
             {"openWorldHint", false}};
  return llm::Tool{.name = name,
                   .title = title,
                   .description = description,
                   .input_schema = {base::DumpJSON(input)},
                   .output_schema = {base::DumpJSON(output)},
                   .annotations = {base::DumpJSON(hints)}};
}

llm::Tool SetThreadTitle() {
  J in =
      Closed({{"title", Str("A concise 3-8 word title that captures the user's current intent.")},
              {"threadId", Str("Thread id to title. Omit to title the current thread.")}},
             {"title"});
  // threadId is optional in the input but required here, so a call that omitted it still learns
  // which thread was titled.
  J out = Closed({{"schemaVersion", Int("Version of this structured tool result.")},
                  {"threadId", Str("Thread id whose title was set.")},
                  {"title", Str("The normalized title applied to the thread.")}},
                 {"schemaVersion", "threadId", "title"});
  // The flags false, false, true say that the call writes, destroys nothing, and may be repeated
  // with the same title to the same effect.
  return Def("set_thread_title", "Set Thread Title",
             "Set a thread's title. Omit threadId to title the current thread; pass threadId to "
             "title another thread you own in this workspace.",
             in, out, false, false, true);
}

// Built from the inside out: option, options, question, questions, then the closed input object.
// ParseAskUserQuestionInput applies the same rules in code, so a change to the required members or
// limits here has to be matched there.
llm::Tool AskUserQuestion() {
  // Only label is required. The parser fills in a missing id from the option's position, so the
  // third option without one becomes option_3.
  J option = Closed({{"id", Str("Stable option identifier. Defaults to option_N when omitted.")},
                     {"label", Str("User-visible option label.")},
                     {"description", Str("Short explanation of the option.")}},
                    {"label"});
  // Written as a plain object because Array takes no description or minItems. The parser likewise
  // refuses an empty options list.
  J options = {{"type", "array"},
               {"description", "Selectable answer options."},
               {"items", option},
               {"minItems", 1}};
  J question = Closed({{"id", Str("Stable snake_case identifier for this question.")},
                       {"header", Str("Short optional category label shown with the question.")},
                       {"question", Str("The exact question to ask the user.")},
                       {"options", options}},
                      {"id", "question", "options"});
  // The limit of 3 is a literal in both the schema and its description, while the parser compares
  // against kMaxAskUserQuestions; changing one does not move the other.
  J questions = {{"type", "array"},
                 {"description", "One to three questions to ask the user."},
                 {"items", question},
                 {"minItems", 1},
                 {"maxItems", 3}};
  J timeout =
      Int("Timeout before the request fails. Omit or set 0 to wait until the user responds or the "
          "turn is cancelled.");
  // The default of 0 means waiting without a time limit. The parser is more lenient than this
  // minimum: it turns negative values into 0, and it raises 1 to 9 to 10.
  timeout["default"] = 0;
  timeout["minimum"] = 0;
  J in = Closed({{"questions", questions}, {"timeout_seconds", timeout}}, {"questions"});
  // option_id and label are required even beside a custom_answer; the latter appears only when the
  // user wrote their own text.
  J answer =
      Closed({{"option_id", Str("Stable id of the selected option.")},
              {"label", Str("User-visible selected option label.")},
              {"description", Str("Optional selected option description.")},
              {"custom_answer",
               Str("User-written answer when they chose Other instead of an offered option.")}},
             {"option_id", "label"});
  // The keys are the question ids of the call, unknown when the schema is built, so
  // additionalProperties carries the answer's schema instead of false. A question with id "db"
  // could give {"answers": {"db": {"option_id": "option_1", "label": "Yes"}}}.
  J answers = {{"type", "object"},
               {"description", "Answers keyed by each input question id."},
               {"additionalProperties", answer}};
  J out = Closed({{"answers", answers}}, {"answers"});
  // Marked read-only but not idempotent: repeating the call asks the user again, and the answer
  // may differ.
  return Def("velmora_AskUserQuestion", "Ask User Question",
             "Ask the user one or more multiple-choice questions through Velmora's thread UI and "
             "wait for their response.",
             in, out, true, false, false);
}

llm::Tool ReadThread() {
  // No required list is passed, so {} is valid and reads the current thread. The default of 20 and
  // the maximum of 100 stand only in the description; the schema has no keyword for them, so a
  // schema check alone does not apply them.
  J in = Closed(
      {{"threadId", Str("Thread id to inspect. Omit to read the current thread.")},
       {"limit", Int("Maximum number of turns to return per page. Default 20, max 100.")},
       {"cursor", Str("Pass the page.nextCursor from a previous call to fetch the next (older) "
                      "page. Omit for the most recent page.")},
       {"includeOutputs", Bool("Include truncated turn content in each summary. Default true; "
                               "set false for metadata-only turns.")},
       {"maxOutputChars",
        Int("Cap each turn summary to this many characters. Omit for the default truncation.")}});
  // turnCount is the total for the thread, not the length of the turns array, which holds one
  // page.
  J thread = Closed({{"id", Str()},
                     {"title", Str()},
                     {"tags", Array(Tag())},
                     {"turnCount", Int()},
                     {"createdAt", Str()}},
                    {"id", "title", "tags", "turnCount"});
  J turn = Closed({{"turnId", Str()}, {"role", Str()}, {"summary", Str()}},
                  {"turnId", "role", "summary"});
  // turns and page are required, so a thread without turns is reported as an empty array rather
  // than by leaving the member out.
  J out = Closed(
      {{"schemaVersion", Int()}, {"thread", thread}, {"turns", Array(turn)}, {"page", Page()}},
      {"schemaVersion", "thread", "turns", "page"});
  return Def("read_thread", "Read Thread",
             "Read a thread's metadata, current tags, and recent turn summaries. Omit threadId to "
             "read the current thread. Output includes thread.tags for tags currently attached to "
             "that thread, thread.turnCount for total turns, turns for this page, and "
             "page.nextCursor for older turns when page.hasMore is true.",
             in, out, true, false, true);
}

llm::Tool ListThreads() {
  // Filters and paging are all optional, so {} asks for the first page of all threads. As in
  // read_thread, the limits are given in words only.
  J in = Closed(
      {{"query", Str("Optional text to filter thread titles (case-insensitive substring).")},
       {"tag", Str("Optional tag label to filter by exact normalized thread tag. Use this for "
                   "requests like show pending threads, done threads, or threads tagged new "
                   "feature. Matching is case-insensitive, collapses extra spaces, and ignores a "
                   "leading #.")},
       {"limit", Int("Maximum number of threads to return per page. Default 50, max 100.")},
       {"cursor", Str("Pass the page.nextCursor from a previous call to fetch the next page. "
                      "Omit for the first page.")}});
  // A different shape from the thread in read_thread: updatedAt is required here, and there is no
  // turnCount or createdAt.
  J thread = Closed({{"id", Str()}, {"title", Str()}, {"updatedAt", Str()}, {"tags", Array(Tag())}},
                    {"id", "title", "updatedAt", "tags"});
  // query and tag are optional in the result. totalThreads is separate from the length of threads,
  // which covers one page.
  J out = Closed({{"schemaVersion", Int()},
                  {"query", Str()},
                  {"tag", Str()},
                  {"totalThreads", Int()},
                  {"threads", Array(thread)},
                  {"page", Page()}},
                 {"schemaVersion", "totalThreads", "threads", "page"});
  return Def("list_threads", "List Threads",
             "List threads in the current workspace newest first, including each thread's current "
             "tags. Optional query filters by title. Optional tag filters to threads with an exact "
             "tag label match after normalizing case, spaces, and a leading #; use it when the "
             "user asks for threads tagged pending, done, new feature, needs review, or any other "
             "label. Output includes totalThreads, threads for this page, and page.nextCursor when "
             "page.hasMore is true.",
             in, out, true, false, true);
}

llm::Tool ListProjects() {
  J project = Closed({{"projectId", Str()}, {"label", Str()}, {"path", Str()}, {"kind", Str()}},
                     {"projectId", "label", "path", "kind"});
  J out = Closed({{"schemaVersion", Int()}, {"projects", Array(project)}},
                 {"schemaVersion", "projects"});
  // The tool takes no arguments. J::object() is needed because a default J is null, which would
  // dump as "properties": null; this way the input schema is a closed object that accepts only {}.
  return Def("list_projects", "List Projects",
             "List workspace projects available for thread creation. Output returns projectId "
             "values, labels, paths, and project kind values usable when targeting a project.",
             Closed(J::object()), out, true, false, true);
}

// One output for both adding and removing. alreadyPresent belongs to adding and removed to
// removing, so neither can be required; only the version, the thread and its resulting tag list
// are.
J TagChangeOutput() {
  return Closed({{"schemaVersion", Int()},
                 {"threadId", Str()},
                 {"tags", Array(Tag())},
                 {"tag", Tag()},
                 {"appliedAt", Str()},
                 {"alreadyPresent", Bool()},
                 {"removed", Bool()}},
                {"schemaVersion", "threadId", "tags"});
}

llm::Tool AddThreadTag() {
  J in = Closed({{"threadId", Str("Optional thread ID. Omit to tag the current thread.")},
                 {"tag", Str("Tag label to add. Use a short human-readable label such as done, "
                             "blocked, follow up, or needs review.")}},
                {"tag"});
  // Idempotent because adding a tag the thread already has leaves it tagged; alreadyPresent tells
  // the caller that this happened.
  return Def("add_thread_tag", "Add Thread Tag",
             "Add a tag to a thread. Use this when the user asks to tag the current thread, mark "
             "a thread as done, blocked, follow up, needs review, or classify another owned thread "
             "by id. Input is a tag label plus optional threadId. Output returns the updated tag "
             "list for the target thread and whether the tag was already present.",
             in, TagChangeOutput(), false, false, true);
}

llm::Tool RemoveThreadTag() {
  J in = Closed(
      {{"threadId", Str("Optional thread ID. Omit to remove the tag from the current thread.")},
       {"tag", Str("Tag label to remove from the thread.")}},
      {"tag"});
  // The only definition here with the destructive hint set, as it takes a tag assignment away. It
  // is idempotent too: a second removal finds nothing more to remove.
  return Def("remove_thread_tag", "Remove Thread Tag",
             "Remove a tag from a thread. Use this when the user asks to remove or unmark a tag "
             "from the current thread or another owned thread by id. Input is a tag label plus "
             "optional threadId. Output returns the updated tag list and whether a tag assignment "
             "was removed.",
             in, TagChangeOutput(), false, true, true);
}

llm::Tool ListWorkspaceTags() {
  // Built apart from the input object so that its range can be added as schema keywords; Int sets
  // only the type and the description.
  J limit = Int("Maximum number of tags to return per page. Defaults to 50.");
  limit["minimum"] = 1;
  limit["maximum"] = 100;
  J in = Closed({{"query", Str("Optional case-insensitive text filter for tag labels.")},
                 {"limit", limit},
                 {"cursor", Str("Pass the page.nextCursor from a previous call to fetch the next "
                                "page. Omit for the first page.")}});
  // Not Tag(): this describes a label known to the workspace, with its usage count and times,
  // rather than one attached to a thread. lastAppliedAt is the one optional member.
  J tag = Closed(
      {{"id", Str()},
       {"label", Str()},
       {"normalizedLabel", Str()},
       {"colorKey", Str()},
       {"usageCount", Int()},
       {"createdAt", Str()},
       {"updatedAt", Str()},
       {"lastAppliedAt", Str()}},
      {"id", "label", "normalizedLabel", "colorKey", "usageCount", "createdAt", "updatedAt"});
  // totalTags stands beside tags because tags holds one page only.
  J out = Closed(
      {{"schemaVersion", Int()}, {"totalTags", Int()}, {"tags", Array(tag)}, {"page", Page()}},
      {"schemaVersion", "totalTags", "tags", "page"});
  return Def("list_workspace_tags", "List Workspace Tags",
             "List known tag labels in the current workspace. Use this to discover reusable tags "
             "before adding or removing tags. Optional query filters by tag label. Output includes "
             "totalTags, tags for this page with usage counts, and page.nextCursor when "
             "page.hasMore is true.",
             in, out, true, false, true);
}

}  // namespace

// The order is part of the result: the golden test compares the list as one text, so a new or
// moved tool needs the golden file updated. Each call rebuilds every schema and dumps it again.
std::vector<llm::Tool> AllVelmoraToolDefs() {
  return {SetThreadTitle(), AskUserQuestion(), ReadThread(),      ListThreads(),
          ListProjects(),   AddThreadTag(),    RemoveThreadTag(), ListWorkspaceTags()};
}

}  // namespace velmora::velmoratools
