/*
 * Runs the provider policy against in-memory ports whose contents and failures each test can
 * change. One table covers `Route` and `RouteAny`, a second test covers failing and absent ports,
 * and a third covers the launch rules added by `ResolveLaunchProvider`. The tests compare whole
 * decisions on success and use `base::Is` on errors, so they depend on which error is returned and
 * not on its text.
 */
#include "control/providerpolicy/service.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmora::providerpolicy {
namespace {

using providerroute::Decision;

// Distinct from the policy's own errors, so a test can tell a failed lookup from a plain "unknown
// provider".
const base::Error kStoreDown = base::Error::New("store: database is locked");

// Ids are matched exactly as stored: "openai" is found and "OpenAI" is not, which the
// case-sensitivity row in the table relies on.
struct FakeLLM : LLMProviderPort {
  std::set<std::string> builtin{"anthropic", "openai"};
  std::set<std::string> catalog{"acme"};
  bool HasBuiltInProvider(const std::string& id) const override { return builtin.contains(id); }
  bool HasCatalogProvider(const std::string& id) const override { return catalog.contains(id); }
};

struct FakeLocal : LocalProviderPort {
  std::set<std::string> ids{"lab-gpu"};
  // When set, the lookup returns an error instead of true or false. The policy must treat that
  // differently from "not found": it stops, where "not found" lets `RouteAny` carry on.
  bool fail = false;
  base::Result<bool> HasLocalProviderID(const base::Context&,
                                        const std::string& id) const override {
    if (fail) return base::Fail(kStoreDown);
    return ids.contains(id);
  }
};

struct FakeACP : ACPProviderPort {
  // "both" is only an agent by default; a test that wants the clash with an LLM id adds it to the
  // LLM fake as well.
  std::set<std::string> agents{"claude-acp", "gemini", "both"};
  // A subset of the agents above: "gemini" is a known agent without workflow support, so it can
  // trigger the unsupported error rather than the unknown one.
  std::set<std::string> workflow{"claude-acp"};
  bool fail = false;
  base::Result<bool> HasACPProvider(const base::Context&, const std::string& id) const override {
    if (fail) return base::Fail(kStoreDown);
    return agents.contains(id);
  }
  // Ignores `fail`, because `routeACP` asks `HasACPProvider` first and returns its error before
  // coming here.
  base::Result<bool> SupportsWorkflowAgents(const base::Context&,
                                            const std::string& id) const override {
    return workflow.contains(id);
  }
};

struct Fixture {
  std::shared_ptr<FakeLLM> llm = std::make_shared<FakeLLM>();
  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
  std::shared_ptr<FakeACP> acp = std::make_shared<FakeACP>();
  // The service shares the fakes through the pointers, so a change to a set or a `fail` flag is
  // seen by services already built. The credentials port stays null, as no lookup in these tests
  // needs it.
  Service service() const {
    return Service({.llm_providers = llm, .local_providers = local, .acp_providers = acp});
  }
};

TEST(ProviderPolicyTest, RouteAndRouteAny) {
  Fixture f;
  f.llm->builtin.insert("both");  // an LLM id that is also an agent
  Service s = f.service();
  const base::Context ctx = base::Context::Background();
  struct Case {
    const char* name;
    // Chooses the method under test: true calls `RouteAny`, false calls `Route`.
    bool any;
    RouteRequest req;
    // Exactly one of `want` and `error` matters for a row. A row with nullopt must name an error,
    // because the loop dereferences the pointer in that case.
    std::optional<Decision> want;
    const base::Error* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"built-in, empty type",
       false,
       {.provider_id = "anthropic"},
       providerroute::LLMRemoteDecision("anthropic", "")},
      {"type trimmed, id and model trimmed",
       false,
       {.provider_type = " llm ", .provider_id = " openai ", .model = " gpt-4o "},
       providerroute::LLMRemoteDecision("openai", "gpt-4o")},
      {"catalog provider",
       false,
       {.provider_id = "acme", .model = "m"},
       providerroute::LLMRemoteDecision("acme", "m")},
      {"local provider",
       false,
       {.provider_type = "llm", .provider_id = "lab-gpu", .model = "q"},
       providerroute::LLMLocalDecision("lab-gpu", "q")},
      {"upper-case type",
       false,
       {.provider_type = "LLM", .provider_id = "openai"},
       std::nullopt,
       &ErrUnsupportedProviderType},
      {"blank id", false, {.provider_id = "  "}, std::nullopt, &ErrMissingProviderID},
      {"unknown llm", false, {.provider_id = "nobody"}, std::nullopt, &ErrUnknownProvider},
      {"ids are case-sensitive",
       false,
       {.provider_id = "OpenAI"},
       std::nullopt,
       &ErrUnknownProvider},
      {"acp agent",
       false,
       {.provider_type = "acp", .provider_id = "gemini", .model = "g"},
       providerroute::ACPDecision("gemini", "g")},
      {"acp type for an llm id",
       false,
       {.provider_type = "acp", .provider_id = "openai"},
       std::nullopt,
       &ErrUnknownProvider},
      {"workflow agent unsupported",
       false,
       {.provider_type = "acp", .provider_id = "gemini", .workflow_agent = true},
       std::nullopt,
       &ErrWorkflowAgentUnsupported},
      {"workflow agent supported",
       false,
       {.provider_type = "acp", .provider_id = "claude-acp", .workflow_agent = true},
       providerroute::ACPDecision("claude-acp", "")},
      {"any: agent only",
       true,
       {.provider_type = "llm", .provider_id = "gemini", .model = "x"},
       providerroute::ACPDecision("gemini", "x")},
      {"any: llm wins over an agent of the same id",
       true,
       {.provider_id = "both"},
       providerroute::LLMRemoteDecision("both", "")},
      {"any: local",
       true,
       {.provider_id = "lab-gpu"},
       providerroute::LLMLocalDecision("lab-gpu", "")},
      {"any: unknown", true, {.provider_id = "nobody"}, std::nullopt, &ErrUnknownProvider},
      {"any: blank", true, {.provider_id = ""}, std::nullopt, &ErrMissingProviderID},
  };
  for (const Case& c : cases) {
    auto got = c.any ? s.RouteAny(ctx, c.req) : s.Route(ctx, c.req);
    if (c.want) {
      // The check comes before `*got` is read. A fatal failure leaves the whole test, so later
      // rows don't run; the row's name tells where it stopped.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
      EXPECT_TRUE(got->Validate()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.error)) << c.name << ": " << got.error().message();
    }
  }
}

TEST(ProviderPolicyTest, PortFailuresStopTheRouting) {
  Fixture f;
  // "gemini" is no LLM id in the fake, so the search gets past the first port and reaches the
  // failing local one.
  f.local->fail = true;
  Service s = f.service();
  // The local lookup fails: RouteAny reports it and never asks the agents,
  // although an agent of that name exists.
  auto got = s.RouteAny(base::Context::Background(), {.provider_id = "gemini"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kStoreDown));
  // A built-in id is answered before the failing port is asked.
  EXPECT_TRUE(s.RouteAny(base::Context::Background(), {.provider_id = "openai"}));

  // A fresh fixture, so the agent port is the only one that fails. The "acp" type goes straight to
  // it without touching the LLM or local ports.
  Fixture g;
  g.acp->fail = true;
  auto acp = g.service().Route(base::Context::Background(),
                               {.provider_type = "acp", .provider_id = "gemini"});
  ASSERT_FALSE(acp);
  EXPECT_TRUE(base::Is(acp.error(), kStoreDown));

  // Absent ports answer "unknown".
  Service bare({});
  // The two types stop at different null checks: "llm" skips the absent LLM port and ends at the
  // local one, "acp" ends at the agent port.
  for (const char* type : {"llm", "acp"}) {
    auto r = bare.Route(base::Context::Background(), {.provider_type = type, .provider_id = "x"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrUnknownProvider)) << type;
  }
}

TEST(ProviderPolicyTest, ResolveLaunchProvider) {
  Fixture f;
  f.acp->workflow.insert("both");
  Service s = f.service();
  const base::Context ctx = base::Context::Background();

  // The id routes well, so the missing model is the only reason left to refuse the launch.
  auto no_model = s.ResolveLaunchProvider(ctx, {.provider_id = "openai"});
  ASSERT_FALSE(no_model);
  EXPECT_TRUE(base::Is(no_model.error(), ErrMissingLaunchModel));

  auto llm = s.ResolveLaunchProvider(ctx, {.provider_id = "openai", .requested_model = " gpt-4o "});
  ASSERT_TRUE(llm);
  EXPECT_EQ(llm->provider_type, "llm");
  // " gpt-4o " arrives trimmed; the comparison also fails if the optional is empty.
  EXPECT_EQ(llm->requested_model, "gpt-4o");
  EXPECT_TRUE(llm->requires_launch_model);
  EXPECT_FALSE(llm->supports_workflow_agents);

  // An agent launches without a model. The blank one is reported as nullopt and not as an empty
  // string, while the route itself carries "".
  auto agent = s.ResolveLaunchProvider(ctx, {.provider_type = "acp", .provider_id = "claude-acp"});
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->requested_model, std::nullopt);
  EXPECT_FALSE(agent->requires_launch_model);
  EXPECT_TRUE(agent->supports_workflow_agents);  // asked of the port
  EXPECT_EQ(agent->route, providerroute::ACPDecision("claude-acp", ""));

  // Without the workflow flag, lack of support is only reported in the result and does not block
  // the launch.
  auto plain = s.ResolveLaunchProvider(ctx, {.provider_type = "acp", .provider_id = "gemini"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->supports_workflow_agents);

  // The same agent as above, but now the flag turns the missing support into an error, raised
  // during routing before any launch decision is built.
  auto refused = s.ResolveLaunchProvider(
      ctx, {.provider_type = "acp", .provider_id = "gemini", .workflow_agent = true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrWorkflowAgentUnsupported));

  auto workflow = s.ResolveLaunchProvider(
      ctx, {.provider_type = "acp", .provider_id = "claude-acp", .workflow_agent = true});
  ASSERT_TRUE(workflow);
  // Here the value follows from the request flag and the support check made while routing, not
  // from a second question to the port.
  EXPECT_TRUE(workflow->supports_workflow_agents);

  // The id is trimmed before the type is looked at, so a lone space counts as missing.
  auto blank = s.ResolveLaunchProvider(ctx, {.provider_id = " "});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrMissingProviderID));
}

}  // namespace
}  // namespace velmora::providerpolicy
