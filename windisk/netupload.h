// Uploads to a Windows client: the programs and service files the client daemon
// lacks, and client software updates (UPLOAD.md). The records below travel as
// their bytes; netexport and netimport swap their multi-byte fields between PC
// order and big-endian in place (both do the same).
#pragma once

#include <cstdint>
#include <string>

#include "footing/footing.h"
#include "spine/fourchar.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the upload records are kept in PC order");

// One entry of a service index, a program header or an update file (128 bytes).
constexpr int kDLSpecSize = 128;
constexpr int kDLSpecNameOffset = 48;
constexpr int kDLSpecNameBytes = 80;
constexpr uint32_t kDLFlagLookup = 0x10;          // the answer comes back in the value field
constexpr uint32_t kDLFlagsNoData = 0x04 | 0x08 | 0x10;
constexpr int32_t kDLMaxSize2 = 32767;            // a program header's word at 20

struct DLFileSpec {
  uint8_t bytes[kDLSpecSize] = {};
  int32_t Status() const;
  void SetStatus(int32_t v);
  int32_t RefCon() const;
  void SetRefCon(int32_t v);
  int32_t Size() const;
  int32_t Size2() const;
  uint32_t Flags() const;
  int32_t Value() const;
  void SetValue(int32_t v);
  std::string Name() const;  // up to its zero byte
  bool CarriesData() const { return (Flags() & kDLFlagsNoData) == 0; }
  // Swaps the first seven words (offsets 0 to 27), as an update file holds them.
  void SwapHead();
};

struct WrenServInfo {
  uint16_t version = 0;
  uint16_t number = 0;
  char name[32] = {};
  WrenServInfo() = default;
  WrenServInfo& operator=(const WrenServInfo&) = default;
  void netexport();
  void netimport() { netexport(); }
};
static_assert(sizeof(WrenServInfo) == 36);

struct WrenRsrcInfo {
  uint32_t type = 0;
  uint16_t kind = 0;
  uint16_t size2 = 0;
  uint16_t size = 0;
  uint8_t zero[2] = {};
  WrenRsrcInfo() = default;
  WrenRsrcInfo& operator=(const WrenRsrcInfo&) = default;
  void netexport();
  void netimport() { netexport(); }
};
static_assert(sizeof(WrenRsrcInfo) == 12);

struct WrenCountdownSpec {
  uint32_t value = 0;
  uint8_t length = 0;
  char message[251] = {};  // at most 250 characters, the rest zero
  WrenCountdownSpec() = default;
  WrenCountdownSpec& operator=(const WrenCountdownSpec&) = default;
  void netexport();
  void netimport() { netexport(); }
};
static_assert(sizeof(WrenCountdownSpec) == 256);

constexpr uint16_t kWrenServInfoVersion = 256;
constexpr uint32_t kWrenResourceMain = "Main"_fc;

// Program kinds and names.
constexpr int32_t kProgCourier = 100, kProgTally = 101, kProgRenew = 102;

// Update files ('Ruf.').
constexpr uint32_t kUpdateTag = "Ruf."_fc;
constexpr uint16_t kUpdateVersion = 258;
constexpr uint32_t kUpdatePlatform = "WWrn"_fc;
constexpr int kUpdateHeaderSize = 64;

// The folder the server's copies of the client programs are read from: the
// folder of the running program unless set (tests).
void NetUploadSetFolder(const std::string& folder);
std::string NetUploadFolder();

// Results: -509 (kClNoService) for a name beginning with '<' or a program header
// too big, -625 when no buffer can be had, -692 for a wrong update platform, -1
// for a short file or an index not a multiple of 128; a file's error otherwise.
constexpr int kErrUploadNoBuffer = -625;
constexpr int kErrUploadNotFound = -1101;  // a file the upload reads is missing

struct ModuleData;

// The selectors of '@nCW' that upload (netconnwin.h), and its notices of a
// running load ('_gl_') or update ('Updt').
intptr_t NcwnSetService(ModuleData* self, const TString* service, intptr_t argument);
intptr_t NcwnProgramUpload(ModuleData* self, const TString* service, intptr_t number, const TString* program,
                           intptr_t kind);
intptr_t NcwnServiceLoad(ModuleData* self, const TString* service);
intptr_t NcwnUpdate(ModuleData* self, const TString* location);
intptr_t NcwnUploadAvail(ModuleData* self, void* user, uint32_t tag, const void* body, int32_t length);
