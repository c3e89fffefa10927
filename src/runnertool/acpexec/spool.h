// The attachment spool: the files attached to an agent turn's user message,
// written into a private tree under the temporary directory so the agent can
// read them by absolute path, and removed once the chat has moved past them.
//
//   AttachmentLifetimes spool;
//   VM_ASSIGN_OR_RETURN(PreparedAttachments p, spool.Prepare(ctx, dispatch));
//   ... hand p.files to the agent, run the turn ...
//   if (auto st = spool.Finish(p.turn.get(), AttachmentTurnEnd::kCompleted); !st) log...
//
// Tree: $TMPDIR/velmora-runner-attachment-spool-<16 hex of the euid's
// digest>/<64 hex of the scope's digest>/batch-<uuid>/ with ".active" (the
// turn's flock lease), ".owner.json", "001-name"... and ".completed" once the
// turn completed cleanly (".cancelled" once it was cancelled: the chat has
// moved past its batch as well); ".scope.lock" in the scope directory orders the
// runner processes that share the tree. Nothing is kept in memory: every
// decision is read back from disk, so a crashed owner is simply a lease the
// kernel has dropped.
//
// Thread-safety: AttachmentLifetimes is stateless and may be used from any
// number of turns at once; one AttachmentTurn belongs to its turn, and Finish
// on it runs once however many callers reach it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "providers/acp/process/prompt_envelope.h"
#include "resources/workspacefs/beneath.h"
#include "runnerproto/turn.h"

namespace velmora::acpexec {

// The chat a scope directory belongs to; values exactly as dispatched.
struct AttachmentScope {
  std::string account_id;
  std::string workspace_id;
  std::string chat_id;
  bool operator==(const AttachmentScope&) const = default;
};

// The owner record of a batch, as ".owner.json" holds it.
struct AttachmentBatchRecord {
  int64_t version = 1;
  std::string batch;
  AttachmentScope scope;
  uint64_t seq = 0;
};

// Compact JSON of the scope, keys in order, <, >, & escaped.
std::string EncodeAttachmentScope(const AttachmentScope& scope);
// The owner record's line, without its line feed.
std::string EncodeAttachmentBatchRecord(const AttachmentBatchRecord& record);
// The scope directory's name: 64 hex digits of the scope JSON's SHA-256.
std::string AttachmentScopeDirectoryName(const AttachmentScope& scope);
// "velmora-runner-attachment-spool-" and 16 hex digits from the euid.
std::string AttachmentSpoolDirectoryName();
// The stored base name of the i-th (from 1) attachment named `name`.
std::string RunnerAttachmentName(std::string_view name, size_t i);

// One turn's batch, held from Prepare to Finish.
class AttachmentTurn {
 public:
  const std::string& dir() const { return dir_; }
  const AttachmentBatchRecord& record() const { return record_; }

 private:
  friend class AttachmentLifetimes;
  workspacefs::UniqueFd root_;    // the scope directory
  std::string dir_;               // its absolute path
  AttachmentBatchRecord record_;  // this batch
  workspacefs::UniqueFd active_;  // ".active", locked
  std::atomic<bool> finished_{false};
};

struct PreparedAttachments {
  std::vector<acp::ACPAttachment> files;  // in dispatch order
  std::unique_ptr<AttachmentTurn> turn;
};

// How a turn ended, for its batch.
enum class AttachmentTurnEnd {
  kCompleted,  // cleanly
  kCancelled,  // by the user or the runner's stop: removed like a completed turn's
  kFailed,     // kept until a later turn of the chat completes
};

class AttachmentLifetimes {
 public:
  // A batch left without its owner record (its process died while admitting
  // it) is removed by a release once its directory is this old and unlocked.
  static constexpr std::chrono::seconds kOrphanAge{3600};

  // Admits a batch for the turn and writes its attachments. Attachments whose
  // bytes disagree with a dispatched "size_bytes" or "sha256" fail it before
  // anything is written.
  base::Result<PreparedAttachments> Prepare(const base::Context& ctx,
                                            const runnerproto::DispatchTurn& dispatch) const;

  // Settles the batch (marks a completed or cancelled one so), drops its
  // lease and removes the batches the chat has moved past: every one up to
  // the highest marked, unless one of the chat's is in use. A null turn, or a
  // second call, does nothing.
  base::Status Finish(AttachmentTurn* turn, AttachmentTurnEnd end) const;
};

}  // namespace velmora::acpexec
