// Shared library loading.
#include "footing.h"

#include <dlfcn.h>

void* DLLoadLib(const char* path) {
  if (!path) return nullptr;  // dlopen(nullptr) would answer the program itself
  return dlopen(path, RTLD_NOW | RTLD_GLOBAL);
}

void DLUnloadLib(void* lib) {
  if (lib) dlclose(lib);
}
