// placeholder
#include "hfsdisk/macvrem.h"

void MacVPrivBuild(ClassData*) {}
int MacVRemFlush(ModuleData*, int32_t) { return 0; }
