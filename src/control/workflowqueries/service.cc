/*
 * Turns the query values of a ready-work request into store options and passes the read to a
 * ReadyArtifactReader. StoreReader adapts the workflow store to that interface and forwards the
 * call unchanged. A service without a reader can still be constructed; it fails on the query
 * instead.
 */
#include "control/workflowqueries/service.h"

namespace velmora::workflowqueries {
namespace {

class StoreReader final : public ReadyArtifactReader {
 public:
  explicit StoreReader(std::shared_ptr<workflows::ArtifactStore> store)
      : store_(std::move(store)) {}
  base::Result<std::vector<workflows::Artifact>> ReadyArtifacts(
      const base::Context& ctx, const std::string& instance_id,
      const workflows::ReadyWorkOpts& opts) override {
    return store_->ReadyArtifacts(ctx, instance_id, opts);
  }

 private:
  std::shared_ptr<workflows::ArtifactStore> store_;
};

const base::Error kNoReader = base::Error::New("workflow queries: ready artifact reader missing");

}  // namespace

std::shared_ptr<ReadyArtifactReader> ReaderOver(std::shared_ptr<workflows::ArtifactStore> store) {
  // A wrapped null store would give a non-null reader, which would get past the check in
  // Service::ReadyArtifacts and then dereference null.
  if (!store) return nullptr;
  return std::make_shared<StoreReader>(std::move(store));
}

base::Result<std::vector<workflows::Artifact>> Service::ReadyArtifacts(
    const base::Context& ctx, const std::string& instance_id,
    const std::optional<std::string>& artifact_type, const std::optional<std::string>& phase,
    int limit) const {
  if (!reader_) return base::Fail(kNoReader);
  workflows::ReadyWorkOpts opts;
  // Only "" is dropped. A phase of spaces is not trimmed and goes on as a filter.
  if (phase && !phase->empty()) opts.phase = phase;
  opts.artifact_type = artifact_type;
  opts.limit = limit;
  return reader_->ReadyArtifacts(ctx, instance_id, opts);
}

}  // namespace velmora::workflowqueries
