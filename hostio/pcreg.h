// TPCReg: a registry key with a pattern-driven walk over keys and values; the
// hive functions of the registry backup (finding, saving and restoring hive
// files). Members answer 0 or a mapped result code, failures logged.
#pragma once

#include "hostio/api.h"
#include "hostio/pcstring.h"
#include "windows/winreg.h"

namespace hostio {

class TPCFileLoc;
class TPCFolderLoc;
struct RegFData;

class HIO_API TPCReg {
 public:
  // Called for each match of Traverse: for a key, the opened key, its name and
  // its default value as text (null: none); for a value, the key holding it,
  // the value's name and its data as text. Non-zero stops the walk.
  using Callback = int (*)(void* user, TPCReg* key, TPCString* name, TPCString* value);

  explicit TPCReg(HKEY key = nullptr) : m_key(key) {}
  ~TPCReg() { Close(); }
  TPCReg(const TPCReg&) = delete;
  TPCReg& operator=(const TPCReg&) = delete;

  HKEY Key() const { return m_key; }
  // parent\name made or opened (the key held before is not closed).
  int Create(const TPCReg* parent, const TPCString* name, unsigned options, unsigned access);
  int Open(const TPCReg* parent, const TPCString* name, unsigned access);
  // A predefined root or none: 0, kept. Else closed; the key is null afterwards.
  int Close();
  // The value name (null: the default value): asText, data is a TPCString of
  // size units; else size raw bytes.
  int Query(const TPCString* name, void* data, unsigned size, int asText);
  int Query(const TPCString* name, TPCString* text, unsigned maxChars);
  int Query(const TPCString* name, void* data, unsigned size);
  int GetLong(const TPCString* name, unsigned* value);
  // The subkey / value at index; past the last: -1024, not logged.
  int Enum(unsigned index, TPCString* name, unsigned maxChars);
  int EnumValue(unsigned index, TPCString* name, unsigned maxName, TPCString* data,
                unsigned maxData);
  int EnumValue(unsigned index, TPCString* name, unsigned maxName, void* data, unsigned size);
  // Writes the key into a new hive file (an existing file is deleted first).
  int Save(const TPCFileLoc* file);
  // Replaces the key's contents by the hive file's.
  int Restore(const TPCFileLoc* file);
  // At the next boot the hive of subkey (null: this key) becomes newFile; the
  // running one is kept in oldFile.
  int Replace(const TPCString* subkey, const TPCFileLoc* newFile, const TPCFileLoc* oldFile);
  // Walks the keys and values the pattern names from this key: components
  // split by "\", "*" any key or value, "$" the substitute (the first form:
  // empty), "&" takes the next character literally, "{pattern}" the data of
  // the value it names, a leading "\" (or a null key) names a root key first.
  // Answers the last callback result, 0 when nothing matched.
  int Traverse(const TPCString* pattern, Callback callback, void* user);
  int Traverse(const TPCString* pattern, Callback callback, void* user,
               const TPCString* substitute);

 private:
  HKEY m_key;
};

// The predefined root keys in table order, and their names.
HIO_API HKEY RegRootKey(int index);
HIO_API const char16_t* RegRootName(int index);
constexpr int kRegRootCount = 7;

// The textual SID ("S-1-5-21-...") of an account; the lookup's mapped error,
// or 1 when its SID cannot be turned into text.
HIO_API int RegGetUserTextualSid(const TPCString* account, TPCString* sid);
// The text of a binary SID; the validity test's mapped error.
HIO_API int RegGetTextualSid(void* sid, TPCString* text);
// The file of the hive listed in HiveList under name (a user hive when
// userHive is non-zero); -1 when there is none or it lies outside the Windows
// folder.
HIO_API int RegGetSystemRegPath(const TPCString* name, TPCFileLoc* file, int userHive);
// The user's NTUser.Dat / UsrClass.Dat from the profile list; -1 without a profile path.
HIO_API int RegGetUserRegPath(const TPCString* sid, TPCFileLoc* file);
HIO_API int RegGetUserClassRegPath(const TPCString* sid, TPCFileLoc* file);
// Makes the folder and its parents; -1 when a file stands in the way.
HIO_API int RegCreateFolders(const TPCFolderLoc* folder);
// The folder becomes its "OLDREG" subfolder (made when missing); the file
// becomes the file of its name there (one already there is deleted).
HIO_API int RegAddOldToPath(TPCFolderLoc* folder);
HIO_API int RegAddOldToPath(TPCFileLoc* file);
// The first free name REG00000 to REG00999 in the folder; -3110 when none is.
HIO_API int RegGetUniqueFile(const TPCFolderLoc* folder, TPCFileLoc* file);
// Saves the item's hive (subkey, hive kind and hive file set) into a new REG
// file of the folder; a user not logged on has the hive file copied. A failed
// save leaves no file.
HIO_API int RegSaveKeyToFile(RegFData* item, const TPCFolderLoc* folder, TPCFileLoc* file);
// Restores a saved hive: into the running system (at the next boot, flag
// 0x1000000 and the marker "KstRgRst.ini"; a failed step after the swap was
// asked for is answered, the flag and marker kept), else as a file copy
// under targetRoot that deletes the saved file once it succeeded (a failed
// copy keeps it and leaves the target whole). -1101 for a hive file path that is not a plain path below
// a volume root.
HIO_API int RegRestoreKeyFromFile(RegFData* item, const TPCFileLoc* saved,
                                  const TPCFolderLoc* targetRoot,
                                  const TPCFolderLoc* systemFolder, int ntHive);

}  // namespace hostio
