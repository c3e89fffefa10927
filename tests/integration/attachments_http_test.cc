// Chat attachments on the real `velmora api`: a PNG uploaded as a multipart
// form is stored as a managed file and previewed with ranges and
// conditional requests; the size limits hold at their exact boundaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api_server_testing.h"
#include "base/context.h"
#include "base/http/client/client.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::string_literals;

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// One request with the session token through the project's own HTTP client.
Reply fetch(const testing::ApiServer& server, const std::string& path,
            std::vector<std::pair<std::string, std::string>> headers = {},
            const std::string& method = "GET", const std::string& body = "") {
  http::ClientRequest req{.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(server.port()) + path,
                          .body = body};
  req.headers.Set("Authorization", "Bearer " + server.token());
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  auto got = http::Client({.timeout = std::chrono::seconds(60)})
                 .Fetch(base::Context::Background(), req, 64 << 20);
  if (!got) {
    ADD_FAILURE() << got.error().message();
    return {};
  }
  return {got->status, std::move(got->headers), std::move(got->body)};
}

// One part of a multipart/form-data body: a file when `filename` is set.
struct Part {
  std::string field, filename, type, data;
};

// A multipart/form-data upload of `parts`, framed as a browser frames a form.
Reply upload(const testing::ApiServer& server, const std::string& path,
             const std::vector<Part>& parts) {
  const std::string boundary = "velmora-test-boundary-7f3a";
  std::string body;
  for (const Part& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return fetch(server, path, {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
               "POST", body);
}

std::string errorOf(const Reply& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("error", r.body) : r.body;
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

  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01"s;
  auto up = upload(server, base + "/attachments", {{"file", "x.png", "image/png", png}});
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

  auto whole = fetch(server, preview);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, png);
  EXPECT_EQ(whole.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(whole.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole.headers.Get("Cache-Control"), "private, no-store");
  auto part = fetch(server, preview, {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  auto past = fetch(server, preview, {{"Range", "bytes=1000-"}});
  EXPECT_EQ(past.status, 416);
  const std::string modified = whole.headers.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  auto fresh = fetch(server, preview, {{"If-Modified-Since", modified}});
  EXPECT_EQ(fresh.status, 304);

  // A non-ASCII name keeps its characters in the RFC 2231 form.
  auto named = upload(server, base + "/attachments",
                      {{"file", "r\xC3\xA9sum\xC3\xA9.txt", "text/plain", "hello"}});
  ASSERT_EQ(named.status, 200) << named.body;
  Json n = Json::parse(named.body)["attachment"];
  EXPECT_EQ(n["mimeType"], "text/plain");  // as the form declared it
  auto text =
      fetch(server, base + "/attachments/" + n["artifactId"].get<std::string>() + "/preview");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.headers.Get("Content-Disposition"),
            "inline; filename*=utf-8''r%C3%A9sum%C3%A9.txt");

  // The size boundaries: exactly 20 MiB is stored, one byte more refused; a
  // body past 21 MiB is refused with the same text before it is read (the
  // head alone is sent, asking for 100 Continue, which never comes).
  const std::string bin = "application/octet-stream";
  auto exact = upload(server, base + "/attachments",
                      {{"file", "exact.bin", bin, std::string(20971520, 'x')}});
  EXPECT_EQ(exact.status, 200) << exact.body.substr(0, 200);
  auto over = upload(server, base + "/attachments",
                     {{"file", "over.bin", bin, std::string(20971521, 'x')}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(errorOf(over), "attachment exceeds 20 MB limit");
  const std::string refused =
      testing::HttpExchange(server.port(),
                            "POST " + base + "/attachments HTTP/1.1\r\n" + server.host() +
                                "Authorization: Bearer " + server.token() +
                                "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                "Content-Length: 22020097\r\nExpect: 100-continue\r\n\r\n",
                            std::chrono::seconds(10));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
  EXPECT_THAT(refused, ::testing::HasSubstr("attachment exceeds 20 MB limit"));
  // An image goes to a model whole, so the upload refuses one the message
  // would be refused for, in the same words; a file of that size that is
  // no image is stored.
  struct Sized {
    const char* name;
    const char* type;
    size_t bytes;
    std::string error;  // empty: stored
  };
  for (const Sized& c :
       {Sized{"exact.png", "image/png", 5242880, ""},
        Sized{"shot.png", "image/png", 6 << 20, "image attachment \"shot.png\" exceeds 5 MB limit"},
        Sized{"photo", "image/jpeg", 5242881, "image attachment \"photo\" exceeds 5 MB limit"},
        Sized{"six.bin", "application/octet-stream", 6 << 20, ""}}) {
    auto got = upload(server, base + "/attachments",
                      {{"file", c.name, c.type, std::string(c.bytes, 'x')}});
    EXPECT_EQ(got.status, c.error.empty() ? 200 : 400) << c.name << ": " << got.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(got), c.error) << c.name;
    }
  }
  auto empty = upload(server, base + "/attachments", {{"file", "empty.txt", "text/plain", ""}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(errorOf(empty), "attachment is empty");
  auto nofile = upload(server, base + "/attachments", {{"other", "", "", "1"}});
  EXPECT_EQ(nofile.status, 400);
  EXPECT_EQ(errorOf(nofile), "file is required");

  // Five stored files in all: the PNG, the text file, the 20 MiB one, the
  // image of exactly 5 MiB and the file of 6 MiB that is no image.
  size_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.is_regular_file() && e.path().string().find("/att_") != std::string::npos) ++stored;
  }
  EXPECT_EQ(stored, 5u);

  // Copies from host paths are off by default.
  auto copy = server.Call("POST", base + "/attachments/from-local-path",
                          Json{{"path", (project / "x").string()}}.dump());
  EXPECT_EQ(copy.status, 403);
  EXPECT_EQ(copy.body["error"], "local attachment path copy is not enabled");
}

}  // namespace
}  // namespace velmora
