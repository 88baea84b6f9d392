#include "platform/threads.h"

#ifndef _WIN32
#include <pthread.h>

#include <string>
#endif

namespace vrx::platform {

void NameThisThread(ThreadRole role, unsigned index) noexcept {
#ifdef _WIN32
  (void)role;
  (void)index;
#else
  // At most 15 characters: a longer name is refused whole.
  const std::string name = role == ThreadRole::Control ? std::string("vrx-control")
                                                       : "vrx-mesh-" + std::to_string(index);
  (void)pthread_setname_np(pthread_self(), name.c_str());
#endif
}

}  // namespace vrx::platform
