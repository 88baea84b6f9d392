#pragma once

namespace vrx::platform {

/// What one of the relay's I/O threads is for.
enum class ThreadRole { Control, Mesh };

/// Names the calling thread after its role, as the system's tools show it ("vrx-control",
/// "vrx-mesh-0", ...), so that an operator can tell which thread keeps a CPU busy. `index`
/// numbers threads of the same role. Where the system has no names, nothing.
void NameThisThread(ThreadRole role, unsigned index) noexcept;

}  // namespace vrx::platform
