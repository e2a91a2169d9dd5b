/*
 * A Windows host for quarvel.dll: loads the DLL at run time (LoadLibraryA),
 * looks up its one export (GetProcAddress), runs the smoke data and prints
 * the results.
 *
 *   windows_host [path-to-quarvel.dll]      (default: quarvel.dll)
 */
#include <windows.h>

#include <string.h>

#include "smoke_data.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "quarvel.dll";
  HMODULE module = LoadLibraryA(path);
  FARPROC entry;
  quarveldll_fn fn;
  int failures;
  if (module == NULL) {
    fprintf(stderr, "cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
    return 1;
  }
  entry = GetProcAddress(module, "quarveldll");
  if (entry == NULL) {
    fprintf(stderr, "%s does not export quarveldll\n", path);
    FreeLibrary(module);
    return 1;
  }
  /* Function pointers of different types share one representation here. */
  memcpy(&fn, &entry, sizeof fn);
  failures = smoke_run_all(fn, stdout);
  fflush(stdout);
  FreeLibrary(module);
  return failures == 0 ? 0 : 1;
}
