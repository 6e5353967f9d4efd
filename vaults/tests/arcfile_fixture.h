// Shared set-up of the data-file document tests: a folder, '@RFL' objects, a small
// catalog kept as one chunk, and the bytes of files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/kernel.h"
#include "vaults/arcfile.h"

constexpr uint32_t kCatChunk = "Catl"_fc;  // the tests' stand-in for a catalog
constexpr int32_t kCatId = 256;

inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline ModuleData* NewArcFile() {
  auto* o = FromWord<ModuleData*>(gArcFileClass->send("New "_fc));
  o->send("Setu"_fc);
  return o;
}

// The catalog chunk of the file the object has open ("" when absent).
inline std::string ReadCatalog(ModuleData* f) {
  TMemory* m = nullptr;
  if (f->send("HRed"_fc, kCatChunk, kCatId, &m, 0) != 0 || !m) return "";
  std::string s(static_cast<const char*>(m->MemPtr()), m->GetSize());
  f->send("HDet"_fc, m);
  delete m;
  return s;
}

// Replaces the catalog chunk and saves: the save's result.
inline intptr_t WriteCatalog(ModuleData* f, const std::string& text) {
  TMemory* m = nullptr;
  bool fresh = f->send("HRed"_fc, kCatChunk, kCatId, &m, 0) != 0 || !m;
  if (fresh) m = new TMemory();
  m->SetSize(text.size());
  if (!text.empty()) std::memcpy(m->MemPtr(), text.data(), text.size());
  intptr_t r = fresh ? f->send("HCrt"_fc, m, kCatChunk, kCatId) : f->send("HWrt"_fc, m);
  f->send("HDet"_fc, m);
  delete m;
  return r ? r : f->send("FUpd"_fc);
}

// True when the file at path is a chunk file that checks.
inline bool Checks(const std::string& path) {
  TFile f;
  TFileLoc loc(TString::FromUtf8(path));
  if (f.Open(&loc, kFileRead)) return false;
  ChunkManager cm;
  return cm.CHOpenRef(&f) == 0 && cm.CHVerify() == 0;
}

// The catalog chunk of a chunk file read directly ("" when absent or not checking).
inline std::string CatalogIn(const std::string& path) {
  TFile f;
  TFileLoc loc(TString::FromUtf8(path));
  ChunkManager cm;
  TMemory* m = nullptr;
  if (f.Open(&loc, kFileRead) || cm.CHOpenRef(&f) || cm.CHGetChunk(kCatChunk, kCatId, &m)) return "";
  return std::string(static_cast<const char*>(m->MemPtr()), m->GetSize());
}
