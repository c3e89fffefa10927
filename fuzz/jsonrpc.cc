// The JSON-RPC connection over a stream of fuzzed messages, with the
// method binder as its handler and one call of ours waiting for a reply.
//
// Whatever the messages hold: every message the connection sends is one
// well-formed JSON-RPC object (our call, or a reply that echoes the id of a
// request it got, or null); a request is answered at most once and a
// notification never; replies to unknown ids and batches do no harm (a
// batch ends the connection); once the connection has ended nothing more is
// sent; the disconnect handler runs exactly once; and our waiting call ends
// with the reply made for it or with an error. The scanner that reads the
// top level of a line too long to keep, fed each message in two pieces,
// finds what the parser finds in every message that parses.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/jsonrpc/connection.h"
#include "base/jsonrpc/envelope.h"
#include "base/jsonrpc/message_stream.h"
#include "base/jsonrpc/methods.h"
#include "base/log/log.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace jsonrpc = velmora::jsonrpc;
namespace base = velmora::base;
using jsonrpc::Json;

constexpr size_t kMaxMessage = 4096;

// A message stream whose reader is the fuzzing thread itself.
class FeedStream : public jsonrpc::MessageStream {
 public:
  void Start(MessageHandler on_message, CloseHandler on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
  }
  base::Status Send(const base::Context&, std::string message) override {
    std::lock_guard l(mu_);
    FUZZ_CHECK(message.size() <= kMaxMessage, "sent {} bytes", message.size());
    // Nothing here races a close: each reply goes out while its request is
    // delivered, and our call was sent before anything arrived.
    FUZZ_CHECK(!closed_, "sent after the connection ended: {}", message);
    sent_.push_back(std::move(message));
    return base::Ok();
  }
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  void Wait() override {}
  bool OnReaderThread() const override { return std::this_thread::get_id() == reader_; }
  size_t max_message_bytes() const override { return kMaxMessage; }

  // Delivers one message as the reader would; false once the stream ended.
  bool Deliver(std::string_view m) {
    if (closed()) return false;
    on_message_(m);
    return !closed();
  }
  // The end of the stream, as its reader reports it.
  void End() {
    if (!ended_) {
      ended_ = true;
      on_close_(base::Error::New("stream ended"));
    }
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::vector<std::string> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::thread::id reader_ = std::this_thread::get_id();
  MessageHandler on_message_;
  CloseHandler on_close_;
  std::mutex mu_;
  bool closed_ = false;
  bool ended_ = false;
  std::vector<std::string> sent_;
};

jsonrpc::Methods& methods() {
  static jsonrpc::Methods* m = [] {
    jsonrpc::Methods::Options o;
    o.logger = velmora::log::Logger();
    auto* m = new jsonrpc::Methods(o);
    m->Request<Json>("echo", [](jsonrpc::Call&, Json p) -> base::Result<Json> { return p; });
    m->Request<Json>("fail", [](jsonrpc::Call&, Json) -> base::Result<Json> {
      return base::Fail(base::Error::New("refused"));
    });
    m->Notification<Json>("note", [](jsonrpc::Call&, Json) { return base::Ok(); });
    return m;
  }();
  return *m;
}

// An id as the text a reply carries it in, read back once more, so that
// spellings of the same number ("-0", "0") meet.
std::string idKey(const Json& id) {
  std::string text = base::DumpJSON(id);
  auto again = base::ParseOrderedJSON(text);
  return again ? base::DumpJSON(*again) : text;
}

// The scanner's top level of a text that parsed as `doc`.
void checkScan(const Json& doc, const jsonrpc::EnvelopeScanner& scan, std::string_view text) {
  FUZZ_CHECK(scan.root_object == doc.is_object(), "root object {} for {}", scan.root_object, text);
  if (!doc.is_object()) return;
  FUZZ_CHECK(scan.complete, "the end of {} not found", text);
  const auto id = doc.find("id");
  FUZZ_CHECK(scan.has_id == (id != doc.end()), "id seen {} in {}", scan.has_id, text);
  if (id != doc.end()) {
    if (scan.id) {
      FUZZ_CHECK(*scan.id == *id, "id {} for {}", base::DumpJSON(*scan.id), text);
    } else {
      FUZZ_CHECK(!id->is_primitive() || text.size() > jsonrpc::EnvelopeScanner::kMaxScalarBytes,
                 "id not kept in {}", text);
    }
  }
  const auto method = doc.find("method");
  FUZZ_CHECK(scan.has_method == (method != doc.end()), "method seen {} in {}", scan.has_method,
             text);
  if (method != doc.end() && method->is_primitive() && !scan.method.is_null()) {
    FUZZ_CHECK(scan.method == *method, "method {} for {}", base::DumpJSON(scan.method), text);
  }
  FUZZ_CHECK(scan.has_result == (doc.contains("result") || doc.contains("error")),
             "result seen {} in {}", scan.has_result, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::FuzzReader in(data, size);
  const uint8_t flags = in.Byte();
  auto owned = std::make_unique<FeedStream>();
  FeedStream* stream = owned.get();
  std::atomic<int> disconnects{0};
  jsonrpc::Connection::Options o;
  o.handler = methods().Handler();
  o.logger = velmora::log::Logger();
  o.skip_invalid_messages = flags & 1;
  o.on_disconnect = [&](const base::Error&) { disconnects.fetch_add(1); };
  auto conn = jsonrpc::Connection::Start(std::move(owned), std::move(o));

  // Our call, waiting on another thread: id 0, the first the connection uses.
  base::Result<Json> call_result = base::Fail(base::Error::New("not run"));
  std::thread caller([&] {
    call_result = conn->Call(base::Context::Background(), "probe", Json{{"x", 1}});
  });
  while (stream->Sent().empty() && !stream->closed()) std::this_thread::yield();

  // Incoming requests by their id text; the ids our call may be answered with.
  std::multiset<std::string> requests;
  std::optional<Json> reply_for_call;
  while (!in.empty()) {
    std::string_view m = in.Part();
    auto doc = base::ParseOrderedJSON(m, base::JSONLimits{.max_depth = 64});
    jsonrpc::EnvelopeScanner scan;
    const size_t cut = std::hash<std::string_view>{}(m) % (m.size() + 1);
    scan.Feed(m.substr(0, cut));
    scan.Feed(m.substr(cut));
    if (doc) checkScan(*doc, scan, m);
    if (!stream->Deliver(m)) break;
    // What the message was, as the rules read it.
    if (!doc || !doc->is_object()) continue;
    if (doc->contains("method")) {
      auto id = doc->find("id");
      if (id != doc->end() && (id->is_string() || id->is_number())) requests.insert(idKey(*id));
      continue;
    }
    auto id = doc->find("id");
    if (!reply_for_call && id != doc->end() && id->is_number_integer() && *id == 0 &&
        (doc->contains("result") || doc->contains("error"))) {
      reply_for_call = *doc;
    }
  }
  conn->Close();
  stream->End();
  caller.join();
  FUZZ_CHECK(disconnects.load() == 1, "the disconnect handler ran {} times", disconnects.load());

  std::map<std::string, int> answered;
  std::vector<std::string> sent = stream->Sent();
  FUZZ_CHECK(!sent.empty(), "our call was not sent");
  for (size_t i = 0; i < sent.size(); ++i) {
    auto doc = base::ParseOrderedJSON(sent[i]);
    FUZZ_CHECK(doc && doc->is_object(), "sent a message that is no object: {}", sent[i]);
    FUZZ_CHECK(doc->value("jsonrpc", "") == "2.0", "no version in {}", sent[i]);
    if (i == 0) {
      FUZZ_CHECK(doc->value("method", "") == "probe" && (*doc)["id"] == 0, "first sent {}",
                 sent[i]);
      continue;
    }
    FUZZ_CHECK(!doc->contains("method"), "sent a request of its own: {}", sent[i]);
    FUZZ_CHECK(doc->contains("result") != doc->contains("error"), "a reply with {} members: {}",
               doc->size(), sent[i]);
    FUZZ_CHECK(doc->contains("id"), "a reply without an id: {}", sent[i]);
    const Json& id = (*doc)["id"];
    if (id.is_null()) continue;  // an answer to a request whose id was unusable
    std::string key = idKey(id);
    FUZZ_CHECK(requests.count(key) > 0, "a reply to {}, which no request carried", key);
    FUZZ_CHECK(++answered[key] <= static_cast<int>(requests.count(key)),
               "request {} answered {} times", key, answered[key]);
  }
  if (call_result) {
    FUZZ_CHECK(reply_for_call.has_value(), "our call got a result with no reply for it");
    FUZZ_CHECK(!reply_for_call->contains("error") || (*reply_for_call)["error"].is_null(),
               "an error reply read as a result");
  }
  return 0;
}
