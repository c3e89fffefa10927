// The runner's tool executor: the offered list and where each call goes.
#include "runnertool/mcp_tool_executor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/testing.h"
#include "runnerproto/callbacks.h"
#include "runnerproto/protocol.h"
#include "velmoratools/definitions.h"

namespace velmora::runnertool {
namespace {

namespace rp = runnerproto;

// Records the calls and answers like a server that runs list_threads only.
class RecordingPort : public runner::CallbackPort {
 public:
  base::Result<rp::Json> Call(const base::Context&, std::string_view method,
                              const rp::Json& params) override {
    // The method is noted before the request is decoded, so a request that fails to decode still
    // shows up in methods but not in requests.
    methods.emplace_back(method);
    auto req = rp::FromJSON<rp::ToolExecuteRequest>(params);
    if (!req) return base::Fail(req.error());
    requests.push_back(*req);
    // Stands for a broken channel: Call itself fails, which the executor wraps as "engine
    // tool_execute", unlike a reply that carries error text.
    if (req->tool_name == "list_projects") return base::Fail(base::Error::New("connection lost"));
    rp::ToolExecuteResult res;
    if (req->tool_name == "list_threads") {
      res.result = R"({"threads":[]})";
    } else if (req->tool_name == "read_thread") {
      // Sets both fields to prove that the error wins and that the partial result is not returned.
      res.result = "partial";
      res.error = "thread gone";
    } else {
      res.error = "tool not available: " + req->tool_name;
    }
    return rp::ToJSON(res);
  }
  std::vector<std::string> methods;
  std::vector<rp::ToolExecuteRequest> requests;
};

// Pins the size and order of the offered list: eight local tools, then the eight thread tools, 8 +
// 8 = 16.
TEST(RunnerToolExecutor, OffersSixteenToolsWithTheThreadToolsLast) {
  base::testing::TempDir t;
  RecordingPort port;
  auto ex = NewMCPToolExecutor(t.path(), &port, "turn-1", "chat-1");
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  std::vector<llm::Tool> tools = (*ex)->Tools();
  ASSERT_EQ(tools.size(), 16u);
  std::set<std::string> local;
  // The local names are compared as a set, so their order in the registry may change without
  // breaking the test. The thread tools are compared by index, since their order is part of the
  // expectation.
  for (size_t i = 0; i < 8; ++i) local.insert(tools[i].name);
  EXPECT_EQ(local,
            (std::set<std::string>{"read_file", "write_file", "edit_file", "list_files",
                                   "search_files", "execute_command", "fetch_url", "web_search"}));
  std::vector<llm::Tool> thread = velmoratools::AllVelmoraToolDefs();
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(tools[8 + i], thread[i]) << i;
  const char* order[] = {"set_thread_title",  "velmora_AskUserQuestion", "read_thread",
                         "list_threads",      "list_projects",           "add_thread_tag",
                         "remove_thread_tag", "list_workspace_tags"};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(thread[i].name, order[i]);
}

// Walks one executor through the local route, the server route and the failure texts. The
// assertions on the port depend on this order, because its two vectors keep growing from call to
// call.
TEST(RunnerToolExecutor, RoutesLocalEngineAndUnknownNames) {
  base::testing::TempDir t;
  t.Write("notes.txt", "hello\n");
  RecordingPort port;
  auto ex = std::move(*NewMCPToolExecutor(t.path(), &port, "turn-1", "chat-1"));
  auto bg = base::Context::Background();

  EXPECT_EQ(*ex->Execute(bg, "read_file", R"({"path":"notes.txt"})"), "hello\n");
  // An empty record proves that read_file ran locally and did not reach the port.
  EXPECT_TRUE(port.methods.empty());

  EXPECT_EQ(*ex->Execute(bg, "list_threads", R"({"query":"x"})"), R"({"threads":[]})");
  ASSERT_EQ(port.requests.size(), 1u);
  EXPECT_EQ(port.methods[0], "tool/execute");
  EXPECT_EQ(port.requests[0].chat_id, "chat-1");
  EXPECT_EQ(port.requests[0].scope.chat_id, "chat-1");
  EXPECT_EQ(port.requests[0].scope.turn_id, "turn-1");
  EXPECT_EQ(port.requests[0].tool_input.text, R"({"query":"x"})");

  // Each prefix shows which path a call took: "engine tool ... failed" is an error inside a reply,
  // "engine tool_execute" is a failed call, and "execute" is the local adapter. human_approval is
  // not in the executor's name table, so it covers the front-end check.
  const std::pair<std::string, std::string> failures[] = {
      {"write_spec",
       "runnertool: engine tool \"write_spec\" failed: tool not available: write_spec"},
      {"human_approval",
       "runnertool: engine tool \"human_approval\" failed: tool not available: human_approval"},
      {"read_thread", "runnertool: engine tool \"read_thread\" failed: thread gone"},
      {"list_projects", "runnertool: engine tool_execute \"list_projects\": connection lost"},
      {"no_such_tool", "runnertool: execute \"no_such_tool\": tool not found"},
      {"read_attachment", "runnertool: execute \"read_attachment\": tool not found"},
      {"read_file", "runnertool: execute \"read_file\": file not found"},
  };
  for (const auto& [name, want] : failures) {
    // read_file needs a path that does not exist to reach "file not found"; the other names fail
    // whatever their input, so an empty object is enough.
    std::string args = name == "read_file" ? R"({"path":"missing.txt"})" : "{}";
    auto r = ex->Execute(bg, name, args);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), want);
  }
  // Malformed JSON is refused before the port is used. Just the prefix is compared, which leaves
  // the parser's wording free to change.
  auto bad = ex->Execute(bg, "list_threads", "{not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().message().starts_with("runnertool: engine tool_execute \"list_threads\": "));

  // Building with a null port succeeds; the failure appears at the first call that needs the
  // server.
  auto unwired = std::move(*NewMCPToolExecutor(t.path(), nullptr, "turn-1", "chat-1"));
  EXPECT_EQ(unwired->Execute(bg, "list_threads", "{}").error().message(),
            "runnertool: tool \"list_threads\" requires the Engine but no callback channel is "
            "wired");
}

}  // namespace
}  // namespace velmora::runnertool
