// The hex view ('@Hex'): a read-only dump of a block of bytes over RefDraw, one line per 16
// bytes (two 8-byte halves in hexadecimal and the bytes as characters). The view is its own
// data source; line n (from 1) shows bytes 16 * (n - 1) .. 16 * n - 1. User-interface thread only.
#pragma once

#include <cstdint>

#include "facade/refdraw.h"

constexpr int32_t kHexResources = 18820;  // text group, column list and substitution table
constexpr int32_t kHexSubstType = 261;    // raw resource type of the substitution table

// One substitution: the character and what it becomes.
struct HexSubst {
  uint16_t from;
  uint16_t to;
};

// The substitution table as held in memory: count, a zero word, then the pairs.
struct HexSubstTable {
  int32_t count = 0;
  int32_t zero = 0;
  HexSubst* pairs = nullptr;  // owned, count entries
};

// Builds a table from the resource bytes (HEXSUBST.md): a new table, or null for a block
// shorter than its 8-byte head. A block shorter than its count asks is reported (Debug) and
// only the pairs inside it are kept.
HexSubstTable* HexBuildSubstTable(const void* bytes, size_t size);
void HexFreeSubstTable(HexSubstTable* table);
// Replaces each character of text through the table, every pair tried in table order.
void HexSubstitute(const HexSubstTable* table, TString* text);

// The view's slice. User-interface thread only.
struct HxEditData {
  TMemory bytes;                       // the block shown, a copy
  HexSubstTable* subTable = nullptr;   // null without the resource
};

extern ClassData* gHxEditClass;  // null before the class is built
HxEditData* HxEditDataOf(ModuleData* view);

// ---- Selectors ------------------------------------------------------------------------------
// 'Setu'(parent, const TMemory* block or null)   'HxSt'(const TMemory* block or null) -> 'RbCt'
// 'Copy' copies the selected lines' bytes and one more byte to the clipboard as a record of
// signature 1. 'RcBE'(parent, RNList*) -> line count; 'RcGN'/'RcMN'(ref, TString*, ...) the line.
