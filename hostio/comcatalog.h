// The COM+ catalog as the system-database code reaches it: the entry points
// of "ole32.dll", bound at run time, and the two interfaces it uses.
#pragma once

#include <cstdint>

namespace hostio {

using HResult = int32_t;

struct ComGuid {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
};

// {F618C514-DFB8-11D1-A2CF-00805FC79235} and {DD662187-DFC2-11D1-A2CF-00805FC79235}.
constexpr ComGuid kClsidCatalog = {0xF618C514, 0xDFB8, 0x11D1, {0xA2, 0xCF, 0x00, 0x80, 0x5F, 0xC7, 0x92, 0x35}};
constexpr ComGuid kIidCatalog = {0xDD662187, 0xDFC2, 0x11D1, {0xA2, 0xCF, 0x00, 0x80, 0x5F, 0xC7, 0x92, 0x35}};
constexpr ComGuid kIidUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr uint32_t kInProcServer = 1;

class ComUnknown {
 public:
  virtual HResult QueryInterface(const ComGuid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~ComUnknown() = default;
};

// The catalog's registration-database calls.
class ComAdminCatalog : public ComUnknown {
 public:
  virtual HResult BackupREGDB(const char16_t* path) = 0;
  virtual HResult RestoreREGDB(const char16_t* path) = 0;

 protected:
  ~ComAdminCatalog() = default;
};

using CoInitializeFn = HResult (*)(void* reserved);
using CoUninitializeFn = void (*)();
using CoCreateInstanceFn = HResult (*)(const ComGuid& clsid, void* outer, uint32_t context,
                                       const ComGuid& iid, void** out);

}  // namespace hostio
