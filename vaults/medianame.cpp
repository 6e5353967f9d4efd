// Media names.
#include "vaults/medianame.h"

#include <algorithm>

#include "vaults/arcrec.h"

namespace {

constexpr size_t kDiskNameLeft = 4;   // characters kept from the start of a disk name
constexpr size_t kDiskNameRight = 7;  // and from its end

}  // namespace

int ArcPack(TString* name, int memberIndex, const TString* setName, int number) {
  if (memberIndex >= 0) {
    // Members count from 1 in names, so index 0 of "Home" gives "1-Home"; ArcNameUnpack subtracts
    // the 1 again.
    const intptr_t words[] = {memberIndex + 1, reinterpret_cast<intptr_t>(setName)};
    name->SPrintf(TString(u"%d-%s"), words);
  } else if (number > 0) {
    const intptr_t words[] = {reinterpret_cast<intptr_t>(setName), number};
    // 17 characters plus " [001]" make 23, equal to kAtraNameMax; a number of 1000 or more makes
    // the name longer.
    name->SPrintf(TString(u"%.17s [%03u]"), words);
  } else if (number < 0) {
    const intptr_t words[] = {reinterpret_cast<intptr_t>(setName)};
    name->SPrintf(TString(u"%.17s [...]"), words);
  } else {
    DEBUG_FAIL();
    name->Clear();
  }
  return 0;
}

// The member prefix goes first, so the bracket is read from the set name alone: "2-Home [003]"
// yields index 1, set name "Home [003]", number 3 and base "Home".
int ArcNameUnpack(TString* name, int* memberIndex, TString* setName, int* number, TString* baseName) {
  int32_t memberNumber = 0;
  TString inSet;
  const intptr_t memberWords[] = {reinterpret_cast<intptr_t>(&memberNumber), reinterpret_cast<intptr_t>(&inSet)};
  if (name->SScanf(TString(u"%d-%s"), memberWords) == 2) {
    *name = inSet;
  } else {
    // A scan that fails partway may already have stored a number, as for a name that merely starts
    // with digits.
    memberNumber = 0;
    inSet.Clear();
  }
  int32_t bracketed = 0;
  TString base;
  const intptr_t numberWords[] = {reinterpret_cast<intptr_t>(&base), reinterpret_cast<intptr_t>(&bracketed)};
  if (name->SScanf(TString(u"%s [%d]"), numberWords) != 2 || base.Length() == 0) {
    bracketed = 0;
    base = *name;
  }
  if (memberIndex) *memberIndex = memberNumber - 1;
  if (setName) *setName = inSet;
  if (number) *number = bracketed;
  if (baseName) *baseName = base;
  return 0;
}

int ArcMediaName(TString* mediaName, int memberIndex, const TString* setName, uint32_t kind) {
  TString member;
  ArcPack(&member, memberIndex, setName, 0);
  if (kind != kArcKindDisk) {
    *mediaName = member;
    return 0;
  }
  const std::u16string& s = member.Str();
  std::u16string cut = s.substr(0, kDiskNameLeft);
  if (s.size() > kDiskNameLeft) {
    // The cap stops the two pieces overlapping: names up to 11 characters stay whole, while
    // "10-Backup [002]" becomes "10-Bp [002]", keeping both numbers.
    size_t right = std::min(kDiskNameRight, s.size() - kDiskNameLeft);
    cut += s.substr(s.size() - right);
  }
  *mediaName = TString(std::move(cut));
  VolMapName(mediaName);
  return 0;
}
