// windows: the little of the shell that ejects a drive: the shell allocator,
// the desktop and My Computer folders, item lists, context menus and popup
// menus. Interfaces are plain abstract classes counted with AddRef/Release.
// My Computer holds one item per drive letter of the drive table; removable
// drives offer "&Eject".
#pragma once

#include <cstddef>

#include "windows/winfiles.h"

typedef int32_t HRESULT;
typedef uint32_t ULONG;

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define SUCCEEDED(hr) ((HRESULT)(hr) >= 0)
#define FAILED(hr) ((HRESULT)(hr) < 0)
// A Windows error code as a failure code.
#define HRESULT_FROM_WIN32(e) ((HRESULT)(e) <= 0 ? (HRESULT)(e) : (HRESULT)(((e) & 0xFFFFu) | 0x80070000u))

// An item identifier: its size with these two bytes, then its data. A list
// is items end to end, ended by a size of 0.
struct __attribute__((packed)) SHITEMID {
  uint16_t cb;
  uint8_t abID[1];
};
struct __attribute__((packed)) ITEMIDLIST {
  SHITEMID mkid;
};

// A display name: kind 0 wide text (free it with the shell allocator), 1 ANSI
// text at an offset into the item, 2 ANSI text held here.
struct STRRET {
  UINT uType;
  union {
    char16_t* pOleStr;
    UINT uOffset;
    char cStr[260];
  };
};
#define STRRET_WSTR 0u
#define STRRET_OFFSET 1u
#define STRRET_CSTR 2u

#define CSIDL_DRIVES 0x0011
#define SHCONTF_FOLDERS 0x0020u
#define SHCONTF_NONFOLDERS 0x0040u
#define SHGDN_NORMAL 0x0000u
#define SHGDN_INFOLDER 0x0001u
#define CMF_NORMAL 0x0000u
#define CMF_EXPLORE 0x0004u


// Interfaces that QueryInterface-like calls can hand out.
typedef int REFIID;
#define IID_IShellFolder 1
#define IID_IContextMenu 2

class IUnknown {
 public:
  // The reference count after the change; the object goes at 0.
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IMalloc : public IUnknown {
 public:
  // Null when size bytes cannot be had.
  virtual void* Alloc(size_t size) = 0;
  virtual void* Realloc(void* block, size_t size) = 0;
  // Null is ignored.
  virtual void Free(void* block) = 0;
  virtual size_t GetSize(void* block) = 0;
};

class IEnumIDList : public IUnknown {
 public:
  // Up to count item lists (the caller frees each with the shell allocator);
  // S_FALSE when fewer than count were left.
  virtual HRESULT Next(ULONG count, ITEMIDLIST** items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
};

// The command record of InvokeCommand; lpVerb below 0x10000 is a command offset.
struct CMINVOKECOMMANDINFO {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  const char* lpVerb;
  const char* lpParameters;
  const char* lpDirectory;
  int nShow;
  DWORD dwHotKey;
  HANDLE hIcon;
};

class IContextMenu : public IUnknown {
 public:
  // Inserts the item's commands at position index, identifiers first + offset
  // up to last; answers the count of offsets used.
  virtual HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT flags) = 0;
  // Runs the command at offset lpVerb.
  virtual HRESULT InvokeCommand(const CMINVOKECOMMANDINFO* info) = 0;
};

class IShellFolder : public IUnknown {
 public:
  // The folder of an item (iid IID_IShellFolder).
  virtual HRESULT BindToObject(const ITEMIDLIST* item, void* bindContext, REFIID iid,
                               void** out) = 0;
  // The folder's items (SHCONTF_FOLDERS: drives are folders).
  virtual HRESULT EnumObjects(HWND owner, DWORD flags, IEnumIDList** out) = 0;
  virtual HRESULT GetDisplayNameOf(const ITEMIDLIST* item, DWORD flags, STRRET* name) = 0;
  // An interface of one item (IID_IContextMenu).
  virtual HRESULT GetUIObjectOf(HWND owner, UINT count, const ITEMIDLIST** items, REFIID iid,
                                UINT* reserved, void** out) = 0;
};

// The shell allocator (one for the process).
HRESULT SHGetMalloc(IMalloc** out);
// The item list of a special folder from the desktop: CSIDL_DRIVES only (else
// E_INVALIDARG); free it with the shell allocator.
HRESULT SHGetSpecialFolderLocation(HWND owner, int folder, ITEMIDLIST** out);
HRESULT SHGetDesktopFolder(IShellFolder** out);

// Formatting a drive (0 = A:). Every drive here refuses: SHFMT_NOFORMAT.
#define SHFMT_ID_DEFAULT 0xFFFFu
#define SHFMT_OPT_FULL 0x0001u
#define SHFMT_ERROR 0xFFFFFFFFu
#define SHFMT_CANCEL 0xFFFFFFFEu
#define SHFMT_NOFORMAT 0xFFFFFFFDu
DWORD SHFormatDrive(HWND owner, UINT drive, UINT formatId, UINT options);

// Popup menus: windows.h.

// ---- Test hooks -------------------------------------------------------------
// Runs for each eject of a removable drive's media and answers 0 or a Windows
// error (none installed: 0).
using WinEjectHandler = DWORD (*)(char16_t letter);
void WinSetEjectHandler(WinEjectHandler handler);
// While a drive's media is locked in, its Eject command is grayed and refused (108).
void WinSetMediaLocked(char16_t letter, BOOL locked);
