#include "base/embed.h"
#include "workflows/file_tree.h"
#include "workflows/workflow_definition.h"

namespace velmora::embedded {
const base::EmbeddedFS& WorkflowDefinitions();
}  // namespace velmora::embedded

namespace velmora::workflows {

const FileTree& builtinDefinitionsFS() {
  // The folder src/workflows/definitions/ is compiled in relative to itself;
  // callers address it as "definitions/...".
  static const EmbeddedFileTree tree(embedded::WorkflowDefinitions(), "definitions");
  return tree;
}

}  // namespace velmora::workflows
