#include "api/git/git_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::api {
namespace {

namespace rp = runnerproto;

TEST(GitOperationHTTPError, CodesToStatusesAndTexts) {
  struct Case {
    std::string code, error;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"not_found", "commit is unavailable in this repository", 404,
            "commit is unavailable in this repository"},
           {"invalid_path", "invalid git path", 400, "fallback"},
           {"path_required", "git repository root is required", 400, "fallback"},
           {"not_git_repo", "whatever the runner said", 409, "not a git repository"},
           {"git_failed", "fatal: bad object", 500, "fatal: bad object"},
           {"git_failed", "  \n", 500, "fallback"},
           {"capability_denied", "capability lease required", 500, "capability lease required"},
           {"", "", 500, "fallback"},
           {"NOT_FOUND", "x", 500, "x"},
       }) {
    SCOPED_TRACE(c.code + "/" + c.error);
    auto [status, message] =
        gitOperationHTTPError({.ok = false, .error = c.error, .error_code = c.code}, "fallback");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
  }
}

TEST(GitStatusFromRunner, ListsAlwaysPresentAndCountsAlwaysWritten) {
  rp::GitStatusResponse reply{.is_repo = true, .files_changed = 1, .unique_files_changed = 1};
  reply.staged = std::vector<rp::GitFileEntry>{{.path = "a", .status = "A"}};
  EXPECT_EQ(gitStatusFromRunner(reply).dump(),
            R"({"is_repo":true,"files_changed":1,"unique_files_changed":1,"insertions":0,)"
            R"("deletions":0,"staged":[{"path":"a","status":"A","insertions":0,"deletions":0}],)"
            R"("unstaged":[],"untracked":[]})");
  rp::GitStatusResponse branch{.is_repo = true, .branch = "main"};
  EXPECT_EQ(gitStatusFromRunner(branch)["branch"], "main");
  EXPECT_EQ(gitStatusFromRunner(rp::GitStatusResponse{}).dump(),
            R"({"is_repo":false,"files_changed":0,"unique_files_changed":0,"insertions":0,)"
            R"("deletions":0,"staged":[],"unstaged":[],"untracked":[]})");
}

TEST(ParseGitHistoryQuery, FlagsLimitsAndCursors) {
  struct Case {
    std::string query;
    std::string error;  // empty: accepted
    bool all = false;
    int64_t limit = 20, cursor = 0;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"all=true&limit=5&cursor=10", "", true, 5, 10},
           {"all=false", ""},
           {"all=", ""},
           {"all=TRUE", "all must be true or false"},
           {"all=1", "all must be true or false"},
           {"all=true&all=bogus", "", true},
           {"limit=0", "limit must be greater than zero"},
           {"limit=-4", "limit must be greater than zero"},
           {"limit=500", "", false, 100},
           {"limit=abc", "limit must be an integer"},
           {"limit=%2012%20", "", false, 12},
           {"limit=%2B7", "", false, 7},
           {"limit=1.5", "limit must be an integer"},
           {"limit=99999999999999999999", "limit must be an integer"},
           {"cursor=-1", "cursor must be greater than or equal to zero"},
           {"cursor=x", "cursor must be an integer"},
           {"cursor=9223372036854775786", "", false, 20, 9223372036854775786},
           {"cursor=9223372036854775787", "cursor is too large"},
           {"cursor=9223372036854775787&limit=1", "", false, 1, 9223372036854775787},
           {"cursor=9223372036854775807", "cursor is too large"},
       }) {
    SCOPED_TRACE(c.query);
    http::Request r;
    r.raw_query = c.query;
    auto q = parseGitHistoryQuery(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->all, c.all);
    EXPECT_EQ(q->limit, c.limit);
    EXPECT_EQ(q->cursor, c.cursor);
  }
}

TEST(GitHistoryFromRunner, EveryListIsAnArray) {
  rp::GitHistoryResponse reply{.is_repo = true};
  reply.commits = std::vector<rp::GitHistoryCommit>{{.oid = "a", .short_oid = "a"}};
  EXPECT_EQ(gitHistoryFromRunner(reply).dump(),
            R"({"is_repo":true,"commits":[{"oid":"a","short_oid":"a","parent_oids":[],"lane":0,)"
            R"("parents":[],"input_swimlanes":[],"output_swimlanes":[],"summary":"",)"
            R"("author_name":"","author_email":"","authored_at":"","refs":[],"files_changed":0,)"
            R"("insertions":0,"deletions":0}],"has_more":false})");
}

}  // namespace
}  // namespace velmora::api
