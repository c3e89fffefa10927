#include "storage/runtime_payload_repository.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "storage/errors.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

const base::Context kPayloadCtx = base::Context::Background();

void addRef(ConnectionPool& db, const testing::RuntimeScope& s, const std::string& id,
            const std::string& storage_kind, const std::string& bytes) {
  testing::MustExec(
      db,
      "INSERT INTO runtime_payload_refs (id, account_id, workspace_id, root_chat_id, chat_id, "
      "turn_id, event_id, payload_kind, storage_kind, storage_key, byte_length, content_hash, "
      "privacy_class, retention_policy, created_at) VALUES (?, ?, ?, ?, ?, 'turn_1', 'evt_1', "
      "'tool_output', ?, ?, ?, ?, 'local_only', 'bounded_local', '2025-03-01T09:00:00Z')",
      {id, s.account_id, s.workspace_id, s.chat_id, s.chat_id, storage_kind, "key/" + id,
       static_cast<int64_t>(bytes.size()), "sha256:" + base::Sha256Hex(bytes)});
  if (storage_kind != "sqlite_blob") return;
  testing::MustExec(db,
                    "INSERT INTO runtime_payload_blobs (payload_ref_id, account_id, workspace_id, "
                    "root_chat_id, chat_id, bytes, created_at) VALUES (?, ?, ?, ?, ?, ?, "
                    "'2025-03-01T09:00:00Z')",
                    {id, s.account_id, s.workspace_id, s.chat_id, s.chat_id, Blob{bytes}});
}

TEST(RuntimePayloadRepositoryTest, GetBlobForAccountChecksTheAccountAndScope) {
  testing::TempDatabase tdb;
  auto s = testing::SeedRuntimeScope(*tdb.db(), "a");
  auto other = testing::SeedRuntimeScope(*tdb.db(), "b");
  auto repo = NewRuntimePayloadRepository(tdb.db(), tdb.rdb());
  addRef(*tdb.db(), s, "payload_ref_1", "sqlite_blob", std::string("out\0put", 7));
  addRef(*tdb.db(), s, "payload_ref_empty", "sqlite_blob", "");
  addRef(*tdb.db(), s, "payload_ref_file", "local_file", "abc");

  auto blob = repo->GetBlobForAccount(kPayloadCtx, " payload_ref_1 ", s.account_id);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(blob->bytes, std::string("out\0put", 7));
  EXPECT_EQ(blob->ref.chat_id, s.chat_id);
  EXPECT_EQ(blob->ref.byte_length, 7);

  auto empty = repo->GetBlobForAccount(kPayloadCtx, "payload_ref_empty", s.account_id);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, std::string());

  struct Case {
    const char* ref;
    std::string account;
    const base::Error& want;
  } cases[] = {
      {"payload_ref_1", other.account_id, ErrRuntimePayloadOwnershipMismatch},
      {"payload_ref_9", s.account_id, ErrNotFound},
      {"payload_ref_file", s.account_id, ErrNotFound},
      {"payload_ref_1", "  ", ErrRuntimePayloadInvalid},
      {"", s.account_id, ErrRuntimePayloadInvalid},
  };
  for (const Case& c : cases) {
    auto r = repo->GetBlobForAccount(kPayloadCtx, c.ref, c.account);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_TRUE(r.error().SameAs(c.want)) << c.ref << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace velmora::storage
