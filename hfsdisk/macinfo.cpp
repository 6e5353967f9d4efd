#include "hfsdisk/mactree.h"
void MacTreeInfoDefine(ClassData*) {}
TString MacKindText(ModuleData*, int32_t) { return TString(); }
