/*
 * Runs provider policy lookups through the ports that connect the policy to the store, the model
 * catalog and an agent catalog. The fixture seeds a fresh in-memory store with one local provider
 * and one custom agent, then loads a model catalog that asks the store which ids are reserved. The
 * routing and agent tests build policy services over that store with different ports and switches,
 * so a changed answer can be traced to the port that caused it. The last test uses the credential
 * port on its own.
 */
#include "api/providers/provider_policy_ports.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "api/store/memory/memory_store.h"
#include "providers/llm/catalog.h"

namespace velmora::api {
namespace {

const base::Context kCtx = base::Context::Background();

// Both names exist, but only codex has a workflow support level other than unsupported. A refusal
// of gemini can therefore come from its support level and not from an unknown id.
struct FakeManager : APIProviderPolicyACPCatalog {
  bool HasProvider(const std::string& name) const override {
    return name == "codex" || name == "gemini";
  }
  std::string WorkflowAgentSupport(const std::string& name) const override {
    return name == "codex" ? "generic_mcp_candidate" : "unsupported";
  }
};

class ProviderPolicyPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<MemoryStore>();
    LocalLLMProvider lab{.id = "lab-gpu",
                         .display_name = "Lab",
                         .base_url = "http://127.0.0.1:9/v1",
                         .models = {{.id = "q"}}};
    ASSERT_TRUE(store_->UpsertLocalLLMProvider(kCtx, &lab));
    ASSERT_TRUE(store_->CreateCustomACPAgent(kCtx, CustomACPAgent{.name = "my-agent",
                                                                  .display_name = "Mine",
                                                                  .runtime_channel = "npx",
                                                                  .command = "my-agent"}));
    // The embedded fixture lists "acme", and a "lab-gpu" that the stored
    // local provider reserves.
    catalog_ = std::make_shared<llm::LexmarCatalog>(
        llm::LexmarCatalogOptions{.local_provider_ids = [store = store_] {
          // The ids are read from the store at each call, not copied once. The lambda holds its
          // own shared pointer, so the store lives as long as the catalog that calls it.
          std::set<std::string> ids;
          auto listed = store->ListLocalLLMProviders(kCtx);
          for (const LocalLLMProvider& p : listed.value()) ids.insert(p.id);
          return ids;
        }});
    // Loading comes after the local provider is stored, so the callback can already report lab-gpu
    // as reserved.
    catalog_->LoadStartup();
  }
  std::shared_ptr<Store> store_;
  std::shared_ptr<llm::LexmarCatalog> catalog_;
};

TEST_F(ProviderPolicyPortsTest, RoutesOverTheStoreAndTheCatalog) {
  // No agent catalog is given and the static list is off, so my-agent is expected to be unknown
  // below even though the store holds it.
  providerpolicy::Service policy = NewAPIProviderPolicy(
      {.store = store_, .catalog = [this] { return catalog_; }, .allow_static_acp_list = false});
  struct Case {
    std::string id;
    std::string family;  // "" = unknown
    std::string privacy;
  };
  // lab-gpu is known to both sources, and local_only shows that the stored provider wins. Lab-GPU
  // shows that ids match by exact case.
  for (const Case& c : std::vector<Case>{{"anthropic", "llm", "remote_provider"},
                                         {"acme", "llm", "remote_provider"},
                                         {"lab-gpu", "llm", "local_only"},
                                         {"Lab-GPU", "", ""},
                                         {"my-agent", "", ""},
                                         {"nobody", "", ""}}) {
    // The model is sent with spaces around it and must come back trimmed, as the check for "m"
    // shows.
    auto got = routeAnyProviderWithPolicy(kCtx, &policy, c.id, " m ");
    if (c.family.empty()) {
      ASSERT_FALSE(got) << c.id;
      EXPECT_TRUE(base::Is(got.error(), providerpolicy::ErrUnknownProvider)) << c.id;
      continue;
    }
    ASSERT_TRUE(got) << c.id << ": " << got.error().message();
    EXPECT_EQ(got->family, c.family) << c.id;
    EXPECT_EQ(got->privacy_class, c.privacy) << c.id;
    EXPECT_EQ(got->model, "m");
  }
  // A null policy gives the ordinary unknown-provider error, even for an id that was routed above.
  auto none = routeAnyProviderWithPolicy(kCtx, nullptr, "anthropic", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), providerpolicy::ErrUnknownProvider));
}

TEST_F(ProviderPolicyPortsTest, TheStaticListSwitchDecidesWhetherCustomAgentsCount) {
  providerpolicy::Service with_list =
      NewAPIProviderPolicy({.store = store_, .allow_static_acp_list = true});
  providerpolicy::Service without_list =
      NewAPIProviderPolicy({.store = store_, .allow_static_acp_list = false});
  EXPECT_TRUE(isValidACPProviderWithPolicy(kCtx, &with_list, "my-agent"));
  EXPECT_FALSE(isValidACPProviderWithPolicy(kCtx, &without_list, "my-agent"));
  EXPECT_FALSE(isValidACPProviderWithPolicy(kCtx, &with_list, "openai"));
  EXPECT_FALSE(isValidACPProviderWithPolicy(kCtx, nullptr, "my-agent"));
  // Without a catalog, a catalog-only id is no LLM provider.
  EXPECT_FALSE(routeAnyProviderWithPolicy(kCtx, &with_list, "acme", ""));

  EXPECT_FALSE(isValidACPProviderWithPolicy(kCtx, &with_list, "registry-agent"));
  // registry-agent is not stored as a custom agent, so only static_acp_names can make it valid.
  // The second service shows that the switch turns these names off as well.
  providerpolicy::Service with_names = NewAPIProviderPolicy(
      {.store = store_, .allow_static_acp_list = true, .static_acp_names = {"registry-agent"}});
  providerpolicy::Service names_without_list = NewAPIProviderPolicy(
      {.store = store_, .allow_static_acp_list = false, .static_acp_names = {"registry-agent"}});
  EXPECT_TRUE(isValidACPProviderWithPolicy(kCtx, &with_names, "registry-agent"));
  EXPECT_FALSE(isValidACPProviderWithPolicy(kCtx, &names_without_list, "registry-agent"));
}

TEST_F(ProviderPolicyPortsTest, AManagerAnswersForTheAgents) {
  auto agent_catalog = std::make_shared<const FakeManager>();
  providerpolicy::Service policy =
      NewAPIProviderPolicy({.store = store_,
                            .acp_catalog = [agent_catalog] { return agent_catalog; },
                            .allow_static_acp_list = true});
  EXPECT_TRUE(isValidACPProviderWithPolicy(kCtx, &policy, "codex"));
  // The catalog's answer stands; the custom agents are not consulted.
  EXPECT_FALSE(isValidACPProviderWithPolicy(kCtx, &policy, "my-agent"));
  auto launch = policy.ResolveLaunchProvider(
      kCtx, {.provider_type = "acp", .provider_id = "codex", .workflow_agent = true});
  ASSERT_TRUE(launch);
  // codex is only a generic_mcp_candidate, yet a workflow launch accepts it.
  EXPECT_TRUE(launch->supports_workflow_agents);
  auto refused = policy.ResolveLaunchProvider(
      kCtx, {.provider_type = "acp", .provider_id = "gemini", .workflow_agent = true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), providerpolicy::ErrWorkflowAgentUnsupported));
}

// A missing credential is a successful result, not an error, and a port without a store answers
// the same way.
TEST_F(ProviderPolicyPortsTest, CredentialsAreEmptyWhenMissing) {
  APIProviderPolicyCredentialPort port(store_);
  EXPECT_EQ(port.GetCredential(kCtx, "openai").value(), "");
  ASSERT_TRUE(store_->SetCredential(kCtx, "openai", "sk-1"));
  EXPECT_EQ(port.GetCredential(kCtx, "openai").value(), "sk-1");
  APIProviderPolicyCredentialPort bare(nullptr);
  EXPECT_EQ(bare.GetCredential(kCtx, "openai").value(), "");
}

}  // namespace
}  // namespace velmora::api
