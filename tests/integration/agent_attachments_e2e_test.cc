// Attachments of an agent chat through the real `velmora api` with its real
// `velmora-runner` child: files uploaded to the chat reach the scripted
// agent, which advertises that it takes embedded context and images, inside
// the prompt (the text file as an embedded resource, the image as an image
// block) and not only as links into the runner's spool outside the project;
// a file of any other type stays a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/integration/agent_testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using testing::ApiServer;

class AgentAttachmentsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start("velmora-agent-attachments"));
    ASSERT_TRUE(server_.SignIn());
    chat_ = server_.MakeChat();
    ASSERT_FALSE(chat_.chat_id.empty());
    const std::filesystem::path dir = server_.home() / "agent";
    std::filesystem::create_directories(dir);
    prompt_log_ = dir / "prompts.jsonl";
    ASSERT_NO_FATAL_FAILURE(server_.AddScriptedAgent(Json{
        {"prompt_capabilities", {{"image", true}, {"embeddedContext", true}}},
        {"prompt_log", prompt_log_},
        {"prompt", {{{"op", "updates"}, {"n", 1}}}}}.dump()));
  }

  // Uploads one file to the chat; its artifact id.
  std::string Upload(const std::string& name, const std::string& type, const std::string& body) {
    const std::string boundary = "velmora-agent-boundary";
    const std::string form =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
        "\"\r\nContent-Type: " + type + "\r\n\r\n" + body + "\r\n--" + boundary + "--\r\n";
    ApiServer::Answer a =
        server_.Send("POST /api/chats/" + chat_.chat_id + "/attachments HTTP/1.1\r\n" +
                     server_.host() + "Authorization: Bearer " + server_.token() +
                     "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     "\r\nContent-Length: " + std::to_string(form.size()) +
                     "\r\nConnection: close\r\n\r\n" + form);
    EXPECT_EQ(a.status, 200) << a.raw;
    if (a.body.is_discarded() || !a.body.contains("attachment")) return "";
    return a.body["attachment"].value("artifactId", "");
  }

  ApiServer server_;
  testing::ChatIDs chat_;
  std::filesystem::path prompt_log_;
};

TEST_F(AgentAttachmentsE2E, UploadedTextAndImageGoInsideThePromptOfAnAgentThatTakesThem) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
  const std::string notes = Upload("notes.txt", "text/plain", "remember the milk\n");
  const std::string dot = Upload("dot.png", "image/png", png);
  const std::string report = Upload("report.pdf", "application/pdf", "%PDF-1.4\n%%EOF\n");
  ASSERT_FALSE(notes.empty() || dot.empty() || report.empty());

  auto turn = server_.Call(
      "POST", "/api/chats/" + chat_.chat_id + "/turns",
      Json{{"prompt", "What do they say?"},
           {"provider", "fake-agent"},
           {"attachments",
            {{{"artifactId", notes}}, {{"artifactId", dot}}, {{"artifactId", report}}}}}
          .dump());
  ASSERT_EQ(turn.status, 201) << turn.raw;
  ASSERT_EQ(testing::FinalAnswers(server_, chat_.chat_id, 1).size(), 1u);

  const std::vector<Json> prompts = testing::JSONLines(prompt_log_);
  ASSERT_EQ(prompts.size(), 1u);
  const Json& blocks = prompts[0];
  ASSERT_EQ(blocks.size(), 4u) << blocks.dump();
  EXPECT_EQ(blocks[0]["type"], "text");
  EXPECT_NE(blocks[0].value("text", "").find("What do they say?"), std::string::npos);

  const Json& text = blocks[1];
  EXPECT_EQ(text["type"], "resource") << text.dump();
  EXPECT_EQ(text["resource"]["text"], "remember the milk\n");
  EXPECT_TRUE(text["resource"].value("mimeType", "").starts_with("text/plain")) << text.dump();
  const std::string uri = text["resource"].value("uri", "");
  EXPECT_TRUE(uri.starts_with("file:///") && uri.ends_with("-notes.txt")) << uri;

  const Json& image = blocks[2];
  EXPECT_EQ(
      image,
      (Json{{"type", "image"}, {"data", base::Base64Encode(png)}, {"mimeType", "image/png"}}));

  const Json& link = blocks[3];
  EXPECT_EQ(link["type"], "resource_link") << link.dump();
  EXPECT_EQ(link["name"], "report.pdf");
  EXPECT_TRUE(link.value("uri", "").ends_with("-report.pdf")) << link.dump();
}

}  // namespace
}  // namespace velmora
