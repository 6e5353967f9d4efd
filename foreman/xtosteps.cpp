// '@XTO': the item steps (placeholders until the steps are built).
#include "foreman/xtoint.h"

intptr_t extoGetTree(ModuleData*) { return -1; }
int32_t extoPrepareStoreBlock(ModuleData*, EngineStoreBlock*, const TDate*, int32_t*, int* outcome) {
  *outcome = kExtoStop;
  return -1;
}
int32_t extoOptProcess(ModuleData*, EngineStoreBlock*) { return -1; }
int32_t extoCreateStateFolder(ModuleData*) { return -1; }
int32_t extoBuildStateFiles(ModuleData*, EngineStoreBlock*, int32_t) { return -1; }
int32_t extoBackupStateFolder(ModuleData*, EngineStoreBlock*) { return -1; }
int32_t extoDoVerifyStateFolder(ModuleData*, EngineStoreBlock*, ExecInfo*, int32_t*, int* outcome) {
  *outcome = kExtoStop;
  return -1;
}
int32_t extoDoVerify(ModuleData*, EngineStoreBlock*, ExecInfo*, int32_t*, int* outcome) {
  *outcome = kExtoStop;
  return -1;
}
int32_t extoMoveFiles(ModuleData*, const TDate*, ModuleData*) { return -1; }
uint32_t KSize(uint64_t) { return 0; }
