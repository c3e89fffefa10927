/*
 * Exercises the chat thread tools end to end against a real SQLite store, from JSON arguments
 * through the registered handler to the structured reply, the short text, the stored rows, the
 * audit record and the published event. ToolsHarness builds two workspaces, registers the tools
 * and supplies calling contexts. Each test makes its own harness, so nothing carries over between
 * tests, but the calls inside one test share it and often depend on what earlier calls left
 * behind. Most tests are tables of cases, with helper functions turning a result into its JSON
 * object, its text or its error message for comparison.
 */
#include "api/chats/thread_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/turns/events/message_history.h"
#include "base/base64.h"
#include "mcp/chat_context.h"
#include "storage/audit_repository.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// One recorded audit call.
struct AuditCall {
  // The duration starts at -1, a value no measured call would give, so the 0 expected by the title
  // test can only come from the tool and not from an unset field.
  LogContext where;
  std::string tool, kind, status;
  int64_t duration_ms = -1;
  Json details;
  std::optional<std::string> error;
};

// Keeps the audit calls in memory in the order they arrive. The tests pick records by position, so
// adding a tool call in the middle of a test shifts the indexes used after it.
struct RecordingAuditor : ThreadToolAuditor {
  std::vector<AuditCall> calls;
  void LogToolCall(const base::Context&, const LogContext& where, const std::string& tool_name,
                   const std::string& tool_kind, const std::string& status, int64_t duration_ms,
                   const nlohmann::json& details,
                   const std::optional<std::string>& error_message) override {
    calls.push_back({where, tool_name, tool_kind, status, duration_ms, details, error_message});
  }
};

// A SQLite store with workspace ws_1 (chats "cur" (the calling chat),
// "sib", an archived one) and ws_2 (chat "far"), a registry holding all
// seven thread tools over it, and a subscription to ws_1's events.
struct ToolsHarness {
  // Declared first and therefore destroyed last: the fixture owns the store that the members below
  // reach through plain aliases. Moving it down would let the registry's handlers outlive the
  // store they use.
  testing::StoreFixture f;
  // The deleter does nothing because the fixture keeps ownership. This pointer only gives the
  // registration functions the shared_ptr they take, and copies of it do not keep the store alive.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<WorkspaceEventHub> hub = NewWorkspaceEventHub({});
  std::shared_ptr<RecordingAuditor> audit = std::make_shared<RecordingAuditor>();
  std::shared_ptr<mcp::ToolRegistry> reg = mcp::NewToolRegistry();
  std::shared_ptr<WorkspaceEventSubscription> events;
  std::string cur, sib, archived, far;

  // Builds the data in dependency order: account, workspace, project, session, chat. The checks
  // use EXPECT because the ASSERT macros return from the enclosing function with a value that a
  // constructor cannot have, so a failed setup step is reported and construction goes on.
  ToolsHarness() {
    f.AddAccount("a");
    f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    f.AddProject("wsp_1", "ws_1", f.MakeDir("repo"), "git_repo");
    f.AddSession("sess_1", "ws_1", "wsp_1", "default", "2025-03-01T09:00:00Z");
    f.AddWorkspace("ws_2", "Other", "2025-03-01T09:00:00Z", "acct_a");
    f.AddProject("wsp_2", "ws_2", f.MakeDir("other"));
    f.AddSession("sess_2", "ws_2", "wsp_2", "default", "2025-03-01T09:00:00Z");
    cur = NewChat("sess_1", "Current work");
    sib = NewChat("sess_1", "Sibling");
    archived = NewChat("sess_1", "Old");
    // Deleting archives the chat and does not erase it: the tests still read its title "Old" and
    // pass the access check with it, while listing leaves it out and tagging it reports "not
    // found".
    EXPECT_TRUE(store->DeleteChat(f.ctx, archived));
    far = NewChat("sess_2", "Far away");
    EXPECT_TRUE(registerChatTitleTool(reg.get(), store, audit));
    EXPECT_TRUE(registerThreadTools(reg.get(), store, hub, serializePartsForContext, audit));
    // Attached to ws_1 alone, after the chats exist and the tools are registered. Drain expects
    // tag events and nothing else on this subscription.
    events = *hub->AttachLatest("ws_1");
  }
  ~ToolsHarness() { events->Detach(); }

  std::string NewChat(const std::string& session, const std::string& title) {
    auto chat = store->CreateChat(f.ctx, {.session_id = session, .title = title});
    EXPECT_TRUE(chat) << chat.error().message();
    return chat->id;
  }

  // The calling context of an agent of ws_1 in `chat`; `workspace` "" gives
  // an identity without workspace.
  base::Context Ctx(const std::string& chat, const std::string& workspace = "ws_1") const {
    // The account stays the same in each context built here; only the workspace and the chat vary.
    // Leaving out one of them at a time lets the scope tests show that either absence is enough
    // for a refusal.
    base::Context ctx = WithRequestIdentity(
        base::Context::Background(),
        std::make_shared<const RequestIdentity>(RequestIdentity{
            .account_id = "acct_a", .auth_mode = "mcp_token", .workspace_id = workspace}));
    return chat.empty() ? ctx : mcp::WithChatID(ctx, chat);
  }

  // The handler's own outcome (the registry would turn an error into an
  // error result).
  base::Result<mcp::ToolResult> Call(const std::string& tool, const std::string& args,
                                     const base::Context& ctx) const {
    // Normalizes the raw argument text and invokes the handler directly, without Execute. A
    // refusal therefore arrives as a failed Result whose exact message can be compared, which the
    // refusal tables depend on.
    auto registered = reg->Get(tool);
    EXPECT_TRUE(registered) << tool;
    return registered->handler(ctx, mcp::NormalizeToolArguments(args));
  }
  base::Result<mcp::ToolResult> Call(const std::string& tool, const std::string& args) const {
    return Call(tool, args, Ctx(cur));
  }
  // The chat_tags_updated payloads published since the last call.
  std::vector<Json> Drain() {
    std::vector<Json> out;
    // Takes what is already queued and does not wait, so the tests count on an event being there
    // by the time the tool call returns. Draining also empties the queue, and one test calls it
    // just to discard events from its preparation.
    while (auto ev = events->events->TryReceive()) {
      EXPECT_EQ((*ev)->type, "chat_tags_updated");
      out.push_back(Json::parse((*ev)->data));
    }
    return out;
  }
};

// The structured object, checked for the result form on the way.
OJson Structured(const base::Result<mcp::ToolResult>& r) {
  EXPECT_TRUE(r) << r.error().message();
  // The EXPECT above does not stop the function, so this return keeps a failed result from being
  // dereferenced. The caller then compares against a null value and fails there as well.
  if (!r) return OJson();
  EXPECT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content.at(0).type, "text");
  EXPECT_FALSE(r->is_error);
  OJson j = OJson::parse(r->structured_content);
  EXPECT_EQ(j["schemaVersion"], 1);
  // Members in ascending key order.
  std::vector<std::string> keys;
  // This check needs the ordered JSON type, which keeps members as they stood in the text; the
  // plain type sorts them itself and would hide a wrong order. Only the top level is checked,
  // since nested objects such as a listed thread use an order of their own.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r->structured_content;
  return j;
}

// A failed result or one without content gives an empty string, so a text comparison reports a
// mismatch and does not read past the end.
std::string Text(const base::Result<mcp::ToolResult>& r) {
  return r && !r->content.empty() ? r->content[0].text : "";
}

// A call that unexpectedly succeeds yields "(no error)", which shows up as a readable mismatch in
// the refusal tables.
std::string ErrorOf(const base::Result<mcp::ToolResult>& r) {
  return r ? "(no error)" : r.error().message();
}

// Covers what the registry holds after setup and how both registration functions refuse bad input.
// The checks at the end use a registry that is already full, which matters for what they prove.
TEST(ThreadToolsTest, RegistrationOrderDefinitionsAndDoubleRegistration) {
  ToolsHarness h;
  for (const char* name : {"set_thread_title", "read_thread", "list_threads", "list_projects",
                           "add_thread_tag", "remove_thread_tag", "list_workspace_tags"}) {
    auto t = h.reg->Get(name);
    ASSERT_TRUE(t) << name;
    // The registry's kind is "other" for these tools, while the audit records carry
    // "velmora_thread_tool". The two values are separate and must not be mixed up.
    EXPECT_EQ(t->kind, "other") << name;
    Json in = Json::parse(t->tool.input_schema.text);
    Json out = Json::parse(t->tool.output_schema.text);
    EXPECT_EQ(in["type"], "object") << name;
    EXPECT_EQ(in["additionalProperties"], false) << name;
    EXPECT_EQ(out["additionalProperties"], false) << name;
    EXPECT_EQ(out["properties"]["schemaVersion"]["type"], "integer") << name;
    Json hints = Json::parse(t->tool.annotations.text);
    // The exact count pins the set of hints: a fifth annotation, or a dropped one, fails here even
    // if the value checked below stays right.
    EXPECT_EQ(hints.size(), 4u) << name;
    EXPECT_EQ(hints["openWorldHint"], false) << name;
  }
  Json tag_out = Json::parse(h.reg->Get("add_thread_tag")->tool.output_schema.text);
  // A list of three strings builds a JSON array, and arrays compare by position, so the order of
  // the required names is pinned too. The replies also carry members such as "tag" and
  // "alreadyPresent" that are not in this list.
  EXPECT_EQ(tag_out["required"], (Json{"schemaVersion", "threadId", "tags"}));
  EXPECT_EQ(h.reg->Get("set_thread_title")->tool.description,
            "Set a thread's title. Omit threadId to title the current thread; pass threadId to "
            "title another thread you own in this workspace.");

  // Registering again stops at "read_thread", which shows that it is the first tool this function
  // adds. The error keeps its identity under the added prefix, so callers can test for the
  // duplicate with base::Is and need not compare text.
  auto again = registerThreadTools(h.reg.get(), h.store, h.hub, serializePartsForContext, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "thread tools: register \"read_thread\": tool already registered");
  EXPECT_TRUE(base::Is(again.error(), mcp::ErrToolAlreadyRegistered));
  auto title_again = registerChatTitleTool(h.reg.get(), h.store);
  ASSERT_FALSE(title_again);
  EXPECT_TRUE(base::Is(title_again.error(), mcp::ErrToolAlreadyRegistered));

  EXPECT_EQ(
      registerThreadTools(nullptr, h.store, h.hub, serializePartsForContext).error().message(),
      "thread tools: registry is required");
  // The registry already holds these tools, so getting the message about the summary, and not the
  // duplicate error, shows that the arguments are checked before anything is registered. The null
  // store below proves the same for the title tool.
  EXPECT_EQ(registerThreadTools(h.reg.get(), h.store, h.hub, nullptr).error().message(),
            "thread tools: a parts summary is required");
  EXPECT_EQ(registerChatTitleTool(nullptr, h.store).error().message(),
            "title tool: registry is required");
  EXPECT_EQ(registerChatTitleTool(h.reg.get(), nullptr).error().message(),
            "title tool: store is required");
}

TEST(ThreadToolsTest, SetThreadTitleTable) {
  ToolsHarness h;
  // The contexts and arguments hold ids from the harness, so the table has to be built after it.
  // The cases run in order on the same store, and several of them retitle the calling chat one
  // after another.
  struct Case {
    std::string name, args;
    base::Context ctx;
    std::string error;  // "" for success
    // The thread expected to change and its stored title, both empty for a refusal. In the first
    // case \t stands in a raw string, so it is a JSON escape and the tool receives a real tab;
    // blanks are trimmed at the ends and runs of them become one space, giving "Fix the login
    // bug".
    std::string titled, title;
  } cases[] = {
      {"current thread", R"({"title":"  Fix   the\tlogin  bug "})", h.Ctx(h.cur), "", h.cur,
       "Fix the login bug"},
      {"own id needs no workspace", Json{{"title", "Mine"}, {"threadId", h.cur}}.dump(),
       h.Ctx(h.cur, ""), "", h.cur, "Mine"},
      {"no scope at all for the own thread", R"({"title":"Alone"})",
       mcp::WithChatID(base::Context::Background(), h.cur), "", h.cur, "Alone"},
      {"sibling thread", Json{{"title", "Sib title"}, {"threadId", " " + h.sib + " "}}.dump(),
       h.Ctx(h.cur), "", h.sib, "Sib title"},
      {"other workspace", Json{{"title", "X"}, {"threadId", h.far}}.dump(), h.Ctx(h.cur),
       "access denied: thread \"" + h.far + "\"", "", ""},
      {"unknown thread", R"({"title":"X","threadId":"chat_nope"})", h.Ctx(h.cur),
       "access denied: thread \"chat_nope\"", "", ""},
      {"sibling without workspace", Json{{"title", "X"}, {"threadId", h.sib}}.dump(),
       h.Ctx(h.cur, ""),
       "set_thread_title: titling another thread requires workspace context: velmora tool: "
       "workspace-scoped identity is required",
       "", ""},
      {"81 characters", Json{{"title", std::string(81, 'a')}}.dump(), h.Ctx(h.cur),
       "set_thread_title: title must be 80 characters or fewer", "", ""},
      {"only blanks", R"({"title":"   "})", h.Ctx(h.cur), "set_thread_title: title is required", "",
       ""},
      {"no title", "{}", h.Ctx(h.cur), "set_thread_title: title is required", "", ""},
      {"no calling chat", R"({"title":"X"})", h.Ctx(""),
       "set_thread_title: thread context is required", "", ""},
  };
  for (const auto& c : cases) {
    auto r = h.Call("set_thread_title", c.args, c.ctx);
    // A refused case has no reply to inspect, so only its message is compared. That the denied
    // thread of the other workspace kept its title is checked once, after the loop.
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error) << c.name;
      continue;
    }
    OJson j = Structured(r);
    EXPECT_EQ(j, (OJson{{"schemaVersion", 1}, {"threadId", c.titled}, {"title", c.title}}))
        << c.name;
    EXPECT_EQ(Text(r), fmt::format("Thread title set to \"{}\".", c.title)) << c.name;
    // Reads the title back from the store inside the loop, since the next case may overwrite it.
    // The reply alone would not show that the change was saved.
    EXPECT_EQ(h.store->GetChatMeta(h.f.ctx, c.titled)->title, c.title) << c.name;
  }
  // 80 characters of two bytes each are still 80 characters.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "é";
  EXPECT_TRUE(h.Call("set_thread_title", Json{{"title", wide}}.dump()));
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the message, which describes the type error, is left open.
  EXPECT_EQ(ErrorOf(h.Call("set_thread_title", R"({"title":5})"))
                .rfind("set_thread_title: invalid input: ", 0),
            0u);
  EXPECT_EQ(h.store->GetChatMeta(h.f.ctx, h.far)->title, "Far away");
}

TEST(ThreadToolsTest, TitleAuditDetailsAndCategories) {
  ToolsHarness h;
  // One success and three refusals, in this order. Each produces one audit record, refusals
  // included, and the checks below address them as 0 to 3.
  ASSERT_TRUE(h.Call("set_thread_title", R"({"title":"Plan the  release"})"));
  ASSERT_FALSE(h.Call("set_thread_title", Json{{"title", "X"}, {"threadId", h.far}}.dump()));
  ASSERT_FALSE(h.Call("set_thread_title", Json{{"title", std::string(81, 'x')}}.dump()));
  ASSERT_FALSE(h.Call("set_thread_title", Json{{"title", "Y"}, {"threadId", h.sib}}.dump(),
                      h.Ctx(h.cur, "")));
  ASSERT_EQ(h.audit->calls.size(), 4u);

  const AuditCall& ok = h.audit->calls[0];
  EXPECT_EQ(ok.tool, "set_thread_title");
  EXPECT_EQ(ok.kind, "velmora_thread_tool");
  EXPECT_EQ(ok.status, "success");
  EXPECT_EQ(ok.duration_ms, 0);
  EXPECT_EQ(ok.where.workspace_id, "ws_1");
  EXPECT_FALSE(ok.where.session_id);
  EXPECT_EQ(ok.where.chat_id, h.cur);
  EXPECT_FALSE(ok.error);
  // The whole object is compared, so an extra or missing member fails. The double space in the
  // argument is collapsed first: "Plan the release" is 4 + 1 + 3 + 1 + 7 = 16 characters and 3
  // words, so the audit describes the stored title and not the raw argument.
  EXPECT_EQ(ok.details, (Json{{"source_chat_id", h.cur},
                              {"account_id", "acct_a"},
                              {"target_thread_id", h.cur},
                              {"tool_name", "set_thread_title"},
                              {"title_event_source", "set_chat_title"},
                              {"delivery_path", "server_tool"},
                              {"target_scope", "current_thread"},
                              {"result", "success"},
                              {"thread_title", "Plan the release"},
                              {"title_length", 16},
                              {"title_word_count", 3}}));

  const AuditCall& denied = h.audit->calls[1];
  EXPECT_EQ(denied.status, "error");
  EXPECT_EQ(denied.error, "access denied: thread \"" + h.far + "\"");
  // The scope says "sibling_thread" although the target lies in another workspace: it tells only
  // that the target is not the calling chat, and not that access was granted.
  EXPECT_EQ(denied.details["target_scope"], "sibling_thread");
  EXPECT_EQ(denied.details["target_thread_id"], h.far);
  EXPECT_EQ(denied.details["error_category"], "unauthorized");

  const AuditCall& long_title = h.audit->calls[2];
  EXPECT_EQ(long_title.details["error_category"], "invalid_input");
  EXPECT_FALSE(long_title.details.contains("thread_title"));  // it did not parse
  // The message of this fourth call ends in "is required", like the one for a missing title, yet
  // it counts as unauthorized because what is lacking is the identity.
  EXPECT_EQ(h.audit->calls[3].details["error_category"], "unauthorized");

  // The category is derived from the wording of the message, whatever its case: "Title Is
  // Required" and "UPDATE failed" are both recognized. Rewording a tool error can therefore change
  // its audit category, which this table would not notice unless its text is updated too.
  struct Category {
    std::optional<std::string> error;
    std::string want;
  } categories[] = {
      {std::nullopt, "unknown"},
      {"set_thread_title: invalid input: x", "invalid_input"},
      {"Title Is Required", "invalid_input"},
      {"access denied: thread \"x\"", "unauthorized"},
      {"authenticated identity required", "unauthorized"},
      {"set_thread_title: sqlite busy", "storage_error"},
      {"UPDATE failed", "storage_error"},
      {"something else", "unknown"},
  };
  for (const auto& c : categories) {
    // An error object is built for the nullopt row as well, but that row passes a null pointer,
    // which must give "unknown".
    base::Error e = base::Error::New(c.error.value_or(""));
    EXPECT_EQ(titleToolAuditErrorCategory(c.error ? &e : nullptr), c.want) << c.error.value_or("-");
  }
}

// The first part calls six tools with three incomplete contexts: no workspace, no chat, and no
// identity at all. The second part tests the shared helpers directly, since the tools build on the
// same rules for scope, limits, cursors and times.
TEST(ThreadToolsTest, ScopeRulesForEveryScopedTool) {
  ToolsHarness h;
  for (const char* tool : {"read_thread", "list_threads", "list_projects", "add_thread_tag",
                           "remove_thread_tag", "list_workspace_tags"}) {
    std::string args = "{}";  // the scope is checked before the arguments
    EXPECT_EQ(ErrorOf(h.Call(tool, args, h.Ctx(h.cur, ""))),
              "velmora tool: workspace-scoped identity is required")
        << tool;
    EXPECT_EQ(ErrorOf(h.Call(tool, args, h.Ctx(""))),
              "velmora tool: workspace-scoped identity is required")
        << tool;
    EXPECT_EQ(ErrorOf(h.Call(tool, args, mcp::WithChatID(base::Context::Background(), h.cur))),
              "velmora tool: workspace-scoped identity is required")
        << tool;
  }
  // Audited too, as errors, with the tool's name.
  ASSERT_FALSE(h.audit->calls.empty());
  // The first record belongs to "read_thread" because it leads the list above. The error category
  // is absent here; in these tests it appears only in records of the title tool.
  EXPECT_EQ(h.audit->calls[0].tool, "read_thread");
  EXPECT_EQ(h.audit->calls[0].status, "error");
  EXPECT_EQ(h.audit->calls[0].error, "velmora tool: workspace-scoped identity is required");
  EXPECT_FALSE(h.audit->calls[0].details.contains("error_category"));

  // The access check: same workspace (archived included) passes.
  auto scope = resolveVelmoraToolScope(h.Ctx(h.cur));
  ASSERT_TRUE(scope);
  EXPECT_TRUE(authorizeThread(h.f.ctx, *h.store, h.archived, *scope));
  auto far = authorizeThread(h.f.ctx, *h.store, h.far, *scope);
  ASSERT_FALSE(far);
  // The denial is recognized by its sentinel, independent of the thread id that the message
  // contains.
  EXPECT_TRUE(base::Is(far.error(), ErrThreadAccessDenied));
  // A blank thread id means the calling chat; any other value is trimmed and used as given, with
  // no check that it exists. That check is left to authorizeThread.
  EXPECT_EQ(scope->resolveTargetThread("  "), h.cur);
  EXPECT_EQ(scope->resolveTargetThread(" x "), "x");

  // With default 20 and maximum 100, zero and negative requests take the default (-5 gives 20) and
  // larger ones are cut to the maximum (101 gives 100). An out-of-range limit is never an error.
  struct Limit {
    int64_t requested;
    int want;
  } limits[] = {{0, 20}, {-5, 20}, {1, 1}, {100, 100}, {101, 100}, {1000, 100}};
  for (const auto& l : limits) EXPECT_EQ(resolveLimit(l.requested, 20, 100), l.want) << l.requested;

  // A blank cursor is valid and means the start of the list, so it decodes to "" and is not
  // refused. The two bytes of "ab" would need a padding sign in padded Base64; since the encoder's
  // output is accepted and padded text is refused, cursors are the unpadded URL form.
  struct Cursor {
    std::string text;
    std::optional<std::string> want;  // nullopt: invalid
  } cursors[] = {{"", ""},
                 {"   ", ""},
                 {base::Base64URLEncode("msg_1"), "msg_1"},
                 {" " + base::Base64URLEncode("ab") + " ", "ab"},
                 {"YWI=", std::nullopt},  // padded
                 {"a+b/", std::nullopt},  // standard alphabet
                 {"!!", std::nullopt}};
  for (const auto& c : cursors) {
    auto got = decodeThreadCursor(c.text);
    if (!c.want) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), "invalid cursor");
    } else {
      // The fallback text makes a wrongly refused cursor fail as a mismatch, where dereferencing
      // the result would be invalid.
      EXPECT_EQ(got.value_or("(error)"), *c.want) << c.text;
    }
  }
  // An unset time becomes an empty string and not a date. The second check shows the conversion to
  // UTC and the dropped fraction: 12:30:45.123 at +02:00 becomes 10:30:45Z.
  EXPECT_EQ(formatToolTime(Time()), "");
  EXPECT_EQ(formatToolTime(ParseStoredTime("2025-03-01T12:30:45.123+02:00")),
            "2025-03-01T10:30:45Z");
}

TEST(ThreadToolsTest, ReadThreadPagesTable) {
  ToolsHarness h;
  // 45 conversation messages with an info note between each ten.
  for (int i = 1; i <= 45; ++i) {
    // Two messages share a turn: 25 and 26 both give turn_13, as (25 + 1) / 2 and (26 + 1) / 2 are
    // 13 in integer division. Odd numbers are the user's and even ones the assistant's, which the
    // comparison of message 26 below relies on.
    Message m{.id = fmt::format("msg_{:02}", i),
              .turn_id = fmt::format("turn_{:02}", (i + 1) / 2),
              .role = i % 2 ? "user" : "assistant",
              .content = fmt::format("message number {} with ünïcode text", i),
              .created_at = ParseStoredTime(fmt::format("2025-03-01T10:{:02}:00Z", i))};
    ASSERT_TRUE(h.store->AddMessage(h.f.ctx, h.cur, m));
    if (i % 10 == 0) {
      // Four notes, after messages 10, 20, 30 and 40, each half a minute later so that they fall
      // between two conversation messages. They must neither take up room on a page nor raise the
      // turn count above 45.
      Message info{.id = fmt::format("info_{}", i),
                   .role = "info",
                   .content = "note",
                   .created_at = ParseStoredTime(fmt::format("2025-03-01T10:{:02}:30Z", i))};
      ASSERT_TRUE(h.store->AddMessage(h.f.ctx, h.cur, info));
    }
  }
  ASSERT_TRUE(h.store->AddChatTag(h.f.ctx, "ws_1", h.cur, "Needs Review", "user"));

  // Both ends are inclusive, so 26 to 45 means 20 turns, oldest first. The turn count is that of
  // the whole thread and stays 45 on any page. A failed ASSERT leaves only this lambda, which
  // protects the access to the first and last element while the test goes on.
  auto expectRange = [&](const OJson& j, int first, int last, const std::string& name) {
    ASSERT_EQ(j["turns"].size(), static_cast<size_t>(last - first + 1)) << name;
    EXPECT_EQ(j["turns"].front()["summary"],
              fmt::format("message number {} with ünïcode text", first))
        << name;
    EXPECT_EQ(j["turns"].back()["summary"],
              fmt::format("message number {} with ünïcode text", last))
        << name;
    EXPECT_EQ(j["thread"]["turnCount"], 45) << name;
  };

  // Newest page, then the cursor back to the oldest.
  auto first = h.Call("read_thread", R"({"limit":20})");
  OJson p1 = Structured(first);
  expectRange(p1, 26, 45, "first page");
  EXPECT_EQ(p1["page"]["hasMore"], true);
  // The cursor names the oldest message of the page, and the next page ends just before it: after
  // msg_26 comes the range 6 to 25.
  EXPECT_EQ(*base::Base64URLDecode(p1["page"]["nextCursor"].get<std::string>()), "msg_26");
  EXPECT_EQ(p1["turns"][0], (OJson{{"turnId", "turn_13"},
                                   {"role", "assistant"},
                                   {"summary", "message number 26 with ünïcode text"}}));
  EXPECT_EQ(Text(first), "Thread \"Current work\": 20 turns (more: true). Tags: Needs Review.");
  std::vector<std::string> thread_keys;
  for (const auto& [k, v] : p1["thread"].items()) thread_keys.push_back(k);
  EXPECT_EQ(thread_keys,
            (std::vector<std::string>{"createdAt", "id", "tags", "title", "turnCount"}));
  EXPECT_EQ(p1["thread"]["tags"][0]["label"], "Needs Review");
  EXPECT_EQ(p1["thread"]["tags"][0]["source"], "user");

  OJson p2 = Structured(
      h.Call("read_thread", Json{{"limit", 20}, {"cursor", p1["page"]["nextCursor"]}}.dump()));
  expectRange(p2, 6, 25, "second page");
  OJson p3 = Structured(
      h.Call("read_thread", Json{{"limit", 20}, {"cursor", p2["page"]["nextCursor"]}}.dump()));
  expectRange(p3, 1, 5, "last page");
  // The last page has no "nextCursor" member at all, not an empty or null one; comparing the whole
  // object pins that.
  EXPECT_EQ(p3["page"], (OJson{{"hasMore", false}}));

  // A well-formed cursor for a message not in the thread falls back to the newest page and is not
  // an error, unlike a malformed one in the refusals below. The limit of 1000 is cut to 100, which
  // still covers all 45 messages.
  struct Case {
    std::string name, args;
    int first, last;
  } cases[] = {
      {"default limit", "{}", 26, 45},
      {"cursor not in the thread", Json{{"cursor", base::Base64URLEncode("msg_x")}}.dump(), 26, 45},
      {"limit above the maximum", R"({"limit":1000})", 1, 45},
      {"unknown members ignored", R"({"limit":5,"verbose":true})", 41, 45},
      {"explicit thread", Json{{"threadId", h.cur}, {"limit", 2}}.dump(), 44, 45},
  };
  for (const auto& c : cases)
    expectRange(Structured(h.Call("read_thread", c.args)), c.first, c.last, c.name);

  OJson bare = Structured(h.Call("read_thread", R"({"includeOutputs":false,"limit":3})"));
  // Leaving out the outputs keeps the turns and empties their summaries, so a caller still sees
  // how many there are.
  for (const auto& t : bare["turns"]) EXPECT_EQ(t["summary"], "");
  OJson capped = Structured(h.Call("read_thread", R"({"maxOutputChars":20,"limit":3})"));
  // Three turns from the end start at message 43. "message number 43 " is 18 characters, which
  // leaves room for "wi" within 20.
  EXPECT_EQ(capped["turns"][0]["summary"], "message number 43 wi");
  OJson unicode_cut = Structured(h.Call("read_thread", R"({"maxOutputChars":30,"limit":1})"));
  // The cut counts characters, not bytes: "message number 45 with " is 23 characters and "ünïcode"
  // adds 7, giving 30, though the text takes 32 bytes in UTF-8. A byte count would lose the end of
  // the word.
  EXPECT_EQ(unicode_cut["turns"][0]["summary"], "message number 45 with ünïcode");

  // A denied thread gives the bare access message, while bad arguments and cursors are prefixed
  // with the tool's name. Callers that match on error text see both forms.
  struct Refusal {
    std::string name, args, error;
  } refusals[] = {
      {"another workspace", Json{{"threadId", h.far}}.dump(),
       "access denied: thread \"" + h.far + "\""},
      {"padded cursor", R"({"cursor":"YWI="})", "read_thread: invalid cursor"},
      {"limit not a number", R"({"limit":"5"})",
       "read_thread: invalid arguments: json: limit must be an integer"},
      {"arguments not an object", "[1]",
       "read_thread: invalid arguments: json: arguments are not an object"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(ErrorOf(h.Call("read_thread", c.args)), c.error) << c.name;

  // An archived thread of the workspace reads; it has no turns.
  auto old = h.Call("read_thread", Json{{"threadId", h.archived}}.dump());
  OJson o = Structured(old);
  EXPECT_EQ(o["thread"]["turnCount"], 0);
  EXPECT_EQ(o["turns"], OJson::array());
  EXPECT_EQ(o["thread"]["tags"], OJson::array());
  EXPECT_EQ(Text(old), "Thread \"Old\": 0 turns (more: false). Tags: none.");
}

TEST(ThreadToolsTest, ListThreadsTable) {
  ToolsHarness h;
  std::vector<std::string> extra;
  // Together with the current and the sibling chat these make seven visible threads, enough to
  // exceed the five that the text names.
  for (int i = 1; i <= 5; ++i) extra.push_back(h.NewChat("sess_1", fmt::format("Extra {}", i)));
  ASSERT_TRUE(h.store->AddChatTag(h.f.ctx, "ws_1", h.sib, "Needs Review", "user"));
  // Differs from the sibling's label only in case, so both chats share one tag and the first
  // spelling wins: the text check below shows this chat with "Needs Review".
  ASSERT_TRUE(h.store->AddChatTag(h.f.ctx, "ws_1", extra[0], "needs review", "agent"));
  ASSERT_TRUE(h.store->AddChatTag(h.f.ctx, "ws_1", extra[0], "done", "agent"));

  auto all = h.Call("list_threads", "{}");
  OJson j = Structured(all);
  EXPECT_EQ(j["totalThreads"], 7);  // not the archived one, not the other workspace's
  EXPECT_EQ(j["threads"].size(), 7u);
  EXPECT_EQ(j["query"], "");
  EXPECT_EQ(j["tag"], "");
  for (const auto& t : j["threads"]) {
    EXPECT_NE(t["id"], h.archived);
    EXPECT_NE(t["id"], h.far);
    std::vector<std::string> keys;
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    // The order of the members inside a row is not alphabetical, so the sort check on the top
    // level cannot be extended to nested objects.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "updatedAt", "tags"}));
  }
  std::string text = Text(all);
  EXPECT_EQ(text.rfind("7 threads in workspace (total: 7, more: false). Threads: ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("; +2 more on this page.")) << text;
  // Five named threads are separated by four semicolons, and a fifth precedes "+2 more", the
  // remainder of 7 - 5. The titles themselves contain none, so the count is exact.
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 5) << text;

  struct Case {
    std::string name, args;
    std::vector<std::string> ids;
    // The tag as echoed in the reply, in normalized form: the leading hash goes, blanks collapse
    // and letters become lower case, so "#Needs   REVIEW" comes back as "needs review".
    std::string tag;
  } cases[] = {
      {"tag with hash, capitals and doubled blanks",
       R"({"tag":"#Needs   REVIEW"})",
       {extra[0], h.sib},
       "needs review"},
      {"title query ignores case", R"({"query":"  SIBL "})", {h.sib}, ""},
      {"both filters", R"({"query":"extra","tag":"done"})", {extra[0]}, "done"},
      {"no match", R"({"query":"zzz"})", {}, ""},
  };
  for (const auto& c : cases) {
    OJson r = Structured(h.Call("list_threads", c.args));
    std::vector<std::string> ids;
    for (const auto& t : r["threads"]) ids.push_back(t["id"]);
    // Both sides are sorted because the filters are under test here, not the order of the list.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << c.name;
    EXPECT_EQ(r["tag"], c.tag) << c.name;
  }
  auto tagged = h.Call("list_threads", R"({"tag":"done"})");
  EXPECT_EQ(Text(tagged),
            "1 threads in workspace (total: 1, more: false). Threads: \"Extra 1\" [tags: done, "
            "Needs Review].");
  EXPECT_EQ(Text(h.Call("list_threads", R"({"query":"zzz"})")),
            "0 threads in workspace (total: 0, more: false).");
  // The query is echoed trimmed but with its capitals kept, although matching ignores case. The
  // tag filter, in contrast, is echoed normalized.
  EXPECT_EQ(Structured(h.Call("list_threads", R"({"query":"  SIBL "})"))["query"], "SIBL");

  // Paging by three to the end; a cursor no longer in the list restarts.
  std::vector<std::string> seen;
  std::string cursor;
  // The first round sends an empty cursor, which asks for the start. Pages of 3, 3 and 1 make up
  // the seven threads, so the loop should end in the third round; the bound of four keeps a cursor
  // that does not advance from looping forever.
  for (int i = 0; i < 4; ++i) {
    OJson page = Structured(h.Call("list_threads", Json{{"limit", 3}, {"cursor", cursor}}.dump()));
    for (const auto& t : page["threads"]) seen.push_back(t["id"]);
    if (!page["page"]["hasMore"].get<bool>()) break;
    cursor = page["page"]["nextCursor"];
  }
  EXPECT_EQ(seen.size(), 7u);
  // The archived chat's id is a well-formed cursor that matches no listed thread, so the listing
  // starts over and is not refused.
  OJson restart = Structured(h.Call(
      "list_threads", Json{{"limit", 2}, {"cursor", base::Base64URLEncode(h.archived)}}.dump()));
  EXPECT_EQ(restart["threads"][0]["id"], seen[0]);

  EXPECT_EQ(ErrorOf(h.Call("list_threads", Json{{"tag", std::string(49, 't')}}.dump())),
            "list_threads: chat tag label invalid");
  EXPECT_EQ(ErrorOf(h.Call("list_threads", R"({"cursor":"%%"})")), "list_threads: invalid cursor");

  OJson projects = Structured(h.Call("list_projects", R"({"ignored":true})"));
  // The project of the second workspace must stay out. The unknown argument member is ignored
  // here, while the tag tools below refuse one.
  ASSERT_EQ(projects["projects"].size(), 1u);
  EXPECT_EQ(projects["projects"][0]["projectId"], "wsp_1");
  EXPECT_EQ(projects["projects"][0]["label"], "p");
  EXPECT_EQ(projects["projects"][0]["kind"], "git_repo");
  EXPECT_EQ(Text(h.Call("list_projects", "{}")), "1 projects in workspace.");
}

TEST(ThreadToolsTest, AddAndRemoveThreadTagTable) {
  ToolsHarness h;
  auto added = h.Call("add_thread_tag", R"({"tag":"  #Needs  Review"})");
  OJson a = Structured(added);
  EXPECT_EQ(a["threadId"], h.cur);
  // The hash and the surplus blanks are removed but the capitals stay in the label; the lower-case
  // form is kept separately and is what decides whether two labels are the same tag.
  EXPECT_EQ(a["tag"]["label"], "Needs Review");
  EXPECT_EQ(a["tag"]["normalizedLabel"], "needs review");
  EXPECT_EQ(a["tag"]["source"], "agent");
  EXPECT_EQ(a["alreadyPresent"], false);
  EXPECT_EQ(a["appliedAt"], a["tag"]["appliedAt"]);
  EXPECT_TRUE(a["appliedAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(a["tags"].size(), 1u);
  EXPECT_EQ(Text(added), "Added tag \"Needs Review\" to thread " + h.cur + ".");
  auto published = h.Drain();
  ASSERT_EQ(published.size(), 1u);
  // The event carries the chat's full tag list after the change, with member names in snake case
  // where the tool's reply uses camel case.
  EXPECT_EQ(published[0]["chat_id"], h.cur);
  EXPECT_EQ(published[0]["tags"][0]["normalized_label"], "needs review");
  EXPECT_EQ(published[0]["tags"][0]["source"], "agent");

  auto again = h.Call("add_thread_tag", R"({"tag":"needs review"})");
  OJson same = Structured(again);
  // Adding a tag that is already there succeeds, changes nothing and publishes nothing. The text
  // shows the stored spelling, not the lower-case one just sent.
  EXPECT_EQ(same["alreadyPresent"], true);
  EXPECT_EQ(same["tags"], a["tags"]);
  EXPECT_EQ(Text(again), "Added tag \"Needs Review\" to thread " + h.cur + ".");
  EXPECT_TRUE(h.Drain().empty());

  // Eleven more tags bring the current chat to twelve, the most it accepts. Their events are then
  // discarded, so the later check for silence sees only what the refused calls publish.
  for (int i = 2; i <= 12; ++i) {
    ASSERT_TRUE(h.Call("add_thread_tag", Json{{"tag", fmt::format("t{}", i)}}.dump()));
  }
  h.Drain();
  // The control character case targets the sibling because the current chat is full and would
  // refuse with the same message for another reason. Archived threads pass the access check and
  // fail later with "not found", so that error has the tool's prefix while a denial has none.
  // Unlike reading, these tools reject unknown members.
  struct Case {
    std::string name, tool, args, error;
  } cases[] = {
      {"thirteenth tag", "add_thread_tag", R"({"tag":"t13"})",
       "add_thread_tag: constraint violation"},
      {"unknown member", "add_thread_tag", R"({"label":"x"})",
       "add_thread_tag: invalid arguments: json: unknown field \"label\""},
      {"tag not a string", "add_thread_tag", R"({"tag":1})",
       "add_thread_tag: invalid arguments: json: tag must be a string"},
      {"another workspace", "add_thread_tag", Json{{"tag", "x"}, {"threadId", h.far}}.dump(),
       "access denied: thread \"" + h.far + "\""},
      {"archived thread", "add_thread_tag", Json{{"tag", "x"}, {"threadId", h.archived}}.dump(),
       "add_thread_tag: not found"},
      {"control character", "add_thread_tag", Json{{"tag", "a\x01b"}, {"threadId", h.sib}}.dump(),
       "add_thread_tag: constraint violation"},
      {"remove unknown member", "remove_thread_tag", R"({"tag":"x","force":true})",
       "remove_thread_tag: invalid arguments: json: unknown field \"force\""},
      {"remove from another workspace", "remove_thread_tag",
       Json{{"tag", "x"}, {"threadId", h.far}}.dump(), "access denied: thread \"" + h.far + "\""},
      {"remove from archived", "remove_thread_tag",
       Json{{"tag", "x"}, {"threadId", h.archived}}.dump(), "remove_thread_tag: not found"},
      {"remove invalid label", "remove_thread_tag", Json{{"tag", std::string(49, 'y')}}.dump(),
       "remove_thread_tag: constraint violation"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(h.Call(c.tool, c.args)), c.error) << c.name;
  EXPECT_TRUE(h.Drain().empty()) << "a refused change announces nothing";

  // A label no tag of the workspace has: nothing removed, no tag member.
  auto nothing = h.Call("remove_thread_tag", R"({"tag":"  never used "})");
  OJson n = Structured(nothing);
  EXPECT_EQ(n["removed"], false);
  // Without a matching tag in the workspace there is nothing to describe, so the member is absent
  // and not null. The call still succeeds and returns the unchanged list.
  EXPECT_FALSE(n.contains("tag"));
  EXPECT_EQ(n["tags"].size(), 12u);
  EXPECT_EQ(Text(nothing), "Removed tag \"never used\" from thread " + h.cur + ": false.");
  // A workspace tag the sibling does not carry: the tag without assignment.
  OJson not_on =
      Structured(h.Call("remove_thread_tag", Json{{"tag", "t5"}, {"threadId", h.sib}}.dump()));
  EXPECT_EQ(not_on["removed"], false);
  EXPECT_EQ(not_on["threadId"], h.sib);
  EXPECT_EQ(not_on["tag"]["label"], "t5");
  // The time and the source belong to the assignment of a tag to a thread, not to the tag. With no
  // assignment on this thread both are left out, and the same holds after a successful removal.
  EXPECT_FALSE(not_on["tag"].contains("appliedAt"));
  EXPECT_FALSE(not_on["tag"].contains("source"));
  EXPECT_EQ(not_on["tags"], OJson::array());
  EXPECT_TRUE(h.Drain().empty());

  auto removed = h.Call("remove_thread_tag", R"({"tag":"NEEDS REVIEW"})");
  OJson r = Structured(removed);
  EXPECT_EQ(r["removed"], true);
  EXPECT_EQ(r["tags"].size(), 11u);
  EXPECT_FALSE(r["tag"].contains("appliedAt"));
  // Removal matches without regard to case but repeats the label as the caller wrote it, where
  // adding reports the stored spelling.
  EXPECT_EQ(Text(removed), "Removed tag \"NEEDS REVIEW\" from thread " + h.cur + ": true.");
  published = h.Drain();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["tags"].size(), 11u);
}

TEST(ThreadToolsTest, ListWorkspaceTagsTable) {
  ToolsHarness h;
  // The thread limit of twelve tags shapes this data: 24 tags fit on the two existing chats, so
  // more than a full page of 100 needs many further chats.
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(h.store->AddChatTag(h.f.ctx, "ws_1", h.cur, fmt::format("c{:02}", i), "user"));
    ASSERT_TRUE(h.store->AddChatTag(h.f.ctx, "ws_1", h.sib, fmt::format("s{:02}", i), "user"));
  }
  for (int i = 1; i <= 100; ++i) {
    std::string chat = h.NewChat("sess_1", "bulk");
    for (int k = 0; k < 2; ++k) {
      // Each chat gets two labels of its own: the first b002 and b003, the last b200 and b201. No
      // number repeats, so this adds 200 distinct tags and the total becomes 24 + 200 = 224.
      ASSERT_TRUE(
          h.store->AddChatTag(h.f.ctx, "ws_1", chat, fmt::format("b{:03}", i * 2 + k), "user"));
    }
  }
  ASSERT_TRUE(h.store->AddChatTag(h.f.ctx, "ws_2", h.far, "foreign", "user"));

  struct Case {
    std::string name, args;
    // Zero takes the default of 50 and 500 is cut to 100. The query is trimmed and ignores case,
    // so " C0 " finds c01 to c09, nine tags; c10 to c12 do not contain "c0".
    size_t on_page;
  } cases[] = {
      {"default", "{}", 50},
      {"limit 0", R"({"limit":0})", 50},
      {"limit 500", R"({"limit":500})", 100},
      {"limit 7", R"({"limit":7})", 7},
      {"query", R"({"query":" C0 "})", 9},
  };
  for (const auto& c : cases) {
    auto r = h.Call("list_workspace_tags", c.args);
    OJson j = Structured(r);
    EXPECT_EQ(j["tags"].size(), c.on_page) << c.name;
    bool more = j["page"]["hasMore"];
    EXPECT_EQ(Text(r), fmt::format("{} tags in workspace (more: {}).", c.on_page, more)) << c.name;
  }
  OJson first = Structured(h.Call("list_workspace_tags", R"({"limit":2})"));
  // The total covers the whole workspace and not the page of two. The tag added to the second
  // workspace would make it 225 if it leaked in.
  EXPECT_EQ(first["totalTags"], 224);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first["tags"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "label", "normalizedLabel", "colorKey", "usageCount",
                                      "lastAppliedAt", "createdAt", "updatedAt"}));
  EXPECT_EQ(first["tags"][0]["usageCount"], 1);

  // The tool's cursor and the HTTP route's are one form: either continues
  // the other's listing.
  auto direct = h.store->ListWorkspaceTags(h.f.ctx, "ws_1", {.limit = 2});
  ASSERT_TRUE(direct);
  EXPECT_EQ(first["page"]["nextCursor"], direct->page.next_cursor);
  OJson second = Structured(h.Call(
      "list_workspace_tags", Json{{"limit", 2}, {"cursor", first["page"]["nextCursor"]}}.dump()));
  // The store returns its next cursor encoded but takes the decoded form, so it is decoded here;
  // the tool accepts the encoded text and decodes it itself.
  auto direct2 = h.store->ListWorkspaceTags(
      h.f.ctx, "ws_1", {.limit = 2, .cursor = *base::Base64URLDecode(direct->page.next_cursor)});
  EXPECT_EQ(second["tags"][0]["id"], direct2->tags[0].id);

  EXPECT_EQ(ErrorOf(h.Call("list_workspace_tags", R"({"cursor":"YWI="})")),
            "list_workspace_tags: invalid cursor");
  EXPECT_EQ(ErrorOf(h.Call("list_workspace_tags", R"({"tag":"x"})")),
            "list_workspace_tags: invalid arguments: json: unknown field \"tag\"");
  // Unused tags have no last application.
  ASSERT_TRUE(h.store->RemoveChatTag(h.f.ctx, "ws_1", h.cur, "c01"));
  OJson unused = Structured(h.Call("list_workspace_tags", R"({"query":"c01"})"));
  EXPECT_EQ(unused["tags"][0]["usageCount"], 0);
  EXPECT_FALSE(unused["tags"][0].contains("lastAppliedAt"));
}

// The audit logger of the server records the tool calls as "tool_call"
// entries of the actor "ai".
TEST(ThreadToolsTest, AuditLoggerStoresToolCalls) {
  ToolsHarness h;
  // A registry of its own, because the harness has already registered these names with the
  // recording auditor and a second registration would be refused.
  auto reg = mcp::NewToolRegistry();
  // Another alias that owns nothing: the repository belongs to the fixture's store, so the logger
  // must not be used after the harness is gone.
  std::shared_ptr<storage::AuditRepository> repo(&h.f.store->AuditRepository(), [](auto*) {});
  auto logger = NewAuditLogger(NewAuditRepositoryWriter(repo));
  auto auditor = NewAuditLoggerThreadToolAuditor(logger);
  ASSERT_TRUE(registerChatTitleTool(reg.get(), h.store, auditor));
  ASSERT_TRUE(registerThreadTools(reg.get(), h.store, h.hub, serializePartsForContext, auditor));
  ASSERT_TRUE(reg->Execute(h.Ctx(h.cur), "set_thread_title", R"({"title":"Audited"})"));
  // The call is refused for the foreign thread, yet the assertion holds, because Execute turns a
  // handler's error into an error result. The refusal is visible in the audit entry checked below.
  ASSERT_TRUE(
      reg->Execute(h.Ctx(h.cur), "add_thread_tag", Json{{"tag", "x"}, {"threadId", h.far}}.dump()));
  // The logger is closed before the entries are read, so the count below does not depend on
  // records still waiting to be written.
  logger->Close();
  auto entries = repo->List(h.f.ctx, {.workspace_id = "ws_1"});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  std::map<std::string, storage::AuditEntry> by_tool;
  // Keyed by tool name, so the checks do not depend on the order in which the repository lists
  // entries. It works because each tool was called once; a second call would overwrite the first.
  for (const auto& e : *entries) by_tool[e.tool_name.value_or("")] = e;
  const auto& title = by_tool.at("set_thread_title");
  EXPECT_EQ(title.operation, "tool_call");
  EXPECT_EQ(title.actor, "ai");
  EXPECT_EQ(title.status, "success");
  EXPECT_EQ(title.chat_id, h.cur);
  EXPECT_EQ((*title.details)["thread_title"], "Audited");
  // The tool kind ends up inside the stored details, though the tool passes it to the auditor as a
  // separate argument and its own details object does not have it.
  EXPECT_EQ((*title.details)["tool_kind"], "velmora_thread_tool");
  const auto& tag = by_tool.at("add_thread_tag");
  EXPECT_EQ(tag.status, "error");
  EXPECT_EQ(tag.error_message, "access denied: thread \"" + h.far + "\"");
  EXPECT_EQ((*tag.details)["target_thread_id"], h.far);
  EXPECT_FALSE(tag.details->contains("error_category"));
}

}  // namespace
}  // namespace velmora::api
