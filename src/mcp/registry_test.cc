// The tool registry, results and the plain-text adapter.
#include "mcp/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace velmora::mcp {
namespace {

llm::Tool Def(std::string name) { return llm::Tool{.name = std::move(name)}; }

ToolHandler Echo(std::atomic<int>* calls = nullptr) {
  return [calls](const base::Context&, std::string_view args) -> base::Result<ToolResult> {
    if (calls != nullptr) ++*calls;
    return NewTextResult(std::string(args));
  };
}

TEST(ToolRegistry, NormalisesArgumentsBeforeTheHandler) {
  auto reg = NewToolRegistry();
  ASSERT_TRUE(reg->Register(Def("echo"), "other", Echo()).has_value());
  const std::pair<std::string, std::string> cases[] = {
      {"", "{}"},       {"  \n\t", "{}"}, {"null", "{}"},         {" null \n", "{}"},
      {" [] ", " [] "}, {"42", "42"},     {" \"s\" ", " \"s\" "}, {"nullx", "nullx"},
  };
  for (const auto& [in, want] : cases) {
    auto r = reg->Execute(base::Context::Background(), "echo", in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content.at(0).text, want) << "input " << in;
  }
}

TEST(ToolRegistry, RegistrationRules) {
  auto reg = NewToolRegistry();
  EXPECT_TRUE(reg->Register(Def(""), "read", nullptr).error().SameAs(ErrEmptyToolName));
  EXPECT_TRUE(reg->Register(Def("x"), "read", nullptr).error().SameAs(ErrNilHandler));
  EXPECT_TRUE(reg->Register(Def(" "), "read", Echo()).has_value());

  std::atomic<int> first = 0, second = 0;
  ASSERT_TRUE(reg->Register(Def("t"), "read", Echo(&first)).has_value());
  auto dup = reg->Register(Def("t"), "edit", Echo(&second));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "tool already registered");
  ASSERT_TRUE(reg->Execute(base::Context::Background(), "t", "{}").has_value());
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(reg->GetKind("t"), (std::pair<ToolKind, bool>{"read", true}));
  EXPECT_EQ(reg->GetKind("unknown"), (std::pair<ToolKind, bool>{"", false}));
  EXPECT_EQ(reg->List().size(), 2u);
  EXPECT_TRUE(NewToolRegistry()->List().empty());
}

TEST(ToolRegistry, FailuresCancellationAndTheAdapter) {
  auto reg = NewToolRegistry();
  std::atomic<int> calls = 0;
  ASSERT_TRUE(reg->Register(Def("ok"), "read", Echo(&calls)).has_value());
  ASSERT_TRUE(reg->Register(Def("fails"), "read",
                            [](const base::Context&, std::string_view) -> base::Result<ToolResult> {
                              return base::Fail(base::Error::New("disk on fire"));
                            })
                  .has_value());
  ASSERT_TRUE(reg->Register(Def("image"), "read",
                            [](const base::Context&, std::string_view) -> base::Result<ToolResult> {
                              return ToolResult{.content = {{.type = "image", .data = "AA=="}}};
                            })
                  .has_value());
  auto bg = base::Context::Background();

  auto failed = reg->Execute(bg, "fails", "{}");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(ToolResultJSON(*failed),
            R"({"content":[{"type":"text","text":"disk on fire"}],"is_error":true})");

  ExecutorAdapter plain(reg);
  auto err = plain.Execute(bg, "fails", "{}");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "disk on fire");
  EXPECT_TRUE(base::Is(err.error(), ErrToolExecution));
  EXPECT_EQ(*plain.Execute(bg, "image", "{}"), "");
  EXPECT_EQ(*plain.Execute(bg, "ok", "{\"a\":1}"), "{\"a\":1}");

  auto [ctx, cancel] = base::Context::WithCancel(bg);
  cancel();
  auto canceled = reg->Execute(ctx, "ok", "{}");
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  auto unknown = plain.Execute(ctx, "nope", "{}");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().SameAs(ErrToolNotFound));
}

TEST(ToolRegistry, FrontendToolsNeedKindOther) {
  auto reg = NewToolRegistry();
  ASSERT_TRUE(reg->Register(Def("human_approval"), "other", Echo()).has_value());
  ASSERT_TRUE(reg->Register(Def("options_selector"), "read", Echo()).has_value());
  ASSERT_TRUE(reg->Register(Def("mine"), "other", Echo()).has_value());
  ExecutorAdapter plain(reg);
  EXPECT_TRUE(plain.IsFrontendTool("human_approval"));
  EXPECT_FALSE(plain.IsFrontendTool("options_selector"));
  EXPECT_FALSE(plain.IsFrontendTool("mine"));
  EXPECT_FALSE(plain.IsFrontendTool("show_diff"));
}

TEST(ToolResult, ConstructorsAndJSON) {
  EXPECT_EQ(ToolResultJSON(NewTextResult("")), R"({"content":[{"type":"text"}]})");
  EXPECT_EQ(ToolResultJSON(NewStructuredTextResult("{\"a\":1}", "{\"a\":1}")),
            R"({"content":[{"type":"text","text":"{\"a\":1}"}],"structuredContent":{"a":1}})");
}

}  // namespace
}  // namespace velmora::mcp
