// The load and unload hook of the shared library.
#pragma once

namespace quarvel {

// Called by the loader for process and thread attach and detach; does no work
// and reports success (1) for every notification.
int library_entry(void* module, unsigned long reason, void* reserved);

}  // namespace quarvel
