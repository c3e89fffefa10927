#include "storage/runtime_payload_validation.h"

#include "base/strings.h"
#include "storage/errors.h"

namespace velmora::storage {

base::Result<RuntimePayloadRef> runtimePayloadRefByID(const base::Context& ctx, Executor& q,
                                                      std::string_view id) {
  (void)ctx;  // the executor's statements are not cancellable mid-step
  auto st = q.Query(
      "SELECT id, account_id, workspace_id, root_chat_id, chat_id, turn_id, event_id, "
      "payload_kind, storage_kind, storage_key, byte_length, content_hash, privacy_class, "
      "retention_policy, created_at, expires_at FROM runtime_payload_refs WHERE id = ?",
      {base::TrimSpace(id)});
  if (!st) return base::Fail(base::Wrap(st.error(), "runtime_payload_refs scan"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "runtime_payload_refs scan"));
  if (!*row) return base::Fail(ErrNotFound);
  RuntimePayloadRef r;
  r.id = st->Text(0);
  r.account_id = st->Text(1);
  r.workspace_id = st->Text(2);
  r.root_chat_id = st->Text(3);
  r.chat_id = st->Text(4);
  r.turn_id = st->Text(5);
  r.event_id = st->Text(6);
  r.payload_kind = st->Text(7);
  r.storage_kind = st->Text(8);
  r.storage_key = st->Text(9);
  r.byte_length = st->Int64(10);
  r.content_hash = st->Text(11);
  r.privacy_class = st->Text(12);
  r.retention_policy = st->Text(13);
  r.created_at = st->Text(14);
  r.expires_at = st->OptText(15);
  return r;
}

}  // namespace velmora::storage
