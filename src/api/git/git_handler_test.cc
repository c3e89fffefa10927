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
  EXPECT_EQ(gitStatusJSON({}).dump(),
            R"({"is_repo":false,"files_changed":0,"unique_files_changed":0,"insertions":0,)"
            R"("deletions":0,"staged":[],"unstaged":[],"untracked":[]})");
}

}  // namespace
}  // namespace velmora::api
