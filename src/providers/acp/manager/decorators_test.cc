// Session decorators: the registry and its routing per provider and session
// kind, the golden session/new parameters of Claude workflow sessions, the
// config defaults and the remembered chat settings against the scripted
// agent as a real child.
#include "providers/acp/manager/decorators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/json.h"
#include "base/log/testing.h"
#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {
namespace {

using testing::AgentHarness;
using ::testing::ElementsAre;

// An empty mode string stands for a policy that leaves that part unset. The workflow field is
// filled with "mcp" unless told otherwise, so a caller that wants the zero policy builds
// agentpolicy::ACPPolicy{} itself, as the routing table below does.
agentpolicy::ACPPolicy Policy(std::string prompt_mode, std::string tools_mode,
                              std::vector<std::string> allow = {}, std::string workflow = "mcp") {
  agentpolicy::ACPPolicy p;
  p.system_prompt.mode = std::move(prompt_mode);
  p.builtin_tools.mode = std::move(tools_mode);
  p.builtin_tools.allow = std::move(allow);
  p.custom_tools.workflow = std::move(workflow);
  return p;
}

// Holds what one decoration needs. Request() hands out pointers to `provider` and `params`, so the
// fixture must outlive the requests it makes, and a test may edit either member before or after
// building one. The log capture gathers the records of all Apply calls on the same fixture.
struct Decoration {
  Provider provider{.name = "claude-acp", .command = "npx", .args = {"claude-acp@1"}};
  // Equal to the `work_dir` of Request(). applyStartProcessDecoration writes the work dir over
  // `cwd`, so with two different paths the routing test could not expect a skipped decoration to
  // leave the parameters byte for byte as they were.
  SessionNewParams params{.cwd = "/work/dir"};
  StartProcessDecoratorRegistry registry;
  std::shared_ptr<log::testing::SharedCaptureHandler> capture =
      std::make_shared<log::testing::SharedCaptureHandler>();

  // EXPECT because gtest's ASSERT macros return from the function and do not compile in a
  // constructor. A failed registration is therefore reported while the test goes on with whatever
  // got registered.
  Decoration() { EXPECT_TRUE(registerBuiltinStartProcessDecorators(registry)); }

  // The system prompt is padded with spaces on purpose: the golden test expects it trimmed to "You
  // plan.". An absent policy and a zero policy are different inputs here, so the default for
  // `policy` is an empty optional.
  StartProcessDecorationRequest Request(std::string kind,
                                        std::optional<agentpolicy::ACPPolicy> policy = {},
                                        std::vector<std::string> tools = {}) {
    return {.provider = &provider,
            .session_kind = std::move(kind),
            .agent_name = "planner",
            .chat_id = "chat_1",
            .workflow_instance_id = "wi_1",
            .workflow_id = "wf_1",
            .system_prompt = "  You plan.  ",
            .work_dir = "/work/dir",
            .tool_names = std::move(tools),
            .policy = std::move(policy),
            .session_params = &params};
  }
  base::Result<StartProcessDecorationResult> Apply(const StartProcessDecorationRequest& r) {
    return applyStartProcessDecoration(&registry, r, log::Logger(capture));
  }
  // The session/new parameters as sent.
  std::string Sent(const StartProcessDecorationRequest& r) {
    // This function returns a string, so a fatal assertion is not possible here. A failed
    // decoration gives "" instead, which makes the caller's comparison fail without reading a
    // value from an error result.
    auto out = Apply(r);
    EXPECT_TRUE(out) << out.error().message();
    return out ? base::DumpJSON(EncodeSessionNewParams(*out->session_params)) : "";
  }
  // Gives a copy of the first record with exactly this message, so the result stays usable after
  // the captured list is gone. With several Apply calls on one fixture, it is the earliest one
  // that is found.
  std::optional<log::Record> Logged(std::string_view message) const {
    for (const auto& r : capture->Records()) {
      if (r.message == message) return r;
    }
    return std::nullopt;
  }
};

// The two placeholder texts turn a missing record or attribute into a readable mismatch in
// EXPECT_EQ, where a plain lookup would dereference null.
std::string LogString(const std::optional<log::Record>& r, const std::string& key) {
  if (!r) return "<no record>";
  const log::Value* v = log::testing::Attr(*r, key);
  return v == nullptr ? "<no attr>" : v->string();
}

TEST(SessionDecoratorTest, RegistryRefusesBadEntriesAndLooksUpAsRegistered) {
  StartProcessDecoratorRegistry reg;
  auto d = std::make_shared<ClaudeRegularChatDecorator>();
  struct Case {
    std::string provider;
    std::string kind;
    StartProcessDecoratorPtr decorator;
    std::string want;
  } cases[] = {
      {"  ", "regular_chat", d, "ACP decorator registry: provider name is required"},
      {"x", "regular_chat", nullptr, "ACP decorator registry: decorator is required"},
      {"x", "Regular_Chat", d,
       R"(session kind must be "regular_chat" or "workflow_agent", got "Regular_Chat")"},
  };
  // Each row breaks a single argument and keeps the other two valid, so the message shows which
  // check fired. The last row differs from a valid kind by letter case alone: kinds are matched
  // exactly, with no folding.
  for (const auto& c : cases) {
    auto st = reg.Register(c.provider, c.kind, c.decorator);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The name is trimmed on both sides of the registry: stored from " gemini ", it is found by
  // "gemini" and by " gemini\t". The comparisons are on the shared pointer, so they prove that the
  // very same object comes back, not merely one of the same type.
  ASSERT_TRUE(reg.Register(" gemini ", "workflow_agent", d));
  EXPECT_EQ(reg.Lookup("gemini", "workflow_agent"), d);
  EXPECT_EQ(reg.Lookup(" gemini\t", "workflow_agent"), d);
  EXPECT_EQ(reg.Lookup("gemini", "regular_chat"), nullptr);

  // The built-ins: an empty kind is not defaulted by the lookup itself, so
  // the server's provider policy and the manager ask with the kind they mean.
  StartProcessDecoratorRegistry builtin;
  ASSERT_TRUE(registerBuiltinStartProcessDecorators(builtin));
  EXPECT_EQ(builtin.Lookup("claude-acp", "workflow_agent")->Name(), "claudeWorkflowDecorator");
  EXPECT_EQ(builtin.Lookup("claude-acp", "regular_chat")->Name(), "claudeRegularChatDecorator");
  EXPECT_EQ(builtin.Lookup("codex-acp", "regular_chat")->Name(), "sessionConfigDefaultsDecorator");
  EXPECT_EQ(builtin.Lookup("codex-acp", "workflow_agent"), nullptr);
  EXPECT_EQ(builtin.Lookup("claude-acp", ""), nullptr);

  // The catalog answers "strict_provider" from its own list, which must name
  // exactly the agents with a built-in workflow decorator.
  const Catalog catalog({.cache_dir = ""});
  // Compares both ways at once: a catalog agent with a decorator but not listed fails, and so does
  // a listed one without a decorator.
  for (const auto& [name, p] : catalog.Registry()->providers) {
    const bool listed =
        std::ranges::find(kWorkflowDecoratedProviders, name) != kWorkflowDecoratedProviders.end();
    EXPECT_EQ(builtin.Lookup(name, "workflow_agent") != nullptr, listed) << name;
  }
  // The loop above walks the catalog's names, so a listed name that the catalog does not know
  // would pass it unseen. This one starts from the list and catches that.
  for (std::string_view name : kWorkflowDecoratedProviders) {
    EXPECT_NE(builtin.Lookup(name, "workflow_agent"), nullptr) << name;
    EXPECT_NE(catalog.Registry()->Find(name), nullptr) << name;
  }
}

TEST(SessionDecoratorTest, RoutingByProviderAndKind) {
  // Rows may stop early, as the remaining fields default to false or empty. An empty
  // `want_skip_reason` leaves the log and the parameters unchecked; the workflow agent without a
  // registry has it empty as well, though no decorator can run there.
  struct Case {
    const char* name;
    std::string provider;
    std::string kind;
    std::optional<agentpolicy::ACPPolicy> policy;
    bool no_registry = false;
    std::string want_error;
    std::string want_preference;
    std::string want_skip_reason;  // empty: a decorator ran
  };
  // The gemini rows show how the policy steers a provider without a decorator. In a regular chat a
  // non-zero policy is an error, since nothing would carry it out, while a zero policy is skipped
  // over. For a workflow agent the same lack is accepted whatever the policy, because the generic
  // bootstrap takes over.
  const Case cases[] = {
      {"gemini regular chat with a policy", "gemini", "regular_chat", Policy("", "none"), false,
       R"(acp manager: no decorator registered for provider "gemini" and session kind "regular_chat")"},
      {"gemini regular chat, zero policy", "gemini", "regular_chat", agentpolicy::ACPPolicy{},
       false, "", "", "no_registered_decorator"},
      {"gemini workflow agent with a policy", "gemini", "workflow_agent", Policy("replace", "none"),
       false, "", "", "generic_mcp_bootstrap_candidate"},
      {"empty kind is a regular chat", "claude-acp", "", std::nullopt, false, "", "sse"},
      {"unknown kind", "claude-acp", "batch", std::nullopt, false,
       R"(session kind must be "regular_chat" or "workflow_agent", got "batch")"},
      {"no registry, policy outside workflows", "claude-acp", "regular_chat", Policy("", "none"),
       true,
       R"(acp manager: no decorator registry configured for provider "claude-acp" and session kind "regular_chat")"},
      {"no registry, workflow agent", "claude-acp", "workflow_agent", Policy("", "none"), true, ""},
      {"claude workflow without a policy", "claude-acp", "workflow_agent", std::nullopt, false,
       R"(ACP decorator: policy is required for "claude-acp" workflow sessions)"},
      {"claude workflow with an invalid policy", "claude-acp", "workflow_agent",
       Policy("", "whitelist"), false,
       R"(acp.builtin_tools.allow: required when mode is "whitelist")"},
      {"codex regular chat", "codex-acp", "regular_chat", std::nullopt, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoration d;
    d.provider.name = c.provider;
    auto req = d.Request(c.kind, c.policy, {"workflow_get"});
    // Calls the function directly because Apply() is bound to the fixture's registry, and some
    // rows need a null one.
    auto out = applyStartProcessDecoration(c.no_registry ? nullptr : &d.registry, req,
                                           log::Logger(d.capture));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    // The provider has to be present even where no decorator ran or the decorator left it null,
    // since the launch dereferences it.
    EXPECT_EQ(out->provider->name, c.provider);
    EXPECT_EQ(out->mcp_mount_transport_preference, c.want_preference);
    // The reason tells the two skips apart: a plain chat without a decorator, and a workflow agent
    // left to the generic bootstrap. In both the encoded parameters must equal the caller's.
    if (!c.want_skip_reason.empty()) {
      EXPECT_EQ(LogString(d.Logged("ACP start process decoration skipped"), "reason"),
                c.want_skip_reason);
      EXPECT_EQ(base::DumpJSON(EncodeSessionNewParams(*out->session_params)),
                base::DumpJSON(EncodeSessionNewParams(d.params)));
    }
  }

  // Codex is checked apart from the table because its decorator shows up in the config defaults
  // and not in the transport preference. The comparison covers the order of the values, and that
  // order is the preference: swapping the two would make codex sessions start in "full-access"
  // wherever it is offered.
  Decoration codex;
  codex.provider.name = "codex-acp";
  auto out = codex.Apply(codex.Request("regular_chat"));
  ASSERT_TRUE(out);
  // "auto" first: the agent keeps asking, and its requests reach the
  // permission road.
  EXPECT_THAT(out->config_option_defaults,
              ElementsAre(SessionConfigOptionDefault{"mode", {"auto", "full-access"}}));
  EXPECT_EQ(LogString(codex.Logged("ACP start process decoration applied"), "decorator"),
            "sessionConfigDefaultsDecorator");
}

TEST(SessionDecoratorTest, ClaudeWorkflowGoldenParameters) {
  Decoration d;
  d.params.mcp_servers.push_back({.name = "spec-tools", .type = "sse", .url = "http://h/sse"});
  // A `disallowed_tools` entry set before decoration proves that the tool policy is merged into
  // existing options: "WebFetch" must still be there beside the `tools` and `allowedTools` the
  // decorator adds.
  d.params.meta = SessionNewMeta{
      .claude_code = ClaudeCodeMeta{ClaudeCodeOptions{.disallowed_tools = {"WebFetch"}}}};
  // Copies taken before decoration, since the request carries pointers to the originals. A
  // decorator that wrote through to the caller's records would show up against them.
  const SessionNewParams before = d.params;
  const Provider provider_before = d.provider;
  // The names exercise the normalising: the leading space goes, the blank and the repeat are
  // dropped, and the rest is sorted. Four entries become "artifact_create" and "workflow_get", in
  // that order both in the prompt's list and in `allowedTools`.
  auto req = d.Request("workflow_agent", Policy("replace", "none"),
                       {"workflow_get", " artifact_create", "", "workflow_get"});
  // Compared to the byte, so a change of wording, a blank line or a trailing newline in the
  // runtime section has to be made here too. The text begins with the trimmed agent prompt and
  // ends without a newline.
  const std::string prompt =
      "You plan.\n"
      "\n"
      "## Runtime Workflow Interface\n"
      "\n"
      "In this Claude ACP session, workflow artifact operations are exposed through the "
      "`spec-tools` MCP server.\n"
      "Call the exact namespaced MCP tools listed below. Do not call the bare operation names "
      "from workflow documentation.\n"
      "For example, call `mcp__spec-tools__workflow_get`, not `workflow_get`; call "
      "`mcp__spec-tools__artifact_create`, not `artifact_create`.\n"
      "\n"
      "Callable workflow MCP tools approved for this session:\n"
      "- `mcp__spec-tools__artifact_create`\n"
      "- `mcp__spec-tools__workflow_get`\n"
      "\n"
      "Runtime rules:\n"
      "- inspect workflow state and schema before mutating artifacts\n"
      "- validate non-trivial artifact payloads before creation or update when the interface "
      "supports validation\n"
      "- discover ready execution work before choosing artifacts manually when readiness "
      "inspection is exposed\n"
      "- claim work only when the workflow interface for this session exposes explicit "
      "coordination\n"
      "- never invent field names, enum values, phases, statuses, relation types, or destructive "
      "operations";
  // The comparison is on dumped text, so key order counts; ordered_json keeps the keys as written
  // here. Empty lists are spelled with array() because an empty pair of braces does not make a
  // JSON array in this library.
  nlohmann::ordered_json want = {
      {"cwd", "/work/dir"},
      {"mcpServers",
       {{{"type", "sse"},
         {"name", "spec-tools"},
         {"url", "http://h/sse"},
         {"headers", nlohmann::ordered_json::array()}}}},
      {"_meta",
       {{"systemPrompt", prompt},
        {"disableBuiltInTools", true},
        {"claudeCode",
         {{"options",
           {{"tools", nlohmann::ordered_json::array()},
            {"allowedTools", {"mcp__spec-tools__artifact_create", "mcp__spec-tools__workflow_get"}},
            {"disallowedTools", {"WebFetch"}}}}}}}}};
  // Sent() runs the decoration, so this line must come before the checks on the caller's records
  // and on the log, which look at what that run left behind.
  EXPECT_EQ(d.Sent(req), base::DumpJSON(want));
  // Nothing the decorator wrote reached the caller's records.
  EXPECT_EQ(base::DumpJSON(EncodeSessionNewParams(d.params)),
            base::DumpJSON(EncodeSessionNewParams(before)));
  EXPECT_EQ(d.provider.args, provider_before.args);
  auto applied = d.Logged("ACP start process decoration applied");
  ASSERT_TRUE(applied);
  // The count is that of the names as requested, blank and repeat included: 4 here, although 2
  // tools end up in the parameters.
  EXPECT_EQ(log::testing::Attr(*applied, "tool_count")->int64(), 4);
  EXPECT_TRUE(log::testing::Attr(*applied, "system_prompt_override")->boolean());

  // "append" sends the same text as an object.
  auto append = d.Apply(d.Request("workflow_agent", Policy("append", "none"), {"workflow_get"}));
  ASSERT_TRUE(append);
  // `auto` takes a copy of the inner value. A reference would dangle, because the encoded document
  // is a temporary that ends with this statement.
  auto sp = EncodeSessionNewParams(*append->session_params)["_meta"]["systemPrompt"];
  ASSERT_TRUE(sp.is_object());
  EXPECT_TRUE(sp["append"].get<std::string>().starts_with("You plan.\n\n## Runtime Workflow"));
}

TEST(SessionDecoratorTest, ClaudeToolAndPromptPolicies) {
  struct Case {
    const char* name;
    agentpolicy::ACPPolicy policy;
    std::vector<std::string> tools;
    std::string system_prompt;
    std::string want_meta;  // `_meta` as sent, with "<prompt>" for a composed prompt text
    std::string want_error;
  };
  // The `_meta` texts show which keys appear at all. "none" sends an empty `tools` list and
  // `disableBuiltInTools`; "whitelist" sends the trimmed, sorted allow list and no such flag;
  // "provider_default" sends neither. `allowedTools` is left out when there is nothing to approve,
  // and without a prompt mode the agent prompt "p" is not sent.
  const Case cases[] = {
      {"whitelist sorts the allow list ahead of the workflow tools",
       Policy("", "whitelist", {"Read", "Grep", " Glob"}),
       {"workflow_get", "artifact_create"},
       "p",
       R"({"claudeCode":{"options":{"tools":["Glob","Grep","Read"],"allowedTools":["Glob","Grep","Read","mcp__spec-tools__artifact_create","mcp__spec-tools__workflow_get"]}}})"},
      {"provider default without tools sends an empty options object",
       Policy("", "provider_default"),
       {},
       "p",
       R"({"claudeCode":{"options":{}}})"},
      {"no prompt mode: tools applied, no prompt sent",
       Policy("", "none"),
       {"t"},
       "p",
       R"({"disableBuiltInTools":true,"claudeCode":{"options":{"tools":[],"allowedTools":["mcp__spec-tools__t"]}}})"},
      {"replace with an empty agent prompt keeps the heading first",
       Policy("replace", ""),
       {},
       "   ",
       "<prompt>"},
      {"unknown tools mode",
       Policy("", "all"),
       {},
       "p",
       "",
       R"(acp.builtin_tools.mode must be "provider_default", "none", or "whitelist", got "all")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoration d;
    auto req = d.Request("workflow_agent", c.policy, c.tools);
    // Replaces the fixture's padded prompt. The three-space prompt of one row is the reason this
    // field is in the table.
    req.system_prompt = c.system_prompt;
    auto out = d.Apply(req);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    auto meta = EncodeSessionNewParams(*out->session_params)["_meta"];
    // "replace" is accepted here although the agent prompt is blank, because the policy's "mcp"
    // workflow adds the runtime section and the composed text is no longer empty. The heading must
    // then open the prompt, with no blank lines left over from the missing part.
    if (c.want_meta == "<prompt>") {
      EXPECT_TRUE(
          meta["systemPrompt"].get<std::string>().starts_with("## Runtime Workflow Interface\n\n"));
      EXPECT_EQ(base::DumpJSON(meta["claudeCode"]), R"({"options":{}})");
      continue;
    }
    EXPECT_EQ(base::DumpJSON(meta), c.want_meta);
  }

  // The policy steps on their own refuse what validation would have let
  // through only by mistake.
  struct Direct {
    std::string prompt_mode;
    std::string prompt;
    std::string workflow;
    std::string want;
  } direct[] = {
      {"merge", "p", "", R"(acp.system_prompt.mode "merge" is not supported)"},
      {"append", " \n ", "",
       R"(acp.system_prompt.mode "append" requires a non-empty system prompt)"},
      {"replace", "", "", R"(acp.system_prompt.mode "replace" requires a non-empty system prompt)"},
      {"", "p", "stdio", R"(acp.custom_tools.workflow "stdio" is not supported)"},
  };
  // In the first three rows the prompt step refuses. The last has an empty prompt mode, which that
  // step lets pass, so its error comes from the tool step and concerns the workflow value. The
  // prompt " \n " shows that whitespace alone counts as empty.
  for (const auto& c : direct) {
    SCOPED_TRACE(c.want);
    SessionNewParams p;
    auto st = applyClaudeSystemPromptPolicy(p, c.prompt, c.prompt_mode);
    // Runs only after the prompt step has succeeded, so that its status cannot hide an error from
    // the first step.
    if (st) st = applyClaudeToolPolicy(p, {}, Policy(c.prompt_mode, "", {}, c.workflow));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(SessionDecoratorTest, DecoratedWorkDirWinsOverTheDecorator) {
  // A decorator that moves the session elsewhere and drops the server list.
  class Mover final : public StartProcessDecorator {
   public:
    base::Result<std::optional<StartProcessDecorationResult>> Decorate(
        const StartProcessDecorationRequest& r) const override {
      StartProcessDecorationResult out;
      // Works on a copy because the request lends the parameters as const. The result's `provider`
      // stays null, so this decorator also covers the fallback to the given provider.
      out.session_params = cloneSessionNewParams(r.session_params);
      out.session_params->cwd = "/elsewhere";
      return out;
    }
    std::string_view Name() const override { return "mover"; }
  };
  class Absent final : public StartProcessDecorator {
   public:
    base::Result<std::optional<StartProcessDecorationResult>> Decorate(
        const StartProcessDecorationRequest&) const override {
      // A successful result that holds no decoration. It is not an error: the start goes on with
      // the provider and parameters it was given.
      return std::optional<StartProcessDecorationResult>{};
    }
    std::string_view Name() const override { return "absent"; }
  };
  Decoration d;
  d.provider.name = "gemini";
  // "gemini" has no built-in decorator, so these entries replace nothing that the fixture
  // registered.
  ASSERT_TRUE(d.registry.Register("gemini", "regular_chat", std::make_shared<Mover>()));
  ASSERT_TRUE(d.registry.Register("gemini", "workflow_agent", std::make_shared<Absent>()));
  for (const char* kind : {"regular_chat", "workflow_agent"}) {
    SCOPED_TRACE(kind);
    auto out = d.Apply(d.Request(kind));
    ASSERT_TRUE(out);
    // For Mover this proves that the work dir is written after the decorator has run, as
    // "/elsewhere" must be gone. For Absent it proves that the parameters are filled in although
    // the decorator gave none.
    EXPECT_EQ(out->session_params->cwd, "/work/dir");
    EXPECT_EQ(out->provider->name, "gemini");
  }
}

// ---- against the scripted agent ------------------------------------------------

constexpr const char* kModes =
    R"("modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"D"},{"id":"plan","name":"P"}]},
       "models":{"currentModelId":"m1","availableModels":[{"modelId":"m1","name":"One"},{"modelId":"m2","name":"Two"}]})";

// `choices` is pasted between the brackets as raw JSON, objects joined by commas; an empty string
// gives an empty list. Nothing is escaped, so `current` must not contain quotes or backslashes.
// The option carries no category, which keeps it separate from the session's own mode setting.
std::string ModeOption(std::string current, std::string choices) {
  return R"({"id":"mode","name":"Mode","type":"select","currentValue":")" + current +
         R"(","options":[)" + choices + "]}";
}

// An agent process whose session/new answer is scripted, with the requests
// it received at hand.
class Session {
 public:
  // The body is pasted after the session id and a comma, so it must hold at least one member and
  // neither start nor end with a comma. The log path goes through DumpJSON, which quotes and
  // escapes it for the scenario text.
  explicit Session(const std::string& session_new_body, std::string provider = "codex-acp")
      : log_(dir_.File("methods.jsonl")),
        h_({.scenario = R"({"session_new":{"sessionId":"sess_1",)" + session_new_body +
                        R"(},"methods_log":)" + base::DumpJSON(nlohmann::json(log_)) + "}",
            .provider = std::move(provider)}) {}

  AgentHarness& h() { return h_; }
  Process* p() { return h_.process.get(); }
  log::Logger logger() { return log::Logger(h_.capture); }
  // The (configId, value) pairs of every set_config_option received.
  std::vector<std::string> Sent(std::string_view method) const {
    // Opened anew on each call, so the answer covers the requests logged up to now, in the order
    // they were received. A file that does not exist yet reads as no requests.
    std::ifstream f(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) {
      auto v = base::ParseJSON(line);
      // A line that does not parse is passed over; the null check must come first, as the second
      // operand dereferences the result.
      if (!v || (*v)["method"] != method) continue;
      const auto& params = (*v)["params"];
      // The setters are told apart by their parameter: an option gives "id=value", a mode or a
      // model its bare id. A request with none of these keys adds nothing to the list.
      if (params.contains("configId")) {
        out.push_back(params["configId"].get<std::string>() + "=" +
                      params["value"].get<std::string>());
      } else if (params.contains("modeId")) {
        out.push_back(params["modeId"].get<std::string>());
      } else if (params.contains("modelId")) {
        out.push_back(params["modelId"].get<std::string>());
      }
    }
    return out;
  }

 private:
  // The order of these members matters. Members are initialised as declared: the path needs the
  // directory, and the scenario in `h_` needs the path. On destruction the harness goes first,
  // while the directory still exists.
  base::testing::TempDir dir_;
  std::string log_;
  AgentHarness h_;
};

// The table follows the selection rule: the first preferred value that is current or among the
// choices wins, and it is sent if it differs from the current one. With "full-access" current and
// "read-only" the sole choice, "auto" matches nothing, "full-access" matches as the current value,
// and no request goes out.
TEST(SessionDecoratorTest, CodexModeDefaultPrefersAuto) {
  const auto ctx = base::Context::Background();
  const auto defaults = CodexRegularChatConfigDefaults();
  struct Case {
    const char* name;
    std::string options;  // the configOptions of session/new
    std::vector<std::string> want_sent;
    std::string want_log;
  } cases[] = {
      {"auto offered, another choice current",
       "[" +
           ModeOption("read-only",
                      R"({"value":"read-only","name":"R"},{"value":"auto","name":"A"})") +
           "]",
       {"mode=auto"},
       ""},
      {"full-access current, auto offered: auto still wins",
       "[" +
           ModeOption("full-access",
                      R"({"value":"auto","name":"A"},{"value":"read-only","name":"R"})") +
           "]",
       {"mode=auto"},
       ""},
      {"full-access current, auto not offered: the current value counts, nothing sent",
       "[" + ModeOption("full-access", R"({"value":"read-only","name":"R"})") + "]",
       {},
       ""},
      {"auto missing, full-access offered",
       "[" +
           ModeOption("read-only",
                      R"({"value":"read-only","name":"R"},{"value":"full-access","name":"F"})") +
           "]",
       {"mode=full-access"},
       ""},
      {"already auto: nothing sent", "[" + ModeOption("auto", "") + "]", {}, ""},
      {"none of the values offered",
       "[" + ModeOption("ask", R"({"value":"ask","name":"Ask"})") + "]",
       {},
       "skipping session config default: none of the preferred values advertised by agent"},
      {"no mode option",
       "[]",
       {},
       "skipping session config default: option not advertised by agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(R"("configOptions":)" + c.options);
    // The handshake has to come before the defaults, since the options to choose from arrive in
    // the answer to session/new.
    ASSERT_TRUE(s.h().Handshake());
    ASSERT_TRUE(applyDecoratedConfigOptionDefaults(ctx, s.p(), defaults, s.logger()));
    EXPECT_EQ(s.Sent("session/set_config_option"), c.want_sent);
    if (!c.want_log.empty()) {
      EXPECT_TRUE(s.h().Logged(c.want_log));
    }
    if (!c.want_sent.empty()) {
      // substr(5) cuts off "mode=", so "mode=auto" leaves "auto". The session's own view must
      // follow the setter, not just the agent's log. Index 0 is enough because these scripts offer
      // a single option.
      EXPECT_EQ(s.p()->Session().GetConfigOptions()[0].current_value, c.want_sent[0].substr(5));
    }
  }

  Session s(R"("configOptions":[)" + ModeOption("a", "") + "]");
  ASSERT_TRUE(s.h().Handshake());
  struct Bad {
    std::vector<SessionConfigOptionDefault> defaults;
    std::string want;
  } bad[] = {
      {{{" ", {"x"}}}, "session config default id is required"},
      {{{"mode", {}}}, R"(session config default values are required for "mode")"},
  };
  // A malformed default is an error even where a value the agent does not offer would be skipped.
  // The id " " counts as missing, and an option without values is refused although the agent does
  // advertise "mode".
  for (const auto& b : bad) {
    auto st = applyDecoratedConfigOptionDefaults(ctx, s.p(), b.defaults, s.logger());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), b.want);
  }
}

TEST(SessionDecoratorTest, RememberedSettingsComeBackAfterAStop) {
  const auto ctx = base::Context::Background();
  const std::string options =
      R"("configOptions":[)" +
      ModeOption("auto", R"({"value":"auto","name":"A"},{"value":"full-access","name":"F"})") +
      R"(,{"id":"effort","name":"E","type":"select","currentValue":"low","options":[{"value":"low","name":"L"},{"value":"high","name":"H"}]}])";
  RememberedChatConfigStore store;

  // The chat's first process: the user switched to plan, m2, full access
  // and high effort, then the process was stopped.
  {
    Session first(std::string(kModes) + "," + options);
    ASSERT_TRUE(first.h().Handshake());
    ASSERT_TRUE(first.p()->Sessions().SetMode(ctx, "plan"));
    ASSERT_TRUE(first.p()->Sessions().SetModel(ctx, "m2"));
    ASSERT_TRUE(first.p()->Sessions().SetConfigOption(ctx, "mode", "full-access"));
    ASSERT_TRUE(first.p()->Sessions().SetConfigOption(ctx, "effort", "high"));
    // Each pick as the manager records it on the setter's success.
    store.RecordModeOf(first.p()->Session(), "chat_1", "codex-acp", "plan");
    store.RecordModel("chat_1", "codex-acp", "m2");
    // This writes into the options map alone, so the mode "plan" recorded before it stays. The
    // entry thus ends up with a mode and an option named "mode" side by side, which suits this
    // agent, as its option has no category tying the two together.
    store.RecordConfigOption("chat_1", "codex-acp", "mode", "full-access");
    store.RecordConfigOption("chat_1", "codex-acp", "effort", "high");
    (void)first.p()->Stop();
  }
  EXPECT_EQ(store.Get("chat_1"),
            (RememberedChatConfig{
                "codex-acp", "plan", "m2", {{"effort", "high"}, {"mode", "full-access"}}}));

  // The next process of the same chat and provider: defaults first ("auto"),
  // then the remembered values, so full access comes back because the user
  // chose it.
  Session next(std::string(kModes) + "," + options);
  ASSERT_TRUE(next.h().Handshake());
  // Run before the restore, as in a real start: in the reverse order a default could overwrite
  // what the user picked.
  ASSERT_TRUE(applyDecoratedConfigOptionDefaults(ctx, next.p(), CodexRegularChatConfigDefaults(),
                                                 next.logger()));
  store.restoreRememberedChatConfig(ctx, next.p(), "chat_1", "codex-acp", next.logger());
  EXPECT_EQ(next.Sent("session/set_mode"), std::vector<std::string>{"plan"});
  EXPECT_EQ(next.Sent("session/set_model"), std::vector<std::string>{"m2"});
  // Exactly two requests, in the order of the map's keys. The default adds none, because this
  // session already starts in "auto"; "mode=full-access" therefore comes from the restore.
  EXPECT_THAT(next.Sent("session/set_config_option"),
              ElementsAre("effort=high", "mode=full-access"));
  EXPECT_EQ(next.p()->Session().GetModeState()->current_mode_id, "plan");
  std::map<std::string, std::string> now;
  for (const auto& o : next.p()->Session().GetConfigOptions()) now[o.id] = o.current_value;
  EXPECT_EQ(now, (std::map<std::string, std::string>{{"effort", "high"}, {"mode", "full-access"}}));

  // Another provider for the chat, or another chat: nothing is restored.
  for (auto [chat, provider] :
       {std::pair{"chat_1", "claude-acp"}, std::pair{"chat_2", "codex-acp"}}) {
    Session other(std::string(kModes) + "," + options);
    ASSERT_TRUE(other.h().Handshake());
    // The entry is bound to both keys: "chat_1" was recorded for "codex-acp", so asking for
    // "claude-acp" finds no match, and "chat_2" has no entry at all.
    store.restoreRememberedChatConfig(ctx, other.p(), chat, provider, other.logger());
    EXPECT_TRUE(other.Sent("session/set_mode").empty());
    EXPECT_TRUE(other.Sent("session/set_config_option").empty());
  }

  // Values the new agent no longer offers are skipped and logged.
  Session bare(R"("configOptions":[])");
  ASSERT_TRUE(bare.h().Handshake());
  store.restoreRememberedChatConfig(ctx, bare.p(), "chat_1", "codex-acp", bare.logger());
  EXPECT_TRUE(bare.Sent("session/set_config_option").empty());
  EXPECT_TRUE(bare.h().Logged("config restore: picked value not offered, skipped"));
  // Skipping a value does not forget it: the pick remains for a later process that offers it
  // again.
  EXPECT_EQ(store.Get("chat_1")->mode_id, "plan");
}

// Only what the chat picked is kept: a value the agent merely reported is
// not pressed on the next process, whose own may differ (an agent launched
// with another default model); a pick holds until the next one, also when
// that is the agent's own default, and a pick for another agent starts
// over. A seed never replaces what the store holds.
TEST(SessionDecoratorTest, OnlyWhatTheChatChoseIsRemembered) {
  const auto ctx = base::Context::Background();
  RememberedChatConfigStore store;
  store.RecordMode("chat_1", "codex-acp", "plan");
  EXPECT_EQ(store.Get("chat_1"), (RememberedChatConfig{"codex-acp", "plan", "", {}}));

  // The next process defaults to the other model.
  std::string other_default = kModes;
  // 21 is the length of the text being replaced, quotes included. If kModes is reworded so that
  // find() misses, replace() throws out_of_range and does not quietly test the unedited script.
  // The 25 further down works the same way for the mode.
  other_default.replace(other_default.find(R"("currentModelId":"m1")"), 21,
                        R"("currentModelId":"m2")");
  {
    Session next(other_default);
    ASSERT_TRUE(next.h().Handshake());
    store.restoreRememberedChatConfig(ctx, next.p(), "chat_1", "codex-acp", next.logger());
    EXPECT_EQ(next.Sent("session/set_mode"), std::vector<std::string>{"plan"});
    // The entry's model is empty, meaning that none was picked, so the new agent's "m2" is left
    // alone.
    EXPECT_TRUE(next.Sent("session/set_model").empty());
    EXPECT_EQ(next.p()->Session().GetModelState()->current_model_id, "m2");
    // Restoring does not write to the store: the model seen in this session must not turn into a
    // pick.
    EXPECT_EQ(store.Get("chat_1"), (RememberedChatConfig{"codex-acp", "plan", "", {}}));
  }
  // The user goes back to the agent's own mode: that is the pick now, and a
  // session that comes back in plan is set to it.
  store.RecordMode("chat_1", "codex-acp", "default");
  EXPECT_EQ(store.Get("chat_1"), (RememberedChatConfig{"codex-acp", "default", "", {}}));
  {
    std::string in_plan = kModes;
    in_plan.replace(in_plan.find(R"("currentModeId":"default")"), 25, R"("currentModeId":"plan")");
    Session next(in_plan);
    ASSERT_TRUE(next.h().Handshake());
    store.restoreRememberedChatConfig(ctx, next.p(), "chat_1", "codex-acp", next.logger());
    EXPECT_EQ(next.Sent("session/set_mode"), std::vector<std::string>{"default"});
  }
  // A seed of the server's is taken only by a store that holds nothing.
  store.Seed("chat_1", {"codex-acp", "plan", "m1", {}});
  EXPECT_EQ(store.Get("chat_1")->mode_id, "default");
  store.Seed("chat_2", {"codex-acp", "plan", "m1", {}});
  EXPECT_EQ(store.Get("chat_2"), (RememberedChatConfig{"codex-acp", "plan", "m1", {}}));
  // A provider without a mode, model or option says nothing worth restoring, so no entry is made
  // and Get stays empty.
  store.Seed("chat_3", {"codex-acp", "", "", {}});
  EXPECT_FALSE(store.Get("chat_3").has_value());
  // A pick for another agent starts a new entry.
  store.RecordModel("chat_2", "claude-acp", "opus");
  // The seeded "plan" and "m1" belonged to the other provider's agent, so they are dropped and not
  // carried over beside the new model.
  EXPECT_EQ(store.Get("chat_2"), (RememberedChatConfig{"claude-acp", "", "opus", {}}));
}

TEST(SessionDecoratorTest, RestoreFailuresAreLoggedNotFatal) {
  const auto ctx = base::Context::Background();
  RememberedChatConfigStore store;
  {
    Session first(std::string(kModes) + R"(,"configOptions":[)" +
                  ModeOption("x", R"({"value":"y","name":"Y"})") + "]");
    ASSERT_TRUE(first.h().Handshake());
    ASSERT_TRUE(first.p()->Sessions().SetMode(ctx, "plan"));
    ASSERT_TRUE(first.p()->Sessions().SetConfigOption(ctx, "mode", "y"));
    store.RecordMode("chat_1", "codex-acp", "plan");
    store.RecordConfigOption("chat_1", "codex-acp", "mode", "y");
  }
  // The new agent answers every setter with an error.
  const std::string err = R"([{"op":"reply_error","error":{"code":-32603,"message":"nope"}}])";
  // Offers the same values as the first session, with "default" and "x" current. That makes both
  // picks, "plan" and "y", offered and different, so the setters really are sent; otherwise the
  // restore would pass them over before the agent could refuse.
  AgentHarness h({.scenario = R"({"session_new":{"sessionId":"sess_1",)" + std::string(kModes) +
                              R"(,"configOptions":[)" +
                              ModeOption("x", R"({"value":"y","name":"Y"})") +
                              R"(]},"methods":{"session/set_mode":)" + err +
                              R"(,"session/set_config_option":)" + err + "}}",
                  .provider = "codex-acp"});
  ASSERT_TRUE(h.Handshake());
  store.restoreRememberedChatConfig(ctx, h.process.get(), "chat_1", "codex-acp",
                                    log::Logger(h.capture));
  // Both messages are expected: a refused mode must not stop the restore from going on to the
  // options.
  EXPECT_TRUE(h.Logged("config restore: set_mode skipped"));
  EXPECT_TRUE(h.Logged("config restore: set_config_option skipped"));
  // The refused setter must leave the local mode state as the agent reported it.
  EXPECT_EQ(h.process->Session().GetModeState()->current_mode_id, "default");

  // The same refusal while applying a default fails the step.
  auto st = applyDecoratedConfigOptionDefaults(ctx, h.process.get(), {{"mode", {"y"}}},
                                               log::Logger(h.capture));
  // "y" is offered and not current, so the default is sent and gets the scripted refusal. Here the
  // agent's message has to reach the caller, while the restore above kept it in the log.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("nope"));
}

}  // namespace
}  // namespace velmora::acp
