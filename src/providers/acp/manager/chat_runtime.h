// ChatRuntimeRecords: the Manager's memory of each chat's runtime outside
// its registered process: a start under way (with the process still
// starting), a ready start, or a kept failure; and the debug capture of a
// start that failed after its process began.
//
//   ChatRuntimeRecords records;
//   records.SetStarting("c1", "codex-acp", p);
//   records.SetFailure("c1", "codex-acp", ce, p->StartedAt(), launch);
//   if (auto kept = records.KeptFailureFor("c1", "codex-acp", launch)) ...;  // fails at once
//
// Thread-safety: thread-safe. The records and the traces have one lock
// each; both are leaves, held only to copy a value in or out.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "providers/acp/errors.h"
#include "providers/acp/process/process.h"

namespace velmora::acp {

using ChatRuntimePhase = std::string;
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseFailed = "failed";

// The debug capture of a start that failed after its process began.
struct RetainedDebugTrace {
  std::string workspace_id;
  std::string chat_id;
  std::string provider_name;
  std::string process_id;
  std::chrono::system_clock::time_point started_at;
  std::chrono::system_clock::time_point last_activity_at;
  bool debug_enabled = true;
  std::vector<DebugMessage> messages;
};

class ChatRuntimeRecords {
 public:
  struct Record {
    std::string provider_name;
    ChatRuntimePhase phase;
    std::chrono::system_clock::time_point started_at{};
    std::optional<ClassifiedError> classified;
    std::shared_ptr<Process> startup;  // the process still starting, if any
    std::string launch;                // the launch fingerprint a failure belongs to
  };

  // Each ignores a blank chat id (and a null process where one is needed).
  void SetIdle(const std::string& chat_id);
  void SetStarting(const std::string& chat_id, const std::string& provider,
                   std::shared_ptr<Process> p);
  void SetReady(const std::string& chat_id, const std::shared_ptr<Process>& p);
  // Kept until a reconnect, a stop or a changed launch, and said so
  // (KeptFailure of errors.h).
  void SetFailure(const std::string& chat_id, const std::string& provider, ClassifiedError ce,
                  std::chrono::system_clock::time_point started_at, std::string launch);
  // A failure of this attempt only: the chat is idle, its status tells the
  // failure, and the next message starts the agent again.
  void SetPassingFailure(const std::string& chat_id, const std::string& provider,
                         ClassifiedError ce);
  // Forgets the record while `p` is still its starting process.
  void ClearIfStartupMatches(const std::string& chat_id, const Process* p);
  // Forgets the record while it is the ready record of `p`.
  void ClearReadyOf(const std::string& chat_id, const Process& p);
  // Forgets the record while it is a kept failure; a start under way stays.
  void ClearFailure(const std::string& chat_id);
  // After a stop: forgets the record unless another start is under way
  // with a process of its own (it began once the stop took the old one).
  void ClearAfterStop(const std::string& chat_id);
  // The record turns ready while `p` is still its starting process; false
  // when a stop or a shutdown took it meanwhile.
  bool PromoteStartup(const std::string& chat_id, const std::shared_ptr<Process>& p);
  // True while `p` is the chat's starting process, not taken by a stop.
  bool HoldsStartup(const std::string& chat_id, const Process* p) const;

  std::optional<Record> Get(const std::string& chat_id) const;
  // The kept failure of the chat for this provider launched as `launch`, if
  // that is its state: a failure of another launch would not happen again.
  std::optional<ClassifiedError> KeptFailureFor(const std::string& chat_id,
                                                const std::string& provider,
                                                const std::string& launch) const;
  // The starting process of a chat whose start is under way, taken out of
  // its record (the record stays "starting"); null when none.
  std::shared_ptr<Process> TakeStartup(const std::string& chat_id);
  // The chats with a starting process.
  std::vector<std::string> ChatsStarting() const;

  // Keeps `p`'s debug messages for the chat when it captured any.
  void RetainFailedStartTrace(const Process& p, const std::string& workspace_id,
                              const std::string& chat_id, const std::string& provider_name);
  void ClearTrace(const std::string& chat_id);
  std::optional<RetainedDebugTrace> TraceFor(const std::string& chat_id) const;

 private:
  mutable std::shared_mutex records_mu_;
  std::map<std::string, Record> records_;
  mutable std::shared_mutex traces_mu_;
  std::map<std::string, RetainedDebugTrace> traces_;
};

}  // namespace velmora::acp
