// A stand-in "ole32" with the COM+ catalog alone: its registration database
// is the text "COM+ REGDB", written to and read from the file named.
#include <string>

#include "fakedb.h"
#include "hostio/comcatalog.h"
#include "windows/winfiles.h"

// Answers the COM start-up calls and creates one class, the catalog, which backs up to and
// restores from a file. Its lifetime runs by reference count, from CoCreateInstance to the
// caller's last Release. A restore leaves what it read in gState, where a test finds it through
// FakeDbState.
#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace hostio;

namespace {

FakeDb gState;

bool Same(const ComGuid& a, const ComGuid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::string(reinterpret_cast<const char*>(a.data4), 8) == std::string(reinterpret_cast<const char*>(b.data4), 8);
}

class Catalog final : public ComAdminCatalog {
 public:
  HResult QueryInterface(const ComGuid& iid, void** out) override {
    if (!Same(iid, kIidCatalog) && !Same(iid, kIidUnknown)) return HResult(0x80004002u);
    AddRef();
    *out = this;
    return 0;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // The count is kept in a local, as refs_ is gone once the object deletes itself.
    uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HResult BackupREGDB(const char16_t* path) override {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return HResult(0x80004005u);
    DWORD n = 0;
    BOOL ok = WriteFile(h, "COM+ REGDB", 10, &n, nullptr);
    CloseHandle(h);
    return ok ? 0 : HResult(0x80004005u);
  }
  HResult RestoreREGDB(const char16_t* path) override {
    FakeDbRecord("RestoreREGDB", {FakeDbUtf8(path)});
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return HResult(0x80004005u);
    char buf[64];
    DWORD n = 0;
    // Takes at most 64 bytes; n stays 0 when nothing is read, which leaves comRestored empty.
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    gState.comRestored.assign(buf, n);
    return 0;
  }

 private:
  uint32_t refs_ = 1;
};

}  // namespace

EXPORT FakeDb* FakeDbState() { return &gState; }
EXPORT HResult CoInitialize(void*) { return 0; }
EXPORT void CoUninitialize() {}
EXPORT HResult CoCreateInstance(const ComGuid& clsid, void*, uint32_t, const ComGuid& iid, void** out) {
  if (!Same(clsid, kClsidCatalog)) return HResult(0x80040154u);
  // Starts with one reference, QueryInterface adds the caller's, and Release drops the first: 1,
  // 2, 1. For a refused iid it goes 1, 0, and the object is freed here.
  auto* c = new Catalog;
  HResult hr = c->QueryInterface(iid, out);
  c->Release();
  return hr;
}
