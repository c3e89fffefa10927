// The execution plane's ports live with the services every area shares, so
// areas other than the turns (agent discovery) can take a target resolver.
#pragma once

#include "api/serving/execution_plane_ports.h"
