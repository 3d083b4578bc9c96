// What the shared binding (synth_binding.cpp) asks of each platform's loader.
#pragma once

#include "loader/synth_loader.h"

namespace rn::loader::platform {

// Loads the embedded library in the platform's safe way; called until it succeeds.
LoadResult LoadEmbeddedLibrary();
// The address of the library's export `name`, or null.
void* Symbol(void* library, const char* name);

}  // namespace rn::loader::platform
