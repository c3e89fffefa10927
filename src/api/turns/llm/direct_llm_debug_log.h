// The direct-model debug log: when the user switches LLM debugging on, one
// JSON line of what a turn sent to the model and one of what came back,
// appended to a private file in the data directory's logs folder.
//
//   auto logger = newDefaultDirectLLMDebugLogger();
//   if (shouldWriteDirectLLMDebug(ctx, store)) {
//     if (auto st = logger->writeRequest(std::move(request)); !st) log.Warn(...);
//   }
//
// The file only grows: nothing here rotates or truncates it. Directory 0700
// and file 0600 when created, since the records hold whole prompts.
//
// Thread-safety: thread-safe; each write holds the logger's mutex, and each
// record is one append-mode write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "api/store/app_config_store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "runtime/llmrunner/debug_request.h"

namespace velmora::api {

inline constexpr std::string_view kDirectLLMDebugResponseType = "direct_llm_response";

// What came back from the model in one direct-model turn.
struct DirectLLMDebugResponse {
  std::string type;       // filled by the writer when empty
  std::string timestamp;  // filled by the writer when empty
  int round = 1;
  std::string chat_id;
  std::string session_id;
  std::string turn_id;
  std::string provider_type = "llm";
  std::string provider_name;
  std::string model;
  std::string outcome;  // "completed" or "empty_response"; omitted when empty
  std::string content;
  int64_t content_bytes = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t tool_call_count = 0;
  std::string parts;  // raw JSON of the stored parts; omitted when empty
};

nlohmann::ordered_json ToJSON(const DirectLLMDebugResponse& r);

class DirectLLMDebugLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A logger with an empty path writes nothing and reports success. A null
  // clock is the system clock.
  explicit DirectLLMDebugLogger(std::string path, Clock now = nullptr);

  const std::string& path() const { return path_; }

  // Fill "type" and "timestamp" when empty, then append the record.
  base::Status writeRequest(llmrunner::DebugRequest record);
  base::Status writeResponse(DirectLLMDebugResponse record);
  // Appends one compact line (no HTML escaping). Errors: "create LLM debug
  // log directory: ...", "open LLM debug log: ...", "write LLM debug record: ...".
  base::Status writeJSON(const nlohmann::ordered_json& record);
  // The clock's time in UTC, RFC 3339 with up to nine fractional digits.
  std::string timestamp() const;

 private:
  const std::string path_;
  const Clock now_;
  std::mutex mu_;  // held for each whole write
};

// A logger on the debug log file of the environment named by VELMORA_ENV;
// an empty path when that cannot be resolved.
std::shared_ptr<DirectLLMDebugLogger> newDefaultDirectLLMDebugLogger();

// True only with a store whose application configuration has
// "enable_llm_debug" on; read afresh on every call.
bool shouldWriteDirectLLMDebug(const base::Context& ctx, AppConfigStore* store);

// When the switch is on, writes the record through `logger` (a default one
// when null). A failed write only logs "failed to write LLM debug log"
// (request) or "failed to write LLM debug response log" (response) with the
// chat, turn, provider, path and error; the turn never sees it.
void writeDirectLLMDebugRequest(const base::Context& ctx, AppConfigStore* store,
                                DirectLLMDebugLogger* logger, const log::Logger& log,
                                llmrunner::DebugRequest record);
void writeDirectLLMDebugResponse(const base::Context& ctx, AppConfigStore* store,
                                 DirectLLMDebugLogger* logger, const log::Logger& log,
                                 DirectLLMDebugResponse record);

}  // namespace velmora::api
