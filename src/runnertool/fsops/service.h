// The runner's file service: the server's "fs/stat", "fs/list", "fs/read",
// "fs/raw/read", "fs/write", "fs/search", "project/tasks/read" and
// "project/tasks/write" requests.
//
// Path scope "project" (the default) confines every path to the project's
// work directory: paths are relative, never climb out, and links that lead
// outside are refused. Every open and create then happens beneath the root
// directory opened once (workspacefs/beneath.h), so a directory swapped for a link after
// the check cannot move the operation outside. Path scope "host" reaches one
// exact absolute path on the runner's machine, only for the local runner and
// only under a lease whose file-access grant names that path and operation;
// host saves replace the file atomically and keep its owner, mode and
// extended attributes (POSIX ACLs included).
//
//   std::unique_ptr<fsops::Service> files = fsops::New();
//   rp::FSReadResponse r = files->Read(ctx, req).value();
//   if (!r.operation_result.ok) ... r.operation_result.error_code ...
//
// Refusals and failures are always inside the reply's OperationResult; the
// methods never fail on their own. It is the runner client's
// runner::FileService.
//
// Thread-safety: thread-safe. Host saves are serialised by one lock; nothing
// else is shared between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/services/services.h"
#include "runnerproto/files.h"
#include "runnerproto/protocol.h"
#include "runnertool/capabilityguard/guard.h"

namespace velmora::fsops {

namespace rp = runnerproto;

// The text limit of reads and writes when a request names none.
inline constexpr int64_t kDefaultMaxBytes = 1 << 20;
// A zero byte in this many leading bytes makes a file binary.
inline constexpr size_t kBinarySniffBytes = 8000;
// The raw-read bound of both scopes.
inline constexpr int64_t kRawReadLimit = 16 << 20;
// A raw read's reply (base64 content and its record) fits in one runner
// message.
static_assert((kRawReadLimit + 2) / 3 * 4 + (1 << 20) <= rp::kMaxRunnerMessageBytes);
// The entries one host listing may hold.
inline constexpr size_t kHostListLimit = 2000;
// The tasks files tried when a request names none.
inline const std::vector<std::string> kDefaultTaskCandidates = {".velmora/tasks.json",
                                                                ".vscode/tasks.json"};

// True when `bytes` is not valid UTF-8 or holds a zero byte among its first
// 8000 bytes: such content is never handed out, or accepted, as text.
bool isBinaryContent(std::string_view bytes);

// The lower-case hex SHA-256 of a host file's whole content.
std::string hostRevision(std::string_view bytes);

// What a host save carries from the file it replaces onto the new one. On
// Linux access control lists are the extended attributes
// "system.posix_acl_access" and "system.posix_acl_default", so `attributes`
// carries them and `security` stays empty.
struct HostFileMetadata {
  mode_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string security;
  std::map<std::string, std::string> attributes;
  bool operator==(const HostFileMetadata&) const = default;
};

// The metadata of an open file, read through its descriptor.
base::Result<HostFileMetadata> readHostFileMetadata(int fd);
// Gives `fd` exactly `m`: owner, mode, and the attribute set (extra ones
// removed).
base::Status applyHostFileMetadata(int fd, const HostFileMetadata& m);
// Copies the metadata of `src` onto `dst` and verifies it arrived whole.
base::Result<HostFileMetadata> copyHostFileMetadata(int src, int dst);
// Writes `bytes` at offset 0, truncates to their length and fsyncs.
base::Status writeAndSyncHostContent(int fd, std::string_view bytes);

class Service;
using Option = std::function<void(Service&)>;

class Service : public runner::FileService {
 public:
  // The replaceable steps of a host save (tests swap them to act between
  // the save's checks).
  using WriteHostContentFunc = std::function<base::Status(int fd, std::string_view bytes)>;
  using CopyHostMetadataFunc = std::function<base::Result<HostFileMetadata>(int src, int dst)>;

  base::Result<rp::FSStatResponse> Stat(const base::Context& ctx,
                                        const rp::FSStatRequest& req) override {
    return statReply(ctx, req);
  }
  base::Result<rp::FSListResponse> List(const base::Context& ctx,
                                        const rp::FSListRequest& req) override {
    return listReply(ctx, req);
  }
  base::Result<rp::FSReadResponse> Read(const base::Context& ctx,
                                        const rp::FSReadRequest& req) override {
    return readReply(ctx, req);
  }
  base::Result<rp::FSRawReadResponse> RawRead(const base::Context& ctx,
                                              const rp::FSRawReadRequest& req) override {
    return rawReadReply(ctx, req);
  }
  base::Result<rp::FSWriteResponse> Write(const base::Context& ctx,
                                          const rp::FSWriteRequest& req) override {
    return writeReply(ctx, req);
  }
  base::Result<rp::FSSearchResponse> Search(const base::Context& ctx,
                                            const rp::FSSearchRequest& req) override {
    return searchReply(ctx, req);
  }
  base::Result<rp::ProjectTasksReadResponse> ReadTasks(
      const base::Context& ctx, const rp::ProjectTasksReadRequest& req) override {
    return readTasksReply(ctx, req);
  }
  base::Result<rp::ProjectTasksWriteResponse> WriteTasks(
      const base::Context& ctx, const rp::ProjectTasksWriteRequest& req) override {
    return writeTasksReply(ctx, req);
  }

  // The five ordered checks in front of every host operation; `ok` true
  // when the request may go on.
  rp::OperationResult checkHostAccess(const base::Context& ctx, std::string_view operation,
                                      const rp::FSOperationRequest& req) const;

  void set_guard(capabilityguard::Guard guard) { guard_ = std::move(guard); }
  void set_write_host_content(WriteHostContentFunc f) { write_host_content_ = std::move(f); }
  void set_copy_host_metadata(CopyHostMetadataFunc f) { copy_host_metadata_ = std::move(f); }
  // Runs between a project path's check and its use (tests: a concurrent
  // process changing the tree in that moment).
  void set_after_path_check(std::function<void()> f) { after_path_check_ = std::move(f); }

 private:
  // The replies; a failure is always inside the reply, never an error.
  rp::FSStatResponse statReply(const base::Context& ctx, const rp::FSStatRequest& req) const;
  rp::FSListResponse listReply(const base::Context& ctx, const rp::FSListRequest& req) const;
  rp::FSReadResponse readReply(const base::Context& ctx, const rp::FSReadRequest& req) const;
  rp::FSRawReadResponse rawReadReply(const base::Context& ctx,
                                     const rp::FSRawReadRequest& req) const;
  rp::FSWriteResponse writeReply(const base::Context& ctx, const rp::FSWriteRequest& req);
  rp::FSSearchResponse searchReply(const base::Context& ctx, const rp::FSSearchRequest& req) const;
  rp::ProjectTasksReadResponse readTasksReply(const base::Context& ctx,
                                              const rp::ProjectTasksReadRequest& req) const;
  rp::ProjectTasksWriteResponse writeTasksReply(const base::Context& ctx,
                                                const rp::ProjectTasksWriteRequest& req);

  friend std::unique_ptr<Service> New(const std::vector<Option>& options);
  Service();

  rp::FSListResponse listHost(const base::Context& ctx, const rp::FSListRequest& req) const;
  rp::FSReadResponse readHost(const base::Context& ctx, const rp::FSReadRequest& req) const;
  rp::FSRawReadResponse rawReadHost(const base::Context& ctx,
                                    const rp::FSRawReadRequest& req) const;
  rp::FSWriteResponse writeHost(const base::Context& ctx, const rp::FSWriteRequest& req);
  rp::OperationResult replaceHostText(const base::Context& ctx, const rp::FSWriteRequest& req);

  capabilityguard::Guard guard_;
  std::mutex host_write_mu_;
  WriteHostContentFunc write_host_content_;
  CopyHostMetadataFunc copy_host_metadata_;
  std::function<void()> after_path_check_;
};

// The service with its guard over "fs.read" and "fs.write"; options apply in
// order.
std::unique_ptr<Service> New(const std::vector<Option>& options = {});

}  // namespace velmora::fsops
