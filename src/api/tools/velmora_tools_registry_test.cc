// Filling the product tool server from its registration table, the empty
// workflow registry without a workflow store, and the backend tool set.
#include "api/tools/velmora_tools_registry.h"

#include <gtest/gtest.h>

#include "api/store/sqlite/workspace_store_testing.h"
#include "base/testing.h"

namespace velmora::api {
namespace {

// Gives a registration that logs its name and adds a trivial tool. The name is logged before
// Register runs, so a refused registration leaves an entry too. `log` is a bare pointer and must
// outlive the registration.
VelmoraToolRegister registers(const std::string& name, std::vector<std::string>* log) {
  return [name, log](mcp::ToolRegistry& reg, const VelmoraToolRegistryDeps&) {
    log->push_back(name);
    return reg.Register(
        llm::Tool{.name = name, .input_schema = {R"({"type":"object"})"}}, "other",
        [](const base::Context&, std::string_view) -> base::Result<mcp::ToolResult> {
          return mcp::NewTextResult("ok");
        });
  };
}

TEST(VelmoraToolsRegistryTest, FillsFromTheTableInOrderThenTheThreadTools) {
  std::vector<std::string> log;
  VelmoraToolRegistrations regs = DefaultVelmoraToolRegistrations();
  ASSERT_TRUE(regs.table.contains("velmora_AskUserQuestion"));
  regs.table["set_thread_title"] = {registers("set_thread_title", &log)};
  // Replaces the real question tool by a logging one, so that the order of the whole fill can be
  // read from `log`.
  regs.table["velmora_AskUserQuestion"] = {registers("velmora_AskUserQuestion", &log)};
  regs.thread_tools = registers("read_thread", &log);
  testing::StoreFixture f;
  // The empty deleter leaves the store with the fixture. `f` is declared before `deps` and `reg`,
  // so it is destroyed after them.
  VelmoraToolRegistryDeps deps{.store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {})};
  auto reg = buildVelmoraToolsRegistry(deps, regs);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(log, (std::vector<std::string>{"set_thread_title", "velmora_AskUserQuestion",
                                           "read_thread"}));
  // Two tools from the table and one from the thread registration, which here adds a single tool.
  EXPECT_EQ((*reg)->List().size(), 3u);
  // A second fill of the same registry stops at the first taken name.
  auto again = registerVelmoraTools(**reg, deps, regs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            R"(register Velmora tool "set_thread_title": tool already registered)");
  // Without a store the thread tools are not registered.
  log.clear();
  // `regs.thread_tools` is still set, so it is the null store alone that keeps read_thread out of
  // the log. The clear above also drops the entry left by the refused second fill.
  auto bare = buildVelmoraToolsRegistry({}, regs);
  ASSERT_TRUE(bare);
  EXPECT_EQ(log, (std::vector<std::string>{"set_thread_title", "velmora_AskUserQuestion"}));
}

TEST(VelmoraToolsRegistryTest, AMissingOrFailingRegistrationStopsTheFill) {
  VelmoraToolRegistrations regs = DefaultVelmoraToolRegistrations();
  // The default names begin with set_thread_title, which the default table does not hold, so the
  // fill stops before it reaches the question tool.
  auto missing = buildVelmoraToolsRegistry({}, regs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            R"(register Velmora tool "set_thread_title": missing registration)");
  regs.table["set_thread_title"] = {[](mcp::ToolRegistry&, const VelmoraToolRegistryDeps&) {
    return base::Status(base::Fail(base::Error::New("title tool: store is required")));
  }};
  auto failing = buildVelmoraToolsRegistry({}, regs);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(),
            R"(register Velmora tool "set_thread_title": title tool: store is required)");
  // The question tool refuses to run without what it needs, not at start.
  auto ask = buildVelmoraToolsRegistry({}, regs, {kAskUserQuestionToolName});
  ASSERT_TRUE(ask) << ask.error().message();
  // Two levels of failure are told apart: `ran` holds a value because the call itself went
  // through, and is_error marks the tool's own refusal. The background context carries no chat id,
  // and that is reported although the store is null too.
  auto ran = (*ask)->Execute(base::Context::Background(), kAskUserQuestionToolName, "{}");
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->is_error);
  EXPECT_EQ(ran->content.at(0).text, "velmora_AskUserQuestion: chat context is required");
}

TEST(VelmoraToolsRegistryTest, TheWorkflowRegistryIsEmptyAndTheBackendSetHoldsTheBuiltins) {
  auto workflow = buildStoreWorkflowToolRegistry(nullptr, nullptr);
  ASSERT_TRUE(workflow);
  EXPECT_TRUE((*workflow)->List().empty());
  base::testing::TempDir dir;
  std::vector<std::string> log;
  auto backend =
      buildBackendToolRegistry(dir.path(), nullptr, nullptr, registers("set_thread_title", &log));
  ASSERT_TRUE(backend) << backend.error().message();
  // Thirteen built-in tools and the title tool; the workflow part adds none without a workflow
  // store.
  EXPECT_EQ((*backend)->List().size(), 14u);
  EXPECT_TRUE((*backend)->Has("execute_command"));
  EXPECT_TRUE((*backend)->Has("set_thread_title"));
  // read_file is already taken by a default tool when the title registration runs. That stops the
  // build, whereas a workflow tool with a taken name would be skipped.
  auto refused =
      buildBackendToolRegistry(dir.path(), nullptr, nullptr, registers("read_file", &log));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "register chat title MCP tool: tool already registered");
}

TEST(VelmoraToolsRegistryTest, TheWorkflowRegistryLoadsTheBuiltinWorkflowsFirst) {
  testing::StoreFixture f;
  ASSERT_TRUE(f.store);
  std::shared_ptr<Store> store(f.store.get(), [](Store*) {});  // the fixture owns it
  WorkflowArtifactStoreProvider* own = SQLiteStorePorts(*f.store).workflows;
  auto embedded = buildStoreWorkflowToolRegistry(store, own);
  ASSERT_TRUE(embedded) << embedded.error().message();
  EXPECT_EQ((*embedded)->List().size(), 15u);
  // A definition without a version, which fails while loading and so before anything is written to
  // the store. The last check passes the same tree without a store and succeeds, because it is
  // then never read.
  workflows::MemoryFS broken(std::map<std::string, std::string>{
      {"definitions/w/workflow.yaml", "workflow: {id: w, name: W}\n"}});
  auto refused = buildStoreWorkflowToolRegistry(store, own, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "load builtin workflows: definitions/w/workflow.yaml: workflow.version: required");
  // The backend set builds the workflow registry too, and stops with it.
  base::testing::TempDir dir;
  // A null title registration skips that step. The built-ins are stored here a second time in the
  // same database, which must succeed as it does on a restart.
  EXPECT_TRUE(buildBackendToolRegistry(dir.path(), store, own, nullptr));
  // Without the SQLite store there is no workflow store to register into.
  EXPECT_TRUE(buildStoreWorkflowToolRegistry(nullptr, nullptr, broken));
}

}  // namespace
}  // namespace velmora::api
