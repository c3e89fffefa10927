/*
 * Records commands, tool calls and messages as audit entries without making the caller wait for
 * storage. The three event methods build an entry and pass it to enqueue, which puts it on a
 * bounded queue; one worker thread takes entries off and inserts them through the writer. Log is
 * the exception: it inserts directly and returns the result. Close ends the queue and waits until
 * the worker has drained it.
 */
#include "api/serving/audit_logger.h"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/secret_names.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

constexpr auto kInsertTimeout = std::chrono::seconds(5);
const base::Error ErrAuditQueueFull = base::Error::New("audit queue full");

class RepositoryWriter : public AuditEntryWriter {
 public:
  explicit RepositoryWriter(std::shared_ptr<persistence::AuditRepository> repo)
      : repo_(std::move(repo)) {}
  base::Status Insert(const base::Context& ctx, persistence::AuditEntry& entry) override {
    return repo_->Insert(ctx, entry);
  }

 private:
  std::shared_ptr<persistence::AuditRepository> repo_;
};

// Matches any part of the key, ignoring ASCII case: "DB_Password" matches through "password", and
// "max_tokens" through "token". "auth" must match whole, since as a part it would also hit
// "author".
bool secretLookingKey(std::string_view key) {
  std::string k = base::ToLowerASCII(key);
  if (k == "auth") return true;
  static constexpr std::array<std::string_view, 11> kParts = {
      "password", "passwd",     "secret", "token",         "apikey",     "api_key",
      "api-key",  "credential", "bearer", "authorization", "private_key"};
  for (auto part : kParts) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<AuditEntryWriter> NewAuditRepositoryWriter(
    std::shared_ptr<persistence::AuditRepository> repository) {
  return std::make_shared<RepositoryWriter>(std::move(repository));
}

// Builds a redacted copy and leaves the input unchanged. A matching key loses its whole value,
// nested objects included; other values are walked recursively.
// {"args":{"API_KEY":"x","path":"p"}} keeps "path" and replaces only the value of "API_KEY".
nlohmann::json RedactSecrets(const nlohmann::json& input) {
  if (input.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = input.begin(); it != input.end(); ++it) {
      out[it.key()] =
          secretLookingKey(it.key()) ? nlohmann::json(base::kRedacted) : RedactSecrets(it.value());
    }
    return out;
  }
  if (input.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : input) out.push_back(RedactSecrets(v));
    return out;
  }
  return input;
}

AuditLogger::AuditLogger(std::shared_ptr<AuditEntryWriter> writer,
                         std::optional<log::Logger> logger, size_t queue_capacity)
    : writer_(std::move(writer)),
      logger_(logger ? *logger : log::Default()),
      queue_(queue_capacity) {
  // Started in the body, once the writer, logger and queue are initialised, because run uses them
  // at once. The stop token is ignored; closing the queue is what ends the loop.
  worker_.Go("audit-logger", [this](std::stop_token) { run(); });
}

AuditLogger::~AuditLogger() { Close(); }

void AuditLogger::Close() {
  // The queue must be closed before the join: the worker otherwise stays in Receive and the join
  // never returns.
  queue_.Close();
  worker_.Join();
}

void AuditLogger::enqueue(persistence::AuditEntry entry) {
  // Callers never wait for the database: a full (or closed) queue drops the
  // record, and the drop is logged like a failed insert.
  std::string operation = entry.operation;
  if (queue_.TrySend(std::move(entry))) return;
  logger_.Error("failed to insert audit log",
                {log::String("operation", operation), log::Err(ErrAuditQueueFull)});
}

void AuditLogger::run() {
  // Receive fails only once the queue is closed and drained, so Close still
  // stores every record queued before it.
  while (auto entry = queue_.Receive(base::Context::Background())) {
    // The deadline hangs off the background context, not the caller's, so a request that has ended
    // does not cancel the insert of its record.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kInsertTimeout);
    auto st = writer_->Insert(ctx, *entry);
    cancel();
    // A failed insert is logged and not retried; the loop goes on with the next entry.
    if (!st) {
      logger_.Error("failed to insert audit log",
                    {log::String("operation", entry->operation), log::Err(st.error())});
    }
  }
}

void AuditLogger::LogCommandExec(const base::Context&, const LogContext& where,
                                 const std::string& command, const std::string& status,
                                 int64_t duration_ms,
                                 const std::optional<std::string>& error_message) {
  persistence::AuditEntry e;
  e.workspace_id = where.workspace_id;
  e.session_id = where.session_id;
  e.chat_id = where.chat_id;
  e.operation = "command_exec";
  e.tool_name = "bash";
  e.status = status;
  e.actor = "ai";
  e.duration_ms = duration_ms;
  e.details = std::make_shared<const nlohmann::json>(nlohmann::json{{"command", command}});
  e.error_message = error_message;
  enqueue(std::move(e));
}

void AuditLogger::LogToolCall(const base::Context&, const LogContext& where,
                              const std::string& tool_name, const std::string& tool_kind,
                              const std::string& status, int64_t duration_ms,
                              const nlohmann::json& input,
                              const std::optional<std::string>& error_message) {
  // The details must be an object to take "tool_kind". Input of another type, such as an array or
  // a string, is left out and replaced by an empty object.
  nlohmann::json details = input.is_object() ? RedactSecrets(input) : nlohmann::json::object();
  // Set after the redaction, so it replaces a "tool_kind" that the input brought itself.
  details["tool_kind"] = tool_kind;
  persistence::AuditEntry e;
  e.workspace_id = where.workspace_id;
  e.session_id = where.session_id;
  e.chat_id = where.chat_id;
  e.operation = "tool_call";
  e.tool_name = tool_name;
  e.status = status;
  e.actor = "ai";
  e.duration_ms = duration_ms;
  e.details = std::make_shared<const nlohmann::json>(std::move(details));
  e.error_message = error_message;
  enqueue(std::move(e));
}

void AuditLogger::LogMessageSend(const base::Context&, const LogContext& where,
                                 const std::string& role, int64_t message_length) {
  persistence::AuditEntry e;
  e.workspace_id = where.workspace_id;
  e.session_id = where.session_id;
  e.chat_id = where.chat_id;
  e.operation = "message_send";
  e.status = "success";
  e.actor = "user";
  // Only the role and length are stored, not the message text.
  e.details = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"role", role}, {"message_length", message_length}});
  enqueue(std::move(e));
}

// Runs on the caller's thread under the caller's context, and can overtake entries still queued.
base::Status AuditLogger::Log(const base::Context& ctx, persistence::AuditEntry& entry) {
  return writer_->Insert(ctx, entry);
}

std::shared_ptr<AuditLogger> NewAuditLogger(std::shared_ptr<AuditEntryWriter> writer,
                                            std::optional<log::Logger> logger) {
  return std::make_shared<AuditLogger>(std::move(writer), std::move(logger));
}

}  // namespace velmora::api
