// Ready work of a workflow instance for the HTTP routes: the query values
// as a client sends them, turned into the store's ready-work options.
//
//   workflowqueries::Service q(workflow_store);   // one per request
//   VM_ASSIGN_OR_RETURN(auto ready, q.ReadyArtifacts(ctx, instance_id, type, phase, 50));
//
// Thread-safety: keeps only the reader; as safe as it is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workflows/store.h"

namespace velmora::workflowqueries {

// The one read the service needs; the workflow store offers it.
class ReadyArtifactReader {
 public:
  virtual ~ReadyArtifactReader() = default;
  virtual base::Result<std::vector<workflows::Artifact>> ReadyArtifacts(
      const base::Context& ctx, const std::string& instance_id,
      const workflows::ReadyWorkOpts& opts) = 0;
};

// The workflow store as a ready-work reader.
std::shared_ptr<ReadyArtifactReader> ReaderOver(std::shared_ptr<workflows::ArtifactStore> store);

class Service {
 public:
  explicit Service(std::shared_ptr<ReadyArtifactReader> reader) : reader_(std::move(reader)) {}
  explicit Service(std::shared_ptr<workflows::ArtifactStore> store)
      : reader_(ReaderOver(std::move(store))) {}

  // An empty phase means no phase filter (a client clearing a phase picker
  // sends "phase="); an artifact type stays as sent, so a present empty type
  // matches no type at all.
  base::Result<std::vector<workflows::Artifact>> ReadyArtifacts(
      const base::Context& ctx, const std::string& instance_id,
      const std::optional<std::string>& artifact_type, const std::optional<std::string>& phase,
      int limit) const;

 private:
  std::shared_ptr<ReadyArtifactReader> reader_;
};

}  // namespace velmora::workflowqueries
