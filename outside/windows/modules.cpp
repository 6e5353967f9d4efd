// Module handles and module file names: the running program and the
// libraries it has loaded, named by the Windows path of their file.
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace {

// Guards gProgramFile: WinSetProgramFile writes it and ProgramFile copies it out under this lock,
// so a caller's string is not touched by a later change.
std::mutex gMu;
std::string gProgramFile;  // empty: /proc/self/exe

std::string ProgramFile() {
  {
    std::lock_guard<std::mutex> g(gMu);
    if (!gProgramFile.empty()) return gProgramFile;
  }
  char buf[4096];
  // readlink writes no terminator, so the string is built from the count it returns. On failure
  // the result is empty, and LinuxToWindows finds no drive for an empty name.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The program's own handle: what dlopen answers for the main program.
HMODULE ProgramHandle() {
  // Opened once and kept, so repeated calls do not raise the reference count, and ModulePath can
  // compare handles with it.
  static void* h = dlopen(nullptr, RTLD_NOW);
  return h;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The Windows path of a Linux file beneath a mapped drive (the longest
// matching folder wins); false when no drive holds it.
bool LinuxToWindows(const std::string& file, std::u16string* out) {
  const WinDrive* best = nullptr;
  // best points into this local copy, so the vector has to live until the path is built.
  std::vector<WinDrive> drives = WinDrivesList();
  for (const WinDrive& d : drives) {
    std::string f = d.folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    // The character after the folder must be a slash, so /mnt/c does not claim /mnt/cd/x. The
    // folder itself does not count as inside.
    bool inside = file.size() > f.size() && file.compare(0, f.size(), f) == 0 &&
                  (file[f.size()] == '/' || f == "/");
    if (inside && (!best || f.size() > best->folder.size())) best = &d;
  }
  if (!best) return false;
  std::string f = best->folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  std::u16string path = best->root;
  // Starts past the folder and its slash. For folder /mnt/c and file /mnt/c/a//b, pos is 7: "a" is
  // appended, the empty part at 9 is skipped, then "b" is appended, giving the root plus \a\b.
  size_t pos = f == "/" ? 1 : f.size() + 1;
  while (pos <= file.size()) {
    size_t end = file.find('/', pos);
    if (end == std::string::npos) end = file.size();
    if (end > pos) path += u"\\" + WinNameToWide(file.substr(pos, end - pos));
    pos = end + 1;
  }
  *out = path;
  return true;
}

}  // namespace

void WinSetProgramFile(const std::string& file) {
  std::lock_guard<std::mutex> g(gMu);
  // An empty name brings back the /proc/self/exe lookup.
  gProgramFile = file;
}

HMODULE GetModuleHandleA(const char* name) {
  if (!name) return ProgramHandle();
  std::string n(name);
  size_t dot = n.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : n.substr(dot);
  if (strcasecmp(ext.c_str(), ".exe") == 0) {
    // The program's file name is compared without regard to case and with no extension expected on
    // it: Tool.EXE finds a program file named tool.
    if (strcasecmp(BaseName(ProgramFile()).c_str(), n.substr(0, dot).c_str()) == 0)
      return ProgramHandle();
    return winimpl::Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
  }
  // Only a .dll ending is dropped: Foo.DLL looks for libfoo.so, while a.b looks for liba.b.so.
  if (dot != std::string::npos && strcasecmp(ext.c_str(), ".dll") == 0) n.resize(dot);
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  void* h = dlopen(("lib" + n + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);  // a handle, not a load: the count is left as it was
  return h ? h : winimpl::Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
}

HMODULE GetModuleHandleW(const char16_t* name) {
  if (!name) return GetModuleHandleA(nullptr);
  std::string n;
  if (!WinNameToLinux(name, &n)) return winimpl::Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
  return GetModuleHandleA(n.c_str());
}

namespace {

// The Windows path of a module's file; false with the error set.
bool ModulePath(HMODULE module, std::u16string* path) {
  std::string file;
  // The main program's link map carries an empty name in glibc, so its path comes from ProgramFile
  // instead.
  if (!module || module == ProgramHandle()) {
    file = ProgramFile();
  } else {
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
      return winimpl::Fail<bool>(ERROR_MOD_NOT_FOUND, false);
    file = map->l_name;
  }
  if (!LinuxToWindows(file, path)) return winimpl::Fail<bool>(ERROR_FILE_NOT_FOUND, false);
  return true;
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size) {
  std::u16string path;
  // Refusing size 0 here also keeps size - 1 below from wrapping.
  if (!ModulePath(module, &path) || !buffer || size == 0) return 0;
  // One unit is kept for the terminator. A 10-unit path with size 10 is cut to 9 units, sets error
  // 122 and returns 10; with size 11 it fits whole and also returns 10, so the error tells the two
  // apart.
  DWORD n = DWORD(path.size()) < size ? DWORD(path.size()) : size - 1;
  path.copy(buffer, n);
  buffer[n] = 0;
  if (n < path.size()) SetLastError(122);
  return n < path.size() ? size : n;
}

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  std::u16string path;
  if (!ModulePath(module, &path) || !buffer || size == 0) return 0;
  std::string ansi(path.size() * 2 + 1, '\0');
  int len = WideCharToMultiByte(CP_ACP, 0, path.c_str(), int(path.size()), ansi.data(),
                                int(ansi.size()), nullptr, nullptr);
  // A conversion that yields nothing leaves an empty string, so the buffer gets just the
  // terminator and the result is 0.
  ansi.resize(size_t(len > 0 ? len : 0));
  DWORD n = DWORD(ansi.size()) < size ? DWORD(ansi.size()) : size - 1;
  ansi.copy(buffer, n);
  buffer[n] = 0;
  if (n < ansi.size()) SetLastError(122);
  return n < ansi.size() ? size : n;
}
