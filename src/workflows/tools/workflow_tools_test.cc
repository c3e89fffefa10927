/*
 * Drives the workflow tools through a tool registry, as a calling agent would, and checks the JSON
 * or the refusal text that comes back. ToolsFixture sets up a store, two workspaces and a bound
 * chat, then registers the tools with resolvers that answer from the fixture itself. Most calls go
 * through Ok or Refused, which both rest on Call and differ in the outcome they demand.
 * Registration, check order and argument decoding come first; the later tests run whole sequences
 * and then look into the store for links and statuses. No test shares state with another.
 */
#include "workflows/tools/workflow_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "mcp/chat_context.h"
#include "workflows/operations.h"
#include "workflows/store_testing.h"
#include "workflows/tools/tool_input.h"

namespace velmora::tools {
namespace {

using workflows::testing::StoreFixture;

// Tools registered over a real store with spec-driven-dev active in ws1 and
// a chat bound to it; the resolver counts its calls.
struct ToolsFixture : StoreFixture {
  // The steps depend on each other: the instance names a registered workflow and an existing
  // workspace, and chat_1 is bound to the id of an instance that must already exist.
  explicit ToolsFixture(const std::string& workflow = "spec-driven-dev") {
    auto defs = workflows::loadBuiltinWorkflowsFromFS(workflows::builtinDefinitionsFS());
    EXPECT_TRUE(defs);
    for (const auto& d : *defs) Register(d);
    AddWorkspace("ws1");
    AddWorkspace("ws2");
    instance = Instance(workflow, "ws1");
    AddChat("chat_1", "ws1", instance.id);
    // This chat lives in ws2 and is given no instance, yet the resolver below ignores the chat id
    // and hands it the ws1 instance. The test of failed links relies on that mismatch.
    AddChat("chat_other_ws", "ws2");
    registry = mcp::NewToolRegistry();
    // The instance resolver captures this, so the fixture must stay where it was built for as long
    // as the registry is used. A copy's tools would still answer from, and count in, the first
    // object.
    auto st = RegisterWorkflowTools(
        registry.get(), store.get(),
        [this](const std::string&) -> base::Result<std::optional<workflows::WorkflowInstance>> {
          ++resolves;
          return std::optional(instance);
        },
        [](const std::string&) -> base::Result<std::string> { return std::string(" "); });
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  }
  // The result's text; `is_error` says whether the tool refused.
  std::string Call(const std::string& tool, const std::string& args, bool* is_error = nullptr,
                   const std::string& chat = "chat_1") {
    // An empty chat leaves the context without a chat id, while a blank one such as three spaces
    // is still put in, so a test can try both cases.
    base::Context call = chat.empty() ? ctx : mcp::WithChatID(ctx, chat);
    auto r = registry->Execute(call, tool, args);
    EXPECT_TRUE(r) << tool;
    // A result has to be exactly one text block. Leaving here does not write is_error, so the
    // caller's starting value stands.
    if (!r || r->content.size() != 1) return "<no result>";
    if (is_error) *is_error = r->is_error;
    return r->content[0].text;
  }
  nlohmann::json Ok(const std::string& tool, const std::string& args,
                    const std::string& chat = "chat_1") {
    // Starts as the failing answer: if Call returns early without setting it, the check below
    // fails instead of passing by default.
    bool is_error = true;
    std::string text = Call(tool, args, &is_error, chat);
    EXPECT_FALSE(is_error) << tool << ": " << text;
    auto j = base::ParseJSON(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : nlohmann::json();
  }
  std::string Refused(const std::string& tool, const std::string& args,
                      const std::string& chat = "chat_1") {
    // Starts false, the opposite of Ok, so an early return from Call cannot count as a refusal.
    bool is_error = false;
    std::string text = Call(tool, args, &is_error, chat);
    EXPECT_TRUE(is_error) << tool << ": " << text;
    return text;
  }
  std::vector<std::string> Linked(const std::string& chat = "chat_1") {
    auto list = store->GetChatArtifacts(ctx, chat);
    EXPECT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& a : list.value_or(std::vector<workflows::Artifact>{})) ids.push_back(a.id);
    // Sorted so that comparisons do not depend on the order in which the store lists links.
    // Expected lists must be sorted too.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  workflows::WorkflowInstance instance;
  // The tools borrow the base fixture's store for the registry's life. As a member of the derived
  // struct this is destroyed before the base, so the store outlives it.
  std::shared_ptr<mcp::ToolRegistry> registry;
  // Counts instance lookups, which lets a test prove that a refusal came before the resolver was
  // asked. Atomic because handlers may run at the same time.
  std::atomic<int> resolves{0};
};

// Registers with a null store and null resolvers, which is accepted because their absence is
// reported by each call, not at registration. Names, kinds, descriptions and schemas can therefore
// be checked without a store.
TEST(WorkflowTools, RegistrationTable) {
  auto registry = mcp::NewToolRegistry();
  ASSERT_TRUE(RegisterWorkflowTools(registry.get(), nullptr, nullptr, nullptr));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"capabilities", "read"},      {"workspace_project_list", "read"},
      {"workflow_get", "read"},      {"workflow_ready", "read"},
      {"workflow_claim", "edit"},    {"artifact_type_list", "read"},
      {"artifact_type_get", "read"}, {"artifact_list", "read"},
      {"artifact_get", "read"},      {"artifact_validate", "read"},
      {"artifact_create", "edit"},   {"artifact_update", "edit"},
      {"artifact_complete", "edit"}, {"relation_add", "edit"},
      {"relation_list", "read"}};
  // Both sizes are checked with ASSERT because the loop below indexes WorkflowToolNames by the
  // length of the expected table.
  ASSERT_EQ(WorkflowToolNames().size(), want.size());
  ASSERT_EQ(registry->List().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(WorkflowToolNames()[i], want[i].first);
    EXPECT_EQ(registry->GetKind(want[i].first), std::pair(want[i].second, true)) << want[i].first;
  }
  auto ready = registry->Get("workflow_ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->tool.description,
            "Return the currently unblocked workflow artifacts available for work in the active "
            "chat workflow instance.");
  // Compared as text, not as parsed JSON, so the order of the properties is part of what is
  // pinned. The schemas further down are parsed and only checked in part.
  EXPECT_EQ(ready->tool.input_schema.text,
            R"({"type":"object","properties":{"phase":{"type":"string","description":"Optional )"
            R"(phase filter"},"artifact_type":{"type":"string","description":"Optional artifact )"
            R"(type filter"},"limit":{"type":"integer","minimum":1,"description":"Maximum )"
            R"(number of ready items to return"}}})");
  EXPECT_EQ(registry->Get("workflow_claim")->tool.description,
            "Atomically claim a workflow artifact for the current chat so no other agent can take "
            "it concurrently.");
  EXPECT_EQ(registry->Get("capabilities")->tool.input_schema.text,
            R"({"type":"object","properties":{}})");
  EXPECT_EQ(registry->Get("artifact_get")->tool.description,
            workflows::WorkflowOperationByID("artifact.get")->description);
  auto validate = base::ParseJSON(registry->Get("artifact_validate")->tool.input_schema.text);
  ASSERT_TRUE(validate);
  EXPECT_EQ((*validate)["required"], nlohmann::json::array({"operation"}));
  EXPECT_EQ((*validate)["properties"]["operation"]["enum"],
            nlohmann::json::array({"create", "update"}));
  EXPECT_EQ((*validate)["properties"]["data_json"]["type"], "object");
  // Leaving this keyword out matches the handlers, which ignore keys they do not know instead of
  // refusing them.
  EXPECT_FALSE(validate->contains("additionalProperties"));

  // A second registration stops at the first tool.
  auto again = RegisterWorkflowTools(registry.get(), nullptr, nullptr, nullptr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), mcp::ErrToolAlreadyRegistered));
  auto none = RegisterWorkflowTools(nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "workflow tools: registry is required");
}

// Pins the order of the checks: store, then chat, then the tool's own arguments, then the instance
// lookup. The first call has neither a store nor a chat, so its message shows that the store is
// tested first.
TEST(WorkflowTools, ContextChecksComeInOrderBeforeAnyLookup) {
  auto registry = mcp::NewToolRegistry();
  ASSERT_TRUE(RegisterWorkflowTools(registry.get(), nullptr, nullptr, nullptr));
  auto r = registry->Execute(base::Context(), "capabilities", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content.at(0).text, "workflow tools: store is required");

  ToolsFixture f;
  EXPECT_EQ(f.Refused("capabilities", "{}", ""), "workflow tools: chat context is required");
  EXPECT_EQ(f.Refused("capabilities", "{}", "   "), "workflow tools: chat context is required");
  EXPECT_EQ(f.Refused("workflow_claim", "{}"), "workflow_claim: artifact_id is required");
  // The three refusals above ended before the resolver ran. The blank id below gets further, and
  // the count rises to exactly one.
  EXPECT_EQ(f.resolves.load(), 0);
  // One space passes the claim's own check; the service decides.
  EXPECT_EQ(f.Refused("workflow_claim", R"({"artifact_id":" "})"),
            "artifact access requires an artifact_id: artifact_id: required (missing)");
  EXPECT_EQ(f.resolves.load(), 1);
}

TEST(WorkflowTools, HostileArgumentsAreRefusedWithTheToolsName) {
  ToolsFixture f;
  // Five thousand opening brackets that are never closed. Appended to the artifact_create row,
  // they must come back as an ordinary input refusal, however deep the nesting goes.
  std::string deep(5000, '[');
  std::string wide = "{\"type\":\"intent\",\"title\":\"t\",\"data_json\":{\"notes\":\"" +
                     std::string(1 << 20, 'x') + "\"}}";
  // Wrong types, a fraction, a value outside the integer range, a non-object and cut-off JSON.
  // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer can hold.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"artifact_list", R"({"limit":"5"})"},
      {"artifact_list", R"({"limit":1.5})"},
      {"artifact_list", R"({"limit":18446744073709551616})"},
      {"artifact_get", R"({"artifact_id":["x"]})"},
      {"artifact_get", R"([1,2])"},
      {"artifact_get", R"({"artifact_id":)"},
      {"workflow_ready", R"({"phase":{}})"},
      {"workflow_claim", R"({"artifact_id":7})"},
      {"artifact_create", R"({"type":"intent","title":"t","data_json":)" + deep},
      {"relation_add", R"({"source_id":true})"},
  };
  for (const auto& [tool, args] : rows) {
    std::string text = f.Refused(tool, args);
    // Searching with rfind from position 0 can only match at the start, so this is a prefix test:
    // a row for artifact_get must begin with "artifact_get: invalid input: ".
    EXPECT_EQ(text.rfind(tool + ": invalid input: ", 0), 0u) << tool << " " << args << ": " << text;
  }
  // A megabyte of text in a payload is an input like any other.
  auto made = f.Ok("artifact_create", wide);
  EXPECT_EQ(made["artifact"]["data"]["notes"].get<std::string>().size(), std::size_t{1} << 20);
  // Blank or null arguments are an empty record; other keys are ignored.
  EXPECT_EQ(f.Ok("capabilities", "  ")["workflow_id"], "spec-driven-dev");
  EXPECT_EQ(f.Ok("capabilities", "null")["instance_exists"], true);
  EXPECT_EQ(f.Ok("capabilities", R"({"chat_id":"chat_other_ws","x":1})")["workspace_id"], "ws1");
}

// Decodes directly, without a registry, to separate three states. PARENT_ID fills parent_id with
// an empty text that counts as sent, phase was not sent, and a null limit reads as not sent.
TEST(WorkflowTools, InputKeysIgnoreCaseAndTellAbsentFromEmpty) {
  auto in = DecodeToolInput(
      "artifact_list",
      R"({"PARENT_ID":"","Status":"draft","limit":null,"data_json":{"n":1.50,"big":123456789012345678901234}})",
      {{"parent_id", ToolInputField::Kind::kString},
       {"status", ToolInputField::Kind::kString},
       {"phase", ToolInputField::Kind::kString},
       {"limit", ToolInputField::Kind::kInteger},
       {"data_json", ToolInputField::Kind::kRaw}});
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Str("parent_id"), std::optional<std::string>(""));
  EXPECT_EQ(in->Str("status"), std::optional<std::string>("draft"));
  EXPECT_EQ(in->Str("phase"), std::nullopt);
  EXPECT_EQ(in->Int("limit"), std::nullopt);
  // Raw values come back with their keys sorted, so big precedes n, but number text is kept as
  // sent: 1.50 keeps its zero and the 24-digit integer loses no digits to a double.
  EXPECT_EQ(in->Raw("data_json"), R"({"big":123456789012345678901234,"n":1.50})");
}

// One chat takes an intent and two work items from creation to completion. Later steps need the
// state left by earlier ones, so the order of the calls is part of the test.
TEST(WorkflowTools, SequenceLinksEveryTouchedArtifactToTheCallingChat) {
  ToolsFixture f;
  auto intent = f.Ok("artifact_create",
                     R"({"Type":"intent","title":"<First> & only","data_json":{}})")["artifact"];
  std::string intent_id = intent["id"];
  // The request sent an empty data_json, so this value was filled in during creation.
  EXPECT_EQ(intent["data"]["target_scope"], "workspace");
  // Results are HTML-escaped JSON.
  bool is_error = true;
  std::string raw = f.Call("artifact_get", R"({"artifact_id":")" + intent_id + "\"}", &is_error);
  EXPECT_NE(raw.find(R"(\u003cFirst\u003e \u0026 only)"), std::string::npos) << raw;

  std::vector<std::string> items;
  for (const char* title : {"one", "two"}) {
    items.push_back(f.Ok("artifact_create", R"({"type":"work_item","title":")" +
                                                std::string(title) + R"(","parent_id":")" +
                                                intent_id + "\"}")["artifact"]["id"]);
  }
  // The second item now depends on the first, which is what keeps it out of the ready list below
  // even though both are approved.
  auto rel = f.Ok("relation_add", R"({"source_id":")" + items[1] + R"(","target_id":")" + items[0] +
                                      R"(","relation_type":"depends_on"})");
  EXPECT_EQ(rel["ok"], true);

  // A refusal lists every detail after the message.
  std::string refused = f.Refused(
      "artifact_validate", R"({"operation":"create","type":"work_item","data_json":{"x":1}})");
  EXPECT_EQ(refused.rfind("artifact create request failed validation: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("title: required"), std::string::npos) << refused;
  EXPECT_NE(refused.find("parent_id: required (missing)"), std::string::npos) << refused;

  // Work items are ready once approved and not blocked.
  for (const auto& id : items) {
    f.Ok("artifact_update", R"({"artifact_id":")" + id + R"(","status":"approved"})");
  }
  // An empty phase must act as no filter, or the first item would be missing from the list.
  auto ready = f.Ok("workflow_ready", R"({"phase":""})")["ready"];
  std::vector<std::string> ready_ids;
  for (const auto& r : ready) ready_ids.push_back(r["id"]);
  EXPECT_TRUE(std::find(ready_ids.begin(), ready_ids.end(), items[0]) != ready_ids.end());
  EXPECT_TRUE(std::find(ready_ids.begin(), ready_ids.end(), items[1]) == ready_ids.end())
      << "blocked by its dependency";

  auto claim = f.Ok("workflow_claim", R"({"artifact_id":")" + items[0] + "\"}");
  EXPECT_EQ(claim["assignee"], "chat_1");
  // The chat of the path acts, never one named in the arguments.
  auto claimed_again =
      f.Ok("workflow_claim", R"({"artifact_id":")" + items[0] + R"(","assignee":"chat_x"})");
  EXPECT_EQ(claimed_again["assignee"], "chat_1");
  auto updated = f.Ok("artifact_update", R"({"artifact_id":")" + items[0] +
                                             R"(","data_json":{"mode":"confirm"}})")["artifact"];
  // Only mode was sent, so finding target_scope still there shows that an update merges into the
  // stored data instead of replacing it.
  EXPECT_EQ(updated["data"]["mode"], "confirm");
  EXPECT_EQ(updated["data"]["target_scope"], "workspace");
  auto done = f.Ok("artifact_complete", R"({"artifact_id":")" + items[0] + "\"}")["artifact"];
  EXPECT_FALSE(done["completed_at"].is_null());

  std::vector<std::string> all = {intent_id, items[0], items[1]};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(f.Linked(), all);
  // Three rows for three artifacts, although the first item was touched by several calls: linking
  // again adds no second row.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM chat_artifact_links WHERE chat_id = 'chat_1' AND "
                    "link_type = 'references'"),
            3);
}

// The artifacts are made by chat_1 and related by chat_2, so the links found for chat_2 can come
// only from the relation calls.
TEST(WorkflowTools, RelationsEchoWhatWasSentAndLinkEachArtifactOnce) {
  ToolsFixture f;
  f.AddChat("chat_2", "ws1", f.instance.id);
  auto make = [&](const char* title) {
    return f
        .Ok("artifact_create",
            std::string(R"({"type":"intent","title":")") + title + "\"}")["artifact"]
        .value("id", "");
  };
  std::string a = make("a"), b = make("b");
  for (const char* type : {"depends_on", "related_to", "supersedes"}) {
    auto added = f.Ok("relation_add",
                      R"({"source_id":" )" + a + R"( ","target_id":")" + b +
                          R"(","relation_type":")" + type + "\"}",
                      "chat_2");
    // The id was sent with a space on each side. The relation is still made for the trimmed id,
    // while the reply repeats the text as it was sent.
    EXPECT_EQ(added["source_id"], " " + a + " ");
  }
  auto listed = f.Ok("relation_list", R"({"artifact_id":")" + a + "\"}", "chat_2");
  EXPECT_EQ(listed["relations"].size(), 3u);
  // Three additions and one listing touch the same two artifacts, yet two links result. Taking min
  // and max gives the sorted order that Linked returns.
  EXPECT_EQ(f.Linked("chat_2"), (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM chat_artifact_links WHERE chat_id = 'chat_2'"), 2);
}

TEST(WorkflowTools, AFailedLinkAfterAMutationKeepsTheResult) {
  ToolsFixture f;
  // The resolver binds this chat to ws1's instance, but the chat lives in
  // ws2: the store refuses the link across workspaces.
  auto made = f.Ok("artifact_create", R"({"type":"intent","title":"kept"})", "chat_other_ws");
  std::string id = made["artifact"]["id"];
  EXPECT_TRUE(f.store->GetArtifact(f.ctx, id));
  // The artifact exists without a link. Reporting the call as failed would invite a retry that
  // creates a second artifact.
  EXPECT_TRUE(f.Linked("chat_other_ws").empty());
  // A read has changed nothing, so its failed link is the call's error.
  f.Refused("artifact_get", R"({"artifact_id":")" + id + "\"}", "chat_other_ws");
}

// Builds an intent holding a unit, which holds a story and a bolt that lists the story. Only the
// bolt is ever completed by a call.
TEST(WorkflowTools, AnAIDLCBoltWalksItsStagesAndCompletionCascades) {
  ToolsFixture f("ai-dlc");
  auto make = [&](const std::string& type, const std::string& parent, nlohmann::json data) {
    nlohmann::json args = {{"type", type}, {"title", type}, {"data_json", data}};
    if (!parent.empty()) args["parent_id"] = parent;
    return f.Ok("artifact_create", args.dump())["artifact"].value("id", "");
  };
  std::string intent = make("intent", "", nlohmann::json::object());
  std::string unit = make("unit", intent, nlohmann::json::object());
  std::string story = make("story", unit, nlohmann::json::object());
  std::string bolt = make("bolt", unit, {{"bolt_type", "simple"}, {"stories", {story}}});
  ASSERT_FALSE(bolt.empty());
  f.Ok("workflow_claim", nlohmann::json{{"artifact_id", bolt}}.dump());
  // Reads the bolt afresh on each use, so the checks see what was stored and not what an update
  // call returned.
  auto data = [&] {
    auto got = f.Ok("artifact_get", nlohmann::json{{"artifact_id", bolt}}.dump());
    return got["artifact"]["data"];
  };
  EXPECT_EQ(data()["current_stage"], "plan");
  // Completion before the stages are done is refused with every reason.
  std::string early = f.Refused("artifact_complete", nlohmann::json{{"artifact_id", bolt}}.dump());
  EXPECT_NE(early.find("incomplete stage sequence"), std::string::npos) << early;
  // Each stage: recorded with its checkpoint asked, approved, then the next
  // one started. The merge keeps a null as a value, so starting the next
  // stage clears the checkpoint by writing null; an empty text is no stage.
  const std::vector<std::string> stages = {"plan", "implement", "test"};
  nlohmann::json history = nlohmann::json::array();
  auto update = [&](nlohmann::json d) {
    f.Ok("artifact_update", nlohmann::json{{"artifact_id", bolt}, {"data_json", d}}.dump());
  };
  for (std::size_t i = 0; i < stages.size(); ++i) {
    // The history grows through the loop and each update sends all of it: in the second round it
    // holds plan and implement.
    history.push_back({{"stage", stages[i]}, {"completed_at", "2026-04-03T12:00:00Z"}});
    update({{"stages_completed", history},
            {"pending_checkpoint_stage", stages[i]},
            {"checkpoint_status", "pending"}});
    update({{"checkpoint_status", "approved"}});
    // The last stage has no successor, so its approved checkpoint stays in place and the bolt goes
    // on to completion.
    if (i + 1 < stages.size()) {
      nlohmann::json next = {{"pending_checkpoint_stage", nullptr},
                             {"checkpoint_status", "none"},
                             {"current_stage", stages[i + 1]}};
      // Hostile clears are refused and leave the approved checkpoint.
      for (const nlohmann::json& bad : {nlohmann::json(""), nlohmann::json(0),
                                        nlohmann::json("-plan"), nlohmann::json::array()}) {
        // Each copy differs from the valid update in this one field, so a refusal can only be due
        // to the bad clear.
        nlohmann::json d = next;
        d["pending_checkpoint_stage"] = bad;
        f.Refused("artifact_update",
                  nlohmann::json{{"artifact_id", bolt}, {"data_json", d}}.dump());
      }
      EXPECT_EQ(data()["pending_checkpoint_stage"], stages[i]);
      update(next);
      auto now = data();
      // Checked first because indexing a mutable JSON object with a missing key inserts null,
      // which would let the is_null check pass for a field that was dropped.
      ASSERT_TRUE(now.contains("pending_checkpoint_stage")) << now.dump();
      EXPECT_TRUE(now["pending_checkpoint_stage"].is_null()) << now.dump();
      EXPECT_EQ(now["current_stage"], stages[i + 1]);
    }
  }
  auto done = f.Ok("artifact_complete", nlohmann::json{{"artifact_id", bolt}}.dump());
  EXPECT_EQ(done["artifact"]["status"], "completed");
  for (const auto& id : {story, unit, intent}) {
    // Read straight from the table. No call completed these three, so their status shows the
    // cascade from the bolt up to the intent.
    EXPECT_EQ(f.Text("SELECT status FROM artifacts WHERE id = ?", {id}), "completed") << id;
  }
}

}  // namespace
}  // namespace velmora::tools
