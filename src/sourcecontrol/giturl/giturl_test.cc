#include "sourcecontrol/giturl/giturl.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::giturl {
namespace {

TEST(GitURLTest, IsCloneableRemote) {
  struct Row {
    std::string remote;
    bool want;
  } rows[] = {
      {"git@github.com:owner/repo.git", true},
      {"  git@github.com:owner/repo.git\n", true},
      {"deploy.bot+ci_%1@git-host.example.com:o/r", true},
      {"https://github.com/owner/repo.git", true},
      {"HTTPS://github.com/o/r", true},
      {"ssh://git@host/x", false},  // user information in a URL
      {"ssh://host:2222/x", true},
      {"https://[::1]:8443/r.git", true},
      {"https://127.0.0.1:8443/r.git", true},
      {"", false},
      {"   ", false},
      {"http://github.com/o/r", false},
      {"git://github.com/o/r", false},
      {"file:///srv/repo.git", false},
      {"/srv/repo.git", false},
      {"../repo", false},
      {"https:///x", false},
      {"https://:443/x", false},
      {"https://x-access-token:secret@github.com/o/r", false},
      {"https://token@github.com/o/r", false},
      {"git@github.com:", false},
      {"@github.com:o/r", false},
      {"git@:o/r", false},
      {"git@host/x:o/r", false},
      {"git@github.com:o/r with space", false},
      {"git@github.com:o/r\tx", false},
      {"https://github.com@evil.example/o/r", false},  // user information
      {"https://user:p@ss@github.com/o/r", false},
      {"https://127.0.0.1.evil.example/o/r", false},
      {"https://[::1/r.git", false},
      {"https://[::1]x/r.git", false},
      {"https://github.com/o/%zz", false},
      {"https://github.com/o/%72epo", true},
      {"github.com/o/r", false},  // no scheme
      {"https://github.com:abc/o/r", false},
      {"https://github.com/o/r\r\nX: y", false},
      {std::string("https://github.com/o/r\0x", 24), false},
      {"-oProxyCommand=touch@host:x", false},
      {"--upload-pack=touch /tmp/x", false},
      {"ext::sh -c touch% /tmp/pwned", false},
      {"1https://host/x", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(IsCloneableRemote(r.remote), r.want) << "[" << r.remote << "]";
}

TEST(GitURLTest, LooksLikeRemoteName) {
  struct Row {
    std::string name;
    bool want;
  } rows[] = {
      {"origin", true},
      {"my-fork.2", true},
      {"upstream/x", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"-", false},
      {"--upload-pack=touch", false},
      {"-c", false},
      {"has space", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"del\x7f", false},
      {std::string("nul\0x", 5), false},
  };
  for (const Row& r : rows) EXPECT_EQ(LooksLikeRemoteName(r.name), r.want) << "[" << r.name << "]";
}

}  // namespace
}  // namespace velmora::giturl
