// The store area lives in velmora::api like every area of the API; its code
// was first written in a namespace of its own, and `store_interface::` stays
// a name for velmora::api until no caller spells it any more.
#pragma once

namespace velmora::api {}

namespace velmora {
namespace store_interface = api;
}  // namespace velmora
