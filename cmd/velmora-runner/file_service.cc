#include "file_service.h"

#include "runnertool/fsops/service.h"

namespace velmora::runnermain {

namespace {

namespace rp = runnerproto;

// Forwards each request; the service reports every failure inside its reply.
class FilePort final : public runner::FileService {
 public:
  FilePort() : svc_(fsops::New()) {}

  base::Result<rp::FSListResponse> List(const base::Context& ctx,
                                        const rp::FSListRequest& req) override {
    return svc_->List(ctx, req);
  }
  base::Result<rp::FSRawReadResponse> RawRead(const base::Context& ctx,
                                              const rp::FSRawReadRequest& req) override {
    return svc_->RawRead(ctx, req);
  }
  base::Result<rp::FSReadResponse> Read(const base::Context& ctx,
                                        const rp::FSReadRequest& req) override {
    return svc_->Read(ctx, req);
  }
  base::Result<rp::ProjectTasksReadResponse> ReadTasks(
      const base::Context& ctx, const rp::ProjectTasksReadRequest& req) override {
    return svc_->ReadTasks(ctx, req);
  }
  base::Result<rp::FSSearchResponse> Search(const base::Context& ctx,
                                            const rp::FSSearchRequest& req) override {
    return svc_->Search(ctx, req);
  }
  base::Result<rp::FSStatResponse> Stat(const base::Context& ctx,
                                        const rp::FSStatRequest& req) override {
    return svc_->Stat(ctx, req);
  }
  base::Result<rp::FSWriteResponse> Write(const base::Context& ctx,
                                          const rp::FSWriteRequest& req) override {
    return svc_->Write(ctx, req);
  }
  base::Result<rp::ProjectTasksWriteResponse> WriteTasks(
      const base::Context& ctx, const rp::ProjectTasksWriteRequest& req) override {
    return svc_->WriteTasks(ctx, req);
  }

 private:
  std::unique_ptr<fsops::Service> svc_;
};

}  // namespace

std::shared_ptr<runner::FileService> NewFileService() { return std::make_shared<FilePort>(); }

}  // namespace velmora::runnermain
