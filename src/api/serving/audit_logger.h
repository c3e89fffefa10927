// The audit logger: builds the audit records of tool calls, shell commands
// and sent messages, hides secret-looking tool inputs, and stores the
// records on its own worker so callers never wait for the database.
//
//   auto audit = NewAuditLogger(NewAuditRepositoryWriter(repo), logger);
//   audit->LogToolCall(ctx, {.workspace_id = ws}, "read_file", "velmora_thread_tool",
//                      "success", 12, input, std::nullopt);
//   audit->LogMessageSend(ctx, {.workspace_id = ws, .chat_id = chat}, "user", prompt.size());
//   ...
//   audit->Close();  // stores what is queued, then stops the worker
//
// One worker thread drains a bounded queue; a record that finds the queue
// full is dropped and logged, like a record whose insert fails. Each insert
// gets 5 seconds. The caller's context is not used for the insert, so a
// cancelled request still gets its record.
//
// Thread-safety: thread-safe; one logger is shared by every handler.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/task.h"
#include "persistence/audit_repository.h"

namespace velmora::api {

// Where audit records are stored; the audit repository in the server.
class AuditEntryWriter {
 public:
  virtual ~AuditEntryWriter() = default;
  // Stores `entry`, filling its id and timestamp when empty.
  virtual base::Status Insert(const base::Context& ctx, persistence::AuditEntry& entry) = 0;
};

// A writer over the audit repository (which must outlive it).
std::shared_ptr<AuditEntryWriter> NewAuditRepositoryWriter(
    std::shared_ptr<persistence::AuditRepository> repository);

// Where an event happened.
struct LogContext {
  std::string workspace_id;
  std::optional<std::string> session_id;
  std::optional<std::string> chat_id;
};

// A copy of `input` with the value of every secret-looking key, at any
// depth, replaced by "[REDACTED]". A key is secret-looking when, lower-cased,
// it is "auth" or contains "password", "passwd", "secret", "token",
// "apikey", "api_key", "api-key", "credential", "bearer", "authorization" or
// "private_key".
nlohmann::json RedactSecrets(const nlohmann::json& input);

class AuditLogger {
 public:
  static constexpr size_t kDefaultQueueCapacity = 1024;

  AuditLogger(std::shared_ptr<AuditEntryWriter> writer, std::optional<log::Logger> logger,
              size_t queue_capacity = kDefaultQueueCapacity);
  // Closes (see Close).
  ~AuditLogger();
  AuditLogger(const AuditLogger&) = delete;
  AuditLogger& operator=(const AuditLogger&) = delete;

  // Records a command run: "command_exec", tool "bash", actor "ai".
  void LogCommandExec(const base::Context& ctx, const LogContext& where, const std::string& command,
                      const std::string& status, int64_t duration_ms,
                      const std::optional<std::string>& error_message);
  // Records a tool call: "tool_call", actor "ai", details the redacted input
  // (an object, or null for none) plus "tool_kind".
  void LogToolCall(const base::Context& ctx, const LogContext& where, const std::string& tool_name,
                   const std::string& tool_kind, const std::string& status, int64_t duration_ms,
                   const nlohmann::json& input, const std::optional<std::string>& error_message);
  // Records a sent message: "message_send", status "success", actor "user".
  void LogMessageSend(const base::Context& ctx, const LogContext& where, const std::string& role,
                      int64_t message_length);

  // Stores `entry` now, with the caller's context, and gives the writer's error.
  base::Status Log(const base::Context& ctx, persistence::AuditEntry& entry);

  // Stores what is queued, then stops the worker; later records are dropped.
  // Idempotent.
  void Close();

 private:
  void enqueue(persistence::AuditEntry entry);
  void run();

  std::shared_ptr<AuditEntryWriter> writer_;
  log::Logger logger_;
  base::Channel<persistence::AuditEntry> queue_;  // closed by Close; the worker drains it
  base::TaskGroup worker_;  // last: its task starts once everything above exists
};

// A logger over `writer`; the process logger when `logger` is absent.
std::shared_ptr<AuditLogger> NewAuditLogger(std::shared_ptr<AuditEntryWriter> writer,
                                            std::optional<log::Logger> logger = std::nullopt);

}  // namespace velmora::api
