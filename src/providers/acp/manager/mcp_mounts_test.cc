// The product's MCP servers mounted into sessions: golden URLs and headers,
// the transport choice, the required workflow mount, the merge into a
// session's list, and the whole step against the scripted agent as a real
// child.
#include "providers/acp/manager/mcp_mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log/testing.h"
#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The MCP part is present even for caps(false, false), which therefore means "offers neither",
// unlike a request whose capabilities are left unset. The selector gives nullopt for both.
AgentCapabilities caps(bool http, bool sse) {
  return AgentCapabilities{.mcp_capabilities = MCPCapabilities{.http = http, .sse = sse}};
}

// Keeps list order, so the merge checks can compare positions as well as membership.
std::vector<std::string> names(const std::vector<MCPServerConfig>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name);
  return out;
}

// Each request goes to both providers, so a row shows where they agree and where only the workflow
// one refuses. The padded and doubly slashed constructor arguments check the trimming as well:
// both must produce the same `base` prefix.
TEST(MCPMountTest, MountsOfBothProviders) {
  VelmoraToolsMCPMountProvider tools(" http://127.0.0.1:8080// ", "");
  WorkflowMCPMountProvider spec("http://127.0.0.1:8080/", " fallback ");
  struct Case {
    const char* name;
    MCPMountRequest request;
    std::string tools_url;  // empty: no mount
    std::string spec_url;   // empty: no mount, or the error below
    std::string spec_error;
    std::string spec_auth;
  };
  const std::string base = "http://127.0.0.1:8080/api/internal/mcp/";
  // Fields a row leaves out stay empty, and the capabilities unset. In the first row the id is
  // trimmed before it is escaped, so the outer blanks vanish while the inner one becomes %20; "/",
  // "?", "#" and "%" become %2F, %3F, %23 and %25. The second row asks for SSE, gets HTTP, and has
  // no token, so the workflow mount uses the trimmed "fallback". In the last row both tool names
  // normalize away, which fails the workflow mount although a transport is available.
  const std::vector<Case> cases = {
      {"claude offering both: SSE, id encoded as one segment",
       {.chat_id = " a/b c?#% ",
        .provider_name = "claude-acp",
        .session_kind = "workflow_agent",
        .tool_names = {" spec_read "},
        .mcp_token = "tok",
        .agent_capabilities = caps(true, true),
        .transport_preference = " sse "},
       base + "velmora-tools/a%2Fb%20c%3F%23%25/sse",
       base + "spec-tools/a%2Fb%20c%3F%23%25/sse",
       "",
       "Bearer tok"},
      {"claude offering HTTP only",
       {.chat_id = "c1",
        .provider_name = "claude-acp",
        .session_kind = "workflow_agent",
        .tool_names = {"t"},
        .agent_capabilities = caps(true, false),
        .transport_preference = "sse"},
       base + "velmora-tools/c1",
       base + "spec-tools/c1",
       "",
       "Bearer fallback"},
      {"codex offering both: HTTP",
       {.chat_id = "c1",
        .provider_name = "codex-acp",
        .session_kind = "regular_chat",
        .agent_capabilities = caps(true, true)},
       base + "velmora-tools/c1",
       "",
       "",
       ""},
      {"SSE only",
       {.chat_id = "c1",
        .session_kind = "",
        .agent_capabilities = caps(false, true),
        .transport_preference = "http"},
       base + "velmora-tools/c1/sse",
       "",
       "",
       ""},
      {"no network MCP: nothing for a regular chat, a failure for a workflow",
       {.chat_id = "c1",
        .provider_name = "gemini",
        .session_kind = "workflow_agent",
        .tool_names = {"t"},
        .agent_capabilities = caps(false, false)},
       "",
       "",
       "workflow MCP fallback: ACP provider \"gemini\" does not advertise ACP MCP support",
       ""},
      {"no capabilities at all",
       {.chat_id = "c1", .provider_name = "gemini", .session_kind = "regular_chat"},
       "",
       "",
       "",
       ""},
      {"a workflow agent needs tools, even on claude",
       {.chat_id = "c1",
        .provider_name = "claude-acp",
        .session_kind = "workflow_agent",
        .tool_names = {" ", ""},
        .agent_capabilities = caps(true, true)},
       base + "velmora-tools/c1",
       "",
       "workflow MCP fallback: workflow-agent session requires at least one workflow MCP tool",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = tools.MountsForACPSession(base::Context::Background(), c.request);
    // No row expects an error from the tools provider: where no transport is offered it answers
    // with an empty list. The assertion must precede the dereference of `t`.
    ASSERT_TRUE(t) << t.error().message();
    if (c.tools_url.empty()) {
      EXPECT_THAT(*t, IsEmpty());
    } else {
      ASSERT_EQ(t->size(), 1u);
      EXPECT_EQ((*t)[0].name, "velmora-tools");
      EXPECT_EQ((*t)[0].url, c.tools_url);
      // The suffix is a reliable sign of the transport, because a "/" inside a chat id is escaped
      // and can't form "/sse".
      EXPECT_EQ((*t)[0].type, c.tools_url.ends_with("/sse") ? "sse" : "http");
      // The tools provider has no fallback token: only the dispatch's.
      if (c.request.mcp_token.empty()) {
        EXPECT_THAT((*t)[0].headers, IsEmpty());
      }
    }
    auto s = spec.MountsForACPSession(base::Context::Background(), c.request);
    // Checked before spec_url, which is empty both for an expected error and for an expected empty
    // list.
    if (!c.spec_error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.spec_error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    if (c.spec_url.empty()) {
      EXPECT_THAT(*s, IsEmpty());
      continue;
    }
    ASSERT_EQ(s->size(), 1u);
    EXPECT_EQ((*s)[0].name, "spec-tools");
    EXPECT_EQ((*s)[0].url, c.spec_url);
    // Matches exactly one header; the initializer is positional, name first and then value.
    EXPECT_THAT((*s)[0].headers, ElementsAre(EnvVariable{"Authorization", c.spec_auth}));
  }
}

TEST(MCPMountTest, MissingConfigurationFails) {
  // Complete except for what each row below breaks. The capabilities matter: without a transport
  // the tools provider would return an empty list before it reached the checks under test.
  const MCPMountRequest request{.chat_id = "c",
                                .session_kind = "workflow_agent",
                                .tool_names = {"t"},
                                .agent_capabilities = caps(true, false)};
  struct Case {
    // A reference, because the interface is abstract and both provider types share the table. The
    // providers must outlive the rows, hence their declaration before the loop.
    const MCPMountProvider& provider;
    MCPMountRequest request;
    const char* error;
  };
  // Trimmed to "/" and then to nothing, so it counts as unset just like the empty URL on the next
  // line.
  VelmoraToolsMCPMountProvider tools_unset(" / ", "");
  WorkflowMCPMountProvider spec_unset("", "");
  VelmoraToolsMCPMountProvider tools("http://h", "");
  WorkflowMCPMountProvider spec("http://h", "");
  MCPMountRequest blank_chat = request;
  // Blanks only, to show that the id is trimmed before the test for emptiness.
  blank_chat.chat_id = "  ";
  for (const Case& c : std::vector<Case>{
           {tools_unset, request, "Velmora tools MCP mount: base URL is not configured"},
           {spec_unset, request, "workflow MCP mount: base URL is not configured"},
           {tools, blank_chat, "Velmora tools MCP mount: chat ID is required"},
           {spec, blank_chat, "workflow MCP mount: chat ID is required"},
       }) {
    SCOPED_TRACE(c.error);
    auto got = c.provider.MountsForACPSession(base::Context::Background(), c.request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  std::vector<MCPMountProviderPtr> providers;
  // Not empty as passed, but empty once the blank and the slashes are gone.
  auto bad = ConfigureVelmoraMCPMounts(providers, " //");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Velmora MCP mounts: base URL is required");
  ASSERT_TRUE(ConfigureVelmoraMCPMounts(providers, "http://h/"));
  ASSERT_TRUE(ConfigureVelmoraMCPMounts(providers, "http://h2"));
  // The refused call added nothing and the two accepted ones added a pair each: 0 + 2 + 2.
  EXPECT_EQ(providers.size(), 4u);
}

TEST(MCPMountTest, ConversionAndMerge) {
  // With HTTP only, "sse" is a known type that isn't offered and "websocket" is no known type;
  // both must end in the same error.
  const auto http_only = std::optional<AgentCapabilities>(caps(true, false));
  struct Case {
    MCPMount mount;
    const char* error;  // empty: converts
  };
  // The rows follow the order of the checks: name, transport, then URL or command. The last two
  // leave the type empty, which becomes stdio and is accepted although the agent advertises only
  // HTTP.
  for (const Case& c : std::vector<Case>{
           {{.name = " ", .type = "http", .url = "u"}, "MCP mount: name is required"},
           {{.name = "m", .type = "sse", .url = "u"},
            "MCP mount \"m\" requires unsupported transport \"sse\""},
           {{.name = "m", .type = "websocket", .url = "u"},
            "MCP mount \"m\" requires unsupported transport \"websocket\""},
           {{.name = "m", .type = "http", .url = " "},
            "MCP mount \"m\": URL is required for http transport"},
           {{.name = "m", .command = " "},
            "MCP mount \"m\": command is required for stdio transport"},
           {{.name = "m", .command = "tool", .args = {"-x"}}, ""},
       }) {
    SCOPED_TRACE(c.error);
    auto got = mcpMountToServerConfig(http_only, c.mount);
    // The pointer is never null here; an empty text marks the row that converts.
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->type, "stdio");
      EXPECT_THAT(got->args, ElementsAre("-x"));
    }
  }
  // In place when the name is known, else appended and the whole list sorted.
  std::vector<MCPServerConfig> list = {
      {.name = "zeta"}, {.name = "velmora-tools"}, {.name = "alpha"}};
  // The function takes the list by value and returns the result, so it has to be assigned back.
  // The names start out unsorted on purpose: their unchanged order proves that a replacement does
  // not sort.
  list = upsertMCPServer(list, {.name = "velmora-tools", .type = "http", .url = "new"});
  EXPECT_THAT(names(list), ElementsAre("zeta", "velmora-tools", "alpha"));
  EXPECT_EQ(list[1].url, "new");
  // A new name sorts the whole list, including the entries that were out of order before.
  list = upsertMCPServer(list, {.name = "spec-tools"});
  EXPECT_THAT(names(list), ElementsAre("alpha", "spec-tools", "velmora-tools", "zeta"));
}

// Runs the whole step twice with the same workflow request: first with a process that offers both
// transports, then without a process. The two cases that return early follow at the end.
TEST(MCPMountTest, TheStepAgainstARealAgent) {
  testing::AgentHarness agent({.scenario = R"({"initialize": {"protocolVersion": 1,
      "agentCapabilities": {"mcpCapabilities": {"http": true, "sse": true}}}})",
                               .provider = "claude-acp"});
  ASSERT_TRUE(agent.Start());
  // Has to come before the mount step, which reads the agent's capabilities from the process. The
  // request below leaves them unset, so without this answer the workflow provider would fail.
  ASSERT_TRUE(agent.process->Initialize(base::Context::Background(), std::nullopt));
  std::vector<MCPMountProviderPtr> providers;
  // The step only builds URLs from this address and opens no connection to it.
  ASSERT_TRUE(ConfigureVelmoraMCPMounts(providers, "http://127.0.0.1:9"));
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  // Stands for a server the session already had. It must survive the merge, and its name sorts
  // behind both mounted ones.
  std::vector<MCPServerConfig> servers = {{.name = "zz-user", .command = "u"}};
  const MCPMountRequest request{.chat_id = "chat/1",
                                .provider_name = "claude-acp",
                                .session_kind = "workflow_agent",
                                .tool_names = {"spec_read"},
                                .mcp_token = "mcp-tok"};
  // The padded preference must be trimmed to count; otherwise HTTP would be chosen, as both are
  // offered, and the URL below would lack "/sse".
  ASSERT_TRUE(ApplyMCPMounts(base::Context::Background(), providers, agent.process.get(), &servers,
                             " sse ", request, log::Logger(capture)));
  EXPECT_THAT(names(servers), ElementsAre("spec-tools", "velmora-tools", "zz-user"));
  EXPECT_TRUE(agent.process->Marks().VelmoraToolsMCPMounted());
  // Index 1 is velmora-tools only because of the sort; it was mounted first. Comparing the dumped
  // text pins the field order too, along with the escaped "/" of the chat id and the token from
  // the request.
  EXPECT_EQ(base::DumpJSON(EncodeMCPServerConfig(servers[1])),
            R"({"type":"sse","name":"velmora-tools",)"
            R"("url":"http://127.0.0.1:9/api/internal/mcp/velmora-tools/chat%2F1/sse",)"
            R"("headers":[{"name":"Authorization","value":"Bearer mcp-tok"}]})");
  const std::vector<log::Record> recs = capture->Records();
  ASSERT_FALSE(recs.empty());
  // The status is the last thing a successful step logs, so it must be the newest record.
  EXPECT_EQ(recs.back().message, "ACP MCP mount status");
  EXPECT_EQ(log::testing::Attr(recs.back(), "mcp_server_names")->string(),
            "spec-tools,velmora-tools,zz-user");

  // A workflow session on an agent that does not say what it offers fails;
  // servers mounted before the failure stay.
  std::vector<MCPServerConfig> none;
  // A null process leaves the capabilities unknown. The tools provider then answers with no mounts
  // and the workflow provider, next in order, fails; nothing had been merged by then, which is why
  // the list stays empty.
  auto failed = ApplyMCPMounts(base::Context::Background(), providers, nullptr, &none, "", request,
                               log::Logger(capture));
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message(),
      "workflow MCP fallback: ACP provider \"claude-acp\" does not advertise ACP MCP support");
  EXPECT_THAT(none, IsEmpty());
  bool warned = false;
  for (const log::Record& r : capture->Records()) {
    // The handler still holds the first run's records, so the loop looks through all of them and
    // keeps a match once found. Only the second run had unknown capabilities.
    warned = warned || r.message ==
                           "ACP MCP mount: agent capabilities unknown at mount time; mounting no "
                           "Velmora MCP server";
  }
  EXPECT_TRUE(warned);

  // Without providers nothing changes; without a list the step refuses.
  std::vector<MCPServerConfig> kept = {{.name = "velmora-tools"}};
  // The same workflow request that failed above succeeds here, because the step returns before it
  // looks at the request.
  ASSERT_TRUE(ApplyMCPMounts(base::Context::Background(), {}, nullptr, &kept, "", request, {}));
  EXPECT_EQ(kept.size(), 1u);
  // The providers are valid, so the error can only come from the null list, which is tested before
  // anything else.
  EXPECT_EQ(
      ApplyMCPMounts(base::Context::Background(), providers, nullptr, nullptr, "", request, {})
          .error()
          .message(),
      "MCP mount: session params are required");
}

TEST(MCPMountTest, ARegularChatOnAnAgentWithoutNetworkMCP) {
  testing::AgentHarness agent;  // advertises loadSession only
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.process->Initialize(base::Context::Background(), std::nullopt));
  // Set beforehand so that the final check proves the step cleared the flag, not merely that it
  // was never set.
  agent.process->Marks().SetVelmoraToolsMCPMounted(true);
  std::vector<MCPMountProviderPtr> providers;
  ASSERT_TRUE(ConfigureVelmoraMCPMounts(providers, "http://h"));
  std::vector<MCPServerConfig> servers;
  // A regular chat makes the workflow provider step aside, and the tools provider finds no
  // transport, so the step succeeds with nothing mounted. Passing no logger also covers the path
  // that skips both log records.
  ASSERT_TRUE(ApplyMCPMounts(base::Context::Background(), providers, agent.process.get(), &servers,
                             "", {.chat_id = "c", .session_kind = "regular_chat"}, std::nullopt));
  EXPECT_THAT(servers, IsEmpty());
  EXPECT_FALSE(agent.process->Marks().VelmoraToolsMCPMounted());
}

}  // namespace
}  // namespace velmora::acp
