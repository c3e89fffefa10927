// A response writer that records what a handler did, for tests.
//
//   http::RecordingResponseWriter w;
//   handler(w, req);
//   EXPECT_EQ(w.status(), 503);
//   EXPECT_EQ(w.body(), "...");
//
// It behaves like the server's writer where handlers can tell: the first
// status counts, a body write without a status sends 200, and headers are
// frozen once the status is sent. It offers a Flusher (counting flushes);
// `RecordingHijackableResponseWriter` also offers a Hijacker, giving a
// placeholder connection. `UnflushableResponseWriter` takes writes but has no
// optional capability, like a writer wrapped by code that hides them.
//
// Thread-safety: one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/hijacked_connection.h"
#include "base/http/response_writer.h"

namespace velmora::http {

class RecordingResponseWriter : public ResponseWriter, public Flusher {
 public:
  Headers& Header() override { return wrote_header_ ? scratch_headers_ : headers_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }

  base::Result<size_t> Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    body_.append(data);
    return data.size();
  }

  void Flush() override {
    if (!wrote_header_) WriteHeader(200);
    ++flushes_;
  }

  WriterCapabilities Capabilities() override { return {.flusher = this}; }

  // The status sent, 0 while none was sent.
  int status() const { return status_; }
  bool wrote_header() const { return wrote_header_; }
  // The headers as they were when the status was sent (or now, before).
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  Headers headers_;
  Headers scratch_headers_;  // takes changes made after the status was sent
  bool wrote_header_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

class RecordingHijackableResponseWriter : public RecordingResponseWriter, public Hijacker {
 public:
  base::Result<std::unique_ptr<HijackedConnection>> Hijack() override {
    if (hijacked_) return base::Fail(base::Error::New("connection already hijacked"));
    hijacked_ = true;
    return std::make_unique<HijackedConnection>();
  }

  WriterCapabilities Capabilities() override {
    WriterCapabilities caps = RecordingResponseWriter::Capabilities();
    caps.hijacker = this;
    return caps;
  }

  bool hijacked() const { return hijacked_; }

 private:
  bool hijacked_ = false;
};

class UnflushableResponseWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  base::Result<size_t> Write(std::string_view data) override { return data.size(); }

 private:
  Headers headers_;
};

// The chunks of a chunked HTTP response's body, in order.
inline std::vector<std::string> BodyChunks(const std::string& response) {
  std::vector<std::string> out;
  size_t pos = response.find("\r\n\r\n");
  if (pos == std::string::npos) return out;
  pos += 4;
  while (pos < response.size()) {
    size_t eol = response.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(response.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out.push_back(response.substr(eol + 2, n));
    pos = eol + 2 + n + 2;
  }
  return out;
}

// The body of a chunked HTTP response, decoded (what follows the head).
inline std::string DechunkedBody(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  if (at == std::string::npos) return "<no head>";
  if (response.find("Transfer-Encoding: chunked") == std::string::npos) {
    return response.substr(at + 4);
  }
  std::string out;
  for (const auto& chunk : BodyChunks(response)) out += chunk;
  return out;
}

}  // namespace velmora::http
