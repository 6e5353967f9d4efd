// The executors' shared reports.
#include "mover/engreport.h"

#include <algorithm>

#include "spine/progstate.h"

namespace {
// Formats the pipeline's texts for the executors, sends their device alerts to the execution, and
// tells when a removable disk stays in the drive.
constexpr int kPipelineTexts = 16700;
constexpr int kLevelDevice = 8;
}  // namespace

TString EngineReport(uint32_t key, std::initializer_list<intptr_t> words) {
  intptr_t w[10] = {};
  // Words past the tenth are dropped and missing ones stay 0, so SPrintf gets a full array of ten.
  std::copy_n(words.begin(), std::min<size_t>(words.size(), 10), w);
  TString text;
  text.SPrintf(LoadKString(kPipelineTexts, key), w);
  return text;
}

void EngineDeviceAlert(ModuleData* execution, bool singleMember, int32_t member, const TString& setName,
                       intptr_t code) {
  if (!execution) return;
  const TString text = singleMember ? EngineReport("DvSt"_fc, {EngineWord(setName), code})
                                    : EngineReport("Devt"_fc, {member + 1, EngineWord(setName), code});
  execution->send("EnAf"_fc, code, kLevelDevice, &text);
}

bool EngineKeepsRemovable(uint32_t kind) { return kind == "KTPd"_fc && ProgGetOption("EjRm"_fc); }
