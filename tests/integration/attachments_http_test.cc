// Chat attachments on the real `velmora api` through curl: a PNG uploaded
// with `curl -F` is stored as a managed file and previewed with ranges and
// conditional requests; the size limits hold at their exact boundaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_server_testing.h"
#include "base/context.h"
#include "base/subprocess.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::string_literals;

struct Curl {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl with the session token; -D - puts the response head before the body.
Curl curl(const testing::ApiServer& server, const std::string& path,
          std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "-D", "-",
                                   "-o",   "-",   "-H", "Authorization: Bearer " + server.token()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(server.port()) + path);
  auto ran = base::RunCommand(base::Context::Background(), base::SubprocessOptions{.argv = argv});
  Curl out;
  if (!ran) {
    ADD_FAILURE() << ran.error().message();
    return out;
  }
  const std::string& all = ran->out;
  // Skip any "100 Continue" head.
  size_t head_start = 0;
  while (all.compare(head_start, 12, "HTTP/1.1 100") == 0) {
    head_start = all.find("\r\n\r\n", head_start) + 4;
  }
  size_t end = all.find("\r\n\r\n", head_start);
  if (all.size() < head_start + 12 || end == std::string::npos) {
    ADD_FAILURE() << "no response: " << ran->err;
    return out;
  }
  out.status = std::stoi(all.substr(head_start + 9, 3));
  out.headers = all.substr(head_start, end - head_start);
  out.body = all.substr(end + 4);
  return out;
}

std::string header(const Curl& c, const std::string& name) {
  std::string lower = c.headers;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string key = "\r\n" + name + ": ";
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t from = at + key.size();
  return c.headers.substr(from, c.headers.find("\r\n", from) - from);
}

std::string errorOf(const Curl& c) {
  auto j = Json::parse(c.body, nullptr, false);
  return j.is_object() ? j.value("error", c.body) : c.body;
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

TEST(AttachmentsHTTPTest, UploadPreviewAndSizeBoundaries) {
  testing::ApiServer server;
  ASSERT_TRUE(server.Start("velmora-attachments"));
  ASSERT_TRUE(server.SignIn());
  const fs::path home = fs::canonical(server.home());
  const fs::path project = home / "projects" / "app";
  fs::create_directories(project);
  auto ws = server.Call("POST", "/api/workspaces/bootstrap", Json{{"path", project}}.dump());
  ASSERT_EQ(ws.status, 200) << ws.raw;
  const std::string project_id = ws.body["workspace_projects"][0]["id"];
  auto session = server.Call(
      "POST", "/api/sessions",
      Json{{"workspace_id", ws.body["id"]}, {"workspace_project_id", project_id}}.dump());
  ASSERT_TRUE(session.status == 200 || session.status == 201) << session.raw;
  auto chat = server.Call("POST", "/api/chats", Json{{"session_id", session.body["id"]}}.dump());
  ASSERT_EQ(chat.status, 201) << chat.raw;
  const std::string base = "/api/chats/" + chat.body["id"].get<std::string>();

  const fs::path files = home / "upload";
  fs::create_directories(files);
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01"s;
  writeFile(files / "x.png", png);
  auto up = curl(server, base + "/attachments", {"-F", "file=@" + (files / "x.png").string()});
  ASSERT_EQ(up.status, 200) << up.body;
  Json a = Json::parse(up.body)["attachment"];
  EXPECT_EQ(a["storageKind"], "managed_file");
  EXPECT_EQ(a["mimeType"], "image/png");
  EXPECT_EQ(a["name"], "x.png");
  const std::string sha = a["sha256"];
  EXPECT_EQ(sha.size(), 64u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(a.contains("path"));
  const std::string preview =
      base + "/attachments/" + a["artifactId"].get<std::string>() + "/preview";

  auto whole = curl(server, preview, {});
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, png);
  EXPECT_EQ(header(whole, "Content-Type"), "image/png");
  EXPECT_EQ(header(whole, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(whole, "Cache-Control"), "private, no-store");
  auto part = curl(server, preview, {"-r", "1-3"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  auto past = curl(server, preview, {"-r", "1000-"});
  EXPECT_EQ(past.status, 416);
  const std::string modified = header(whole, "Last-Modified");
  ASSERT_FALSE(modified.empty());
  auto fresh = curl(server, preview, {"-H", "If-Modified-Since: " + modified});
  EXPECT_EQ(fresh.status, 304);

  // A non-ASCII name keeps its characters in the RFC 2231 form.
  writeFile(files / "r\xC3\xA9sum\xC3\xA9.txt", "hello");
  auto named = curl(server, base + "/attachments",
                    {"-F", "file=@" + (files / "r\xC3\xA9sum\xC3\xA9.txt").string()});
  ASSERT_EQ(named.status, 200) << named.body;
  Json n = Json::parse(named.body)["attachment"];
  EXPECT_EQ(n["mimeType"], "text/plain");  // as curl declared it
  auto text =
      curl(server, base + "/attachments/" + n["artifactId"].get<std::string>() + "/preview", {});
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(header(text, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(text, "Content-Disposition"), "inline; filename*=utf-8''r%C3%A9sum%C3%A9.txt");

  // The size boundaries: exactly 20 MiB is stored, one byte more refused; a
  // body past 21 MiB is refused with the same text before it is read.
  writeFile(files / "exact.bin", std::string(20971520, 'x'));
  writeFile(files / "over.bin", std::string(20971521, 'x'));
  auto exact =
      curl(server, base + "/attachments", {"-F", "file=@" + (files / "exact.bin").string()});
  EXPECT_EQ(exact.status, 200) << exact.body.substr(0, 200);
  auto over = curl(server, base + "/attachments", {"-F", "file=@" + (files / "over.bin").string()});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(errorOf(over), "attachment exceeds 20 MB limit");
  writeFile(files / "body.bin", std::string(22020097, 'x'));
  auto body = curl(server, base + "/attachments",
                   {"-H", "Content-Type: multipart/form-data; boundary=b", "--data-binary",
                    "@" + (files / "body.bin").string()});
  EXPECT_EQ(body.status, 400);
  EXPECT_EQ(errorOf(body), "attachment exceeds 20 MB limit");
  writeFile(files / "empty.txt", "");
  auto empty =
      curl(server, base + "/attachments", {"-F", "file=@" + (files / "empty.txt").string()});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(errorOf(empty), "attachment is empty");
  auto nofile = curl(server, base + "/attachments", {"-F", "other=1"});
  EXPECT_EQ(nofile.status, 400);
  EXPECT_EQ(errorOf(nofile), "file is required");

  // Three stored files in all: the PNG, the text file and the 20 MiB one.
  size_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.is_regular_file() && e.path().string().find("/att_") != std::string::npos) ++stored;
  }
  EXPECT_EQ(stored, 3u);
  fs::remove_all(files);

  // Copies from host paths are off by default.
  auto copy = server.Call("POST", base + "/attachments/from-local-path",
                          Json{{"path", (project / "x").string()}}.dump());
  EXPECT_EQ(copy.status, 403);
  EXPECT_EQ(copy.body["error"], "local attachment path copy is not enabled");
}

}  // namespace
}  // namespace velmora
