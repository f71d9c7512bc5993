#pragma once
// Hands memory the allocator keeps free back to the system. Called after
// large frees (a large hand-over of held mail), never per packet: the
// allocator keeps freed blocks for reuse, so a relay that once held much
// would otherwise stay that large.

namespace talvo_relay {

void giveBackMemory();

}  // namespace talvo_relay
