// Test support shared by every package's tests.
//
//   base::testing::ScopedEnv env("VELMORA_ENV", "test");   // restored at scope end
//   base::testing::ScopedEnv unset("VELMORA_DB_PATH", nullptr);
//   base::testing::ScopedEnvVars many({{"VELMORA_ENV", "test"}, {"HOME", std::nullopt}});
//   base::testing::TempDir dir;                               // removed with all it holds
//   std::string db = dir.File("velmora.db");
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::base::testing {

// Sets (or, with nullptr, unsets) an environment variable for one scope and
// restores the previous state afterwards. Not thread-safe: the environment is
// process-wide, so tests using it must not run threads that read it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Several ScopedEnv at once (nullopt unsets); restored in reverse order.
class ScopedEnvVars {
 public:
  explicit ScopedEnvVars(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      scopes_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    }
  }
  ~ScopedEnvVars() {
    while (!scopes_.empty()) scopes_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it at scope end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace velmora::base::testing
