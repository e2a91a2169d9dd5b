// The Windows loader's entry point of quarvel.dll.  It hands every
// notification (process or thread attach or detach) to the library's own load
// hook and reports its answer.
#include <windows.h>

#include "front/entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  return quarvel::library_entry(instance, reason, reserved) != 0 ? TRUE : FALSE;
}
