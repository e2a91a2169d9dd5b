/*
 * The Linux counterpart of windows_host.c: loads libquarvel.so at run time
 * (dlopen), looks up its one export (dlsym), runs the same smoke data and
 * prints the results in the same form.
 *
 *   linux_host [path-to-libquarvel.so]      (default: ./libquarvel.so)
 */
#include <dlfcn.h>
#include <string.h>

#include "smoke_data.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "./libquarvel.so";
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void* entry;
  quarveldll_fn fn;
  int failures;
  if (module == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  entry = dlsym(module, "quarveldll");
  if (entry == NULL) {
    fprintf(stderr, "%s does not export quarveldll\n", path);
    dlclose(module);
    return 1;
  }
  /* POSIX guarantees that an object pointer from dlsym converts to a function pointer. */
  memcpy(&fn, &entry, sizeof fn);
  failures = smoke_run_all(fn, stdout);
  fflush(stdout);
  dlclose(module);
  return failures == 0 ? 0 : 1;
}
