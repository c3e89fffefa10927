/*
 * Turns one request or response record into a JSON line and appends it to the log file. The free
 * functions check the switch first, pick a logger and hand the record to `writeRequest` or
 * `writeResponse`, which fill in the blanks and pass the JSON on to `writeJSON`. That last step
 * does all the file work under the logger's mutex and opens the file anew for each record. Errors
 * travel back as a status and end as a warning in `WriteIfOn`.
 */
#include "api/turns/llm/direct_llm_debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/turns/llm/private_files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "paths/paths.h"

namespace velmora::api {

// The ordered JSON type keeps insertion order, so the sequence of assignments here is the key
// order of the written line.
nlohmann::ordered_json ToJSON(const DirectLLMDebugResponse& r) {
  nlohmann::ordered_json j;
  j["type"] = r.type;
  j["timestamp"] = r.timestamp;
  j["round"] = r.round;
  j["chat_id"] = r.chat_id;
  j["session_id"] = r.session_id;
  j["turn_id"] = r.turn_id;
  j["provider_type"] = r.provider_type;
  j["provider_name"] = r.provider_name;
  j["model"] = r.model;
  if (!r.outcome.empty()) j["outcome"] = r.outcome;
  j["content"] = r.content;
  j["content_bytes"] = r.content_bytes;
  j["input_tokens"] = r.input_tokens;
  j["output_tokens"] = r.output_tokens;
  j["cache_read_tokens"] = r.cache_read_tokens;
  j["cache_write_tokens"] = r.cache_write_tokens;
  j["reasoning_tokens"] = r.reasoning_tokens;
  j["tool_call_count"] = r.tool_call_count;
  // The stored text is parsed so that it nests as real JSON instead of a quoted string:
  // `[{"type":"text"}]` stays an array. Text that does not parse becomes null, and the rest of the
  // record is still written.
  if (!r.parts.empty()) {
    auto parts = base::ParseOrderedJSON(r.parts, base::kOwnJSONLimits);
    j["parts"] = parts ? *parts : nlohmann::ordered_json(nullptr);
  }
  return j;
}

DirectLLMDebugLogger::DirectLLMDebugLogger(std::string path, Clock now)
    : path_(std::move(path)), now_(std::move(now)) {}

std::string DirectLLMDebugLogger::timestamp() const {
  // An empty `std::function` tests false, which is how a null clock falls back to the system
  // clock.
  return base::FormatTimeTextNano(now_ ? now_() : std::chrono::system_clock::now());
}

base::Status DirectLLMDebugLogger::writeRequest(llmrunner::DebugRequest record) {
  if (record.type.empty()) record.type = std::string(llmrunner::kDebugRequestType);
  // The time is taken before `writeJSON` locks the mutex, so with concurrent callers the lines may
  // not be in strict timestamp order.
  if (record.timestamp.empty()) record.timestamp = timestamp();
  return writeJSON(llmrunner::ToJSON(record));
}

base::Status DirectLLMDebugLogger::writeResponse(DirectLLMDebugResponse record) {
  if (record.type.empty()) record.type = std::string(kDirectLLMDebugResponseType);
  if (record.timestamp.empty()) record.timestamp = timestamp();
  return writeJSON(ToJSON(record));
}

base::Status DirectLLMDebugLogger::writeJSON(const nlohmann::ordered_json& record) {
  // A path of blanks counts as no path, and success is returned before any directory or file is
  // touched.
  if (base::TrimSpace(path_).empty()) return base::Ok();
  std::lock_guard lock(mu_);
  std::string dir = std::filesystem::path(path_).parent_path().string();
  // A bare file name has no parent part, so there is no directory to create.
  if (!dir.empty()) {
    if (base::Status made = createDirectories(dir, 0700); !made) {
      return base::Fail(base::Wrap(made.error(), "create LLM debug log directory"));
    }
  }
  // `O_APPEND` places each write at the current end of the file, even when another descriptor has
  // extended it. `O_NOFOLLOW` makes the open fail if the last path component is a symbolic link.
  // Mode 0600 applies only when this call creates the file; an existing one keeps its mode.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Fail(base::Errorf("open LLM debug log: open {}: {}", path_, std::strerror(errno)));
  }
  // One write per record keeps lines whole between loggers that share no mutex.
  base::Status wrote = writeAll(fd, base::DumpJSONNoHTMLEscape(record) + "\n");
  ::close(fd);
  // Checked after the close, so a failed write does not leak the descriptor.
  if (!wrote) return base::Fail(base::Wrap(wrote.error(), "write LLM debug record"));
  return base::Ok();
}

std::shared_ptr<DirectLLMDebugLogger> newDefaultDirectLLMDebugLogger() {
  std::string path;
  // If either step fails the path stays empty, and the logger then accepts records without writing
  // them.
  if (auto env = paths::Resolve()) {
    if (auto file = paths::LLMDebugLogFile(*env)) path = *file;
  }
  return std::make_shared<DirectLLMDebugLogger>(std::move(path));
}

bool shouldWriteDirectLLMDebug(const base::Context& ctx, AppConfigStore* store) {
  return store && store->GetAppConfig(ctx).enable_llm_debug;
}

namespace {

// Shared path of both public functions; `Record` must have `chat_id`, `turn_id` and
// `provider_name`, and `write` selects the logger method.
template <typename Record, typename Write>
void WriteIfOn(const base::Context& ctx, AppConfigStore* store, DirectLLMDebugLogger* logger,
               const log::Logger& log, std::string_view failure, Record record, Write write) {
  if (!shouldWriteDirectLLMDebug(ctx, store)) return;
  std::shared_ptr<DirectLLMDebugLogger> fallback;
  // `fallback` owns the default logger until the function returns, while `logger` only points at
  // it. Each such call has its own mutex, so lines stay whole here through the single append per
  // record.
  if (!logger) {
    fallback = newDefaultDirectLLMDebugLogger();
    logger = fallback.get();
  }
  // Copied first because the record is moved into `write`, and the warning still needs these
  // values.
  std::string chat_id = record.chat_id, turn_id = record.turn_id;
  std::string provider = record.provider_name;
  if (base::Status st = write(*logger, std::move(record)); !st) {
    log.Warn(failure, {log::String("chat_id", chat_id), log::String("turn_id", turn_id),
                       log::String("provider_name", provider), log::String("path", logger->path()),
                       log::Err(st.error())});
  }
}

}  // namespace

void writeDirectLLMDebugRequest(const base::Context& ctx, AppConfigStore* store,
                                DirectLLMDebugLogger* logger, const log::Logger& log,
                                llmrunner::DebugRequest record) {
  WriteIfOn(ctx, store, logger, log, "failed to write LLM debug log", std::move(record),
            [](DirectLLMDebugLogger& l, llmrunner::DebugRequest r) {
              return l.writeRequest(std::move(r));
            });
}

void writeDirectLLMDebugResponse(const base::Context& ctx, AppConfigStore* store,
                                 DirectLLMDebugLogger* logger, const log::Logger& log,
                                 DirectLLMDebugResponse record) {
  WriteIfOn(ctx, store, logger, log, "failed to write LLM debug response log", std::move(record),
            [](DirectLLMDebugLogger& l, DirectLLMDebugResponse r) {
              return l.writeResponse(std::move(r));
            });
}

}  // namespace velmora::api
