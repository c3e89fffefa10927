#include "storage/runtime_payload_validation.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "storage/errors.h"
#include "storage/runtime_fixture_testing.h"

namespace velmora::storage {
namespace {

RuntimePayloadRef validRef(std::string_view bytes) {
  RuntimePayloadRef r;
  r.id = "ref1";
  r.account_id = "acc1";
  r.workspace_id = "ws1";
  r.root_chat_id = "c1";
  r.chat_id = "c1";
  r.turn_id = "t1";
  r.event_id = "evt1";
  r.payload_kind = "tool_output";
  r.storage_kind = "sqlite_blob";
  r.storage_key = "k1";
  r.byte_length = static_cast<int64_t>(bytes.size());
  r.content_hash = "sha256:" + base::Sha256Hex(bytes);
  r.privacy_class = "local_only";
  r.retention_policy = "bounded_local";
  r.created_at = "2024-01-01T00:00:00Z";
  return r;
}

TEST(RuntimePayloadValidationTest, RequiredStringsAreCanonical) {
  EXPECT_TRUE(runtimeRequiredStringsCanonical({}));
  EXPECT_TRUE(runtimeRequiredStringsCanonical({"a", "b c"}));
  EXPECT_FALSE(runtimeRequiredStringsCanonical({"a", ""}));
  EXPECT_FALSE(runtimeRequiredStringsCanonical({" a"}));
  EXPECT_FALSE(runtimeRequiredStringsCanonical({"a\n"}));
  EXPECT_FALSE(runtimeRequiredStringsCanonical({"\t"}));
}

TEST(RuntimePayloadValidationTest, RefRules) {
  struct Case {
    const char* name;
    void (*mutate)(RuntimePayloadRef&);
    const base::Error* want;  // null: valid
  };
  const Case cases[] = {
      {"valid", [](RuntimePayloadRef&) {}, nullptr},
      {"blank event id", [](RuntimePayloadRef& r) { r.event_id = ""; }, &ErrRuntimePayloadInvalid},
      {"root differs", [](RuntimePayloadRef& r) { r.root_chat_id = "c2"; },
       &ErrRuntimePayloadRootChatMismatch},
      {"negative length", [](RuntimePayloadRef& r) { r.byte_length = -1; },
       &ErrRuntimePayloadInvalid},
      {"unknown kind", [](RuntimePayloadRef& r) { r.payload_kind = "image"; },
       &ErrRuntimePayloadInvalid},
      {"unknown storage", [](RuntimePayloadRef& r) { r.storage_kind = "s3"; },
       &ErrRuntimePayloadInvalid},
      {"unknown privacy", [](RuntimePayloadRef& r) { r.privacy_class = "public"; },
       &ErrRuntimePayloadInvalid},
      {"unknown retention", [](RuntimePayloadRef& r) { r.retention_policy = "forever"; },
       &ErrRuntimePayloadInvalid},
      {"upper-case hash",
       [](RuntimePayloadRef& r) { r.content_hash = "sha256:" + std::string(64, 'A'); },
       &ErrRuntimePayloadInvalid},
      {"short hash", [](RuntimePayloadRef& r) { r.content_hash = "sha256:abc"; },
       &ErrRuntimePayloadInvalid},
      {"external retention of local payload",
       [](RuntimePayloadRef& r) { r.retention_policy = "external_outbox"; },
       &ErrRuntimePayloadExternalRetention},
      {"external retention of trace-safe payload",
       [](RuntimePayloadRef& r) {
         r.retention_policy = "external_outbox";
         r.privacy_class = "trace_safe";
       },
       nullptr},
  };
  for (const Case& tc : cases) {
    RuntimePayloadRef r = validRef("abc");
    tc.mutate(r);
    base::Status s = validateRuntimePayloadRef(&r);
    if (tc.want == nullptr) {
      EXPECT_TRUE(s) << tc.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << tc.name;
      EXPECT_TRUE(base::Is(s.error(), *tc.want)) << tc.name << ": " << s.error().message();
    }
  }
  EXPECT_FALSE(validateRuntimePayloadRef(nullptr));
}

TEST(RuntimePayloadValidationTest, BlobAndIndexRules) {
  RuntimePayloadBlob blob{"ref1", "acc1", "ws1", "c1", "c1", std::string(), "t", {}};
  EXPECT_TRUE(validateRuntimePayloadBlob(&blob));  // empty bytes are a payload
  blob.bytes.reset();
  EXPECT_TRUE(base::Is(validateRuntimePayloadBlob(&blob).error(), ErrRuntimePayloadInvalid));
  blob.bytes = "x";
  blob.root_chat_id = "c2";
  EXPECT_TRUE(
      base::Is(validateRuntimePayloadBlob(&blob).error(), ErrRuntimePayloadRootChatMismatch));

  RuntimePayloadIndex idx{"ix1", "acc1", "ws1", "c1", "c1", "t1", "ref1", "path", "a.txt", "", "t"};
  EXPECT_TRUE(validateRuntimePayloadIndex(&idx));
  idx.index_kind = "size";
  EXPECT_TRUE(base::Is(validateRuntimePayloadIndex(&idx).error(), ErrRuntimePayloadInvalid));
  idx.index_kind = "path";
  idx.index_key = " ";
  EXPECT_TRUE(base::Is(validateRuntimePayloadIndex(&idx).error(), ErrRuntimePayloadInvalid));
}

TEST(RuntimePayloadValidationTest, BlobIntegrity) {
  RuntimePayloadRef ref = validRef("hello");
  EXPECT_TRUE(validateRuntimePayloadBlobIntegrity("hello", ref));
  EXPECT_TRUE(base::Is(validateRuntimePayloadBlobIntegrity("hell", ref).error(),
                       ErrRuntimePayloadBlobIntegrity));
  EXPECT_TRUE(base::Is(validateRuntimePayloadBlobIntegrity("jello", ref).error(),
                       ErrRuntimePayloadBlobIntegrity));
  ref.content_hash = " " + ref.content_hash + " ";  // trimmed before comparing
  EXPECT_TRUE(validateRuntimePayloadBlobIntegrity("hello", ref));
  ref.content_hash = "md5:1234";
  EXPECT_TRUE(base::Is(validateRuntimePayloadBlobIntegrity("hello", ref).error(),
                       ErrRuntimePayloadInvalid));
}

TEST(RuntimePayloadValidationTest, RefByIDReadsStoredRow) {
  testing::RuntimeFixture f;
  RuntimePayloadRef ref = validRef("abc");
  ref.expires_at = "2024-02-01T00:00:00Z";
  f.exec(
      "INSERT INTO runtime_payload_refs (id, account_id, workspace_id, root_chat_id, chat_id, "
      "turn_id, event_id, payload_kind, storage_kind, storage_key, byte_length, content_hash, "
      "privacy_class, retention_policy, created_at, expires_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {ref.id, ref.account_id, ref.workspace_id, ref.root_chat_id, ref.chat_id, ref.turn_id,
       ref.event_id, ref.payload_kind, ref.storage_kind, ref.storage_key, ref.byte_length,
       ref.content_hash, ref.privacy_class, ref.retention_policy, ref.created_at, ref.expires_at});
  auto conn = f.rdb()->Acquire(base::Context::Background());
  ASSERT_TRUE(conn);
  auto got = runtimePayloadRefByID(base::Context::Background(), *conn, " ref1 ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->content_hash, ref.content_hash);
  EXPECT_EQ(got->byte_length, 3);
  EXPECT_EQ(got->expires_at, ref.expires_at);
  auto missing = runtimePayloadRefByID(base::Context::Background(), *conn, "ref2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

}  // namespace
}  // namespace velmora::storage
