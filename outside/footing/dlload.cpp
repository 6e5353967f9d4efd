// Shared library loading.
#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "footing.h"

namespace {
// Loads shared libraries by path and keeps their handles in a map guarded by one mutex. A load
// first checks that the path leads to a regular file, then opens it and records the handle. Lookup
// and unload search for the same path string, so another spelling of the path is not found.
std::mutex gLock;
std::map<std::string, void*>& loaded() {
  // Allocated once and never destroyed, so the map stays usable while other static objects are
  // torn down at exit.
  static auto* m = new std::map<std::string, void*>();
  return *m;
}
}  // namespace

int DLCheckLib(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return kErrLibMissing;
  return 0;
}

int DLLoadLib(const char* path) {
  if (int r = DLCheckLib(path)) return r;
  // Never unmapped: classes and objects of a plug-in may outlive its unload.
  void* h = dlopen(path, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (!h) {
    intptr_t words[10] = {};
    TString err;
    err.AssignAnsi(dlerror());
    words[0] = reinterpret_cast<intptr_t>(&err);
    FootDebugLogfChar(0x202, "DLLoadLib: %s", words);
    return kErrLibLoad;
  }
  std::lock_guard<std::mutex> g(gLock);
  loaded()[path] = h;
  return 0;
}

void DLUnloadLib(const char* path) {
  void* h = nullptr;
  {
    std::lock_guard<std::mutex> g(gLock);
    auto it = loaded().find(path ? path : "");
    if (it == loaded().end()) return;
    h = it->second;
    loaded().erase(it);
  }
  dlclose(h);
}

void* UGetModuleHandle(const char* path) {
  std::lock_guard<std::mutex> g(gLock);
  auto it = loaded().find(path ? path : "");
  return it == loaded().end() ? nullptr : it->second;
}
