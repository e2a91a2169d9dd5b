// The load and unload hook of the shared library.  The exported entry
// itself, quarveldll (include/quarvel.h), is defined beside it in
// entry.cpp: its checks of the host's arguments, the fit and the
// prediction of one call, and every failure turned into a status.
#pragma once

namespace quarvel {

// Called by the loader for process and thread attach and detach; does no work
// and reports success (1) for every notification.
int library_entry(void* module, unsigned long reason, void* reserved);

}  // namespace quarvel
