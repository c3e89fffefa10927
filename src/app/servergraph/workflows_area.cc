// The workflows area: the workflow routes and the designer's, over the
// workflow store when the server has one and the designer's in-memory drafts
// otherwise.
#include "app/servergraph/areas.h"

namespace velmora::servergraph {

base::Result<AreaServices> BuildWorkflowsServices(Graph& g) {
  (void)g;  // the handlers join here as they are built
  AreaServices out;
  return out;
}

}  // namespace velmora::servergraph
