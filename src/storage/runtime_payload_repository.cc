#include "storage/runtime_payload_repository.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "storage/errors.h"

namespace velmora::storage {

RuntimePayloadRepository::RuntimePayloadRepository(std::shared_ptr<ConnectionPool> db,
                                                   std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  if (!db_ || !rdb_) {
    std::fprintf(stderr,
                 "NewRuntimePayloadRepository: both the write pool and the read pool are "
                 "required\n");
    std::abort();
  }
}

std::unique_ptr<RuntimePayloadRepository> NewRuntimePayloadRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<RuntimePayloadRepository>(std::move(db), std::move(rdb));
}

base::Result<RuntimePayloadBlob> runtimePayloadBlobByRefID(const base::Context&, Executor& q,
                                                           std::string_view ref_id) {
  auto st = q.Query(
      "SELECT payload_ref_id, account_id, workspace_id, root_chat_id, chat_id, bytes, "
      "created_at FROM runtime_payload_blobs WHERE payload_ref_id = ?",
      {base::TrimSpace(ref_id)});
  if (!st) return base::Fail(base::Wrap(st.error(), "runtime_payload_blobs scan"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "runtime_payload_blobs scan"));
  if (!*row) return base::Fail(ErrNotFound);
  RuntimePayloadBlob b;
  b.payload_ref_id = st->Text(0);
  b.account_id = st->Text(1);
  b.workspace_id = st->Text(2);
  b.root_chat_id = st->Text(3);
  b.chat_id = st->Text(4);
  b.bytes = st->BlobBytes(5);  // an empty payload is present, just empty
  b.created_at = st->Text(6);
  return b;
}

base::Result<RuntimePayloadBlob> RuntimePayloadRepository::GetBlobForAccount(
    const base::Context& ctx, std::string_view ref_id, std::string_view account_id) {
  std::string id(base::TrimSpace(ref_id));
  std::string account(base::TrimSpace(account_id));
  if (id.empty() || account.empty()) return base::Fail(ErrRuntimePayloadInvalid);

  // Two separate reads: rows are immutable once their event committed.
  RuntimePayloadRef ref;
  {
    auto conn = rdb_->Acquire(ctx);
    if (!conn) return base::Fail(base::Wrap(conn.error(), "runtime_payload_refs scan"));
    VM_ASSIGN_OR_RETURN(ref, runtimePayloadRefByID(ctx, *conn, id));
  }
  if (ref.account_id != account) return base::Fail(ErrRuntimePayloadOwnershipMismatch);

  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "runtime_payload_blobs scan"));
  VM_ASSIGN_OR_RETURN(RuntimePayloadBlob blob, runtimePayloadBlobByRefID(ctx, *conn, ref.id));
  if (blob.account_id != ref.account_id || blob.workspace_id != ref.workspace_id ||
      blob.root_chat_id != ref.root_chat_id || blob.chat_id != ref.chat_id) {
    return base::Fail(ErrRuntimePayloadOwnershipMismatch);
  }
  blob.ref = ref;
  return blob;
}

}  // namespace velmora::storage
