/*
 * Checks the mapping through a table of errors and, in a second test, the status and body that
 * reach the response. Many rows wrap a known error, so they also check that the mapping sees
 * through one or two layers of context.
 */
#include "api/serving/store_error_answers.h"

#include <gtest/gtest.h>

#include "api/store/errors.h"
#include "base/http/testing.h"
#include "storage/errors.h"

namespace velmora::api {
namespace {

namespace si = api;

// Every row is an error as a handler meets it: wrapped by the layers between
// the repository and the handler.
TEST(StoreErrorAnswersTest, MapsEachStoreErrorOnce) {
  struct Case {
    const char* name;
    base::Error err;
    const char* not_found_text;
    int want_status;
    // The 404 and 403 rows expect fixed text, while the 409 and 400 rows expect the wrapped text,
    // such as "attach: path is required".
    std::string want_message;
  } cases[] = {
      {"store not found", base::Wrap(si::ErrNotFound, "chat.Get(c1)"), "chat not found", 404,
       "chat not found"},
      {"storage not found is the same error",
       base::Wrap(base::Wrap(storage::ErrNotFound, "chats.GetByID(c1)"), "GetChat"),
       "chat not found", 404, "chat not found"},
      {"blank not-found text", si::ErrNotFound, "  ", 404, "not found"},
      {"access denied", base::Wrap(si::ErrWorkspaceAccessDenied, "AuthorizeChat(c1)"), "", 403,
       "workspace access denied"},
      {"constraint", base::Wrap(si::ErrConstraintViolation, "CreatePreset(p)"), "", 409,
       "CreatePreset(p): constraint violation"},
      {"duplicate key that escaped translation",
       base::Wrap(storage::ErrDuplicateKey, "tags.Add(t)"), "", 409, "tags.Add(t): duplicate key"},
      {"path required", base::Wrap(si::ErrPathRequired, "attach"), "", 400,
       "attach: path is required"},
      {"anything else", base::Error::New("disk I/O error"), "chat not found", 500,
       "disk I/O error"},
      // Texts alone decide nothing: a look-alike is not the sentinel.
      {"look-alike text", base::Error::New("not found"), "chat not found", 500, "not found"},
  };
  for (const Case& c : cases) {
    StoreErrorAnswer a = storeErrorAnswer(c.err, c.not_found_text);
    // EXPECT lets the loop go on after a mismatch, and the row's name tells which case failed.
    EXPECT_EQ(a.status, c.want_status) << c.name;
    EXPECT_EQ(a.message, c.want_message) << c.name;
  }
}

TEST(StoreErrorAnswersTest, WritesTheJSONErrorObject) {
  http::RecordingResponseWriter w;
  writeStoreError(w, base::Wrap(storage::ErrNotFound, "x"), "workspace not found");
  EXPECT_EQ(w.status(), 404);
  // The wrapping "x" must not appear, and the object is followed by a newline.
  EXPECT_EQ(w.body(), "{\"error\":\"workspace not found\"}\n");
}

}  // namespace
}  // namespace velmora::api
