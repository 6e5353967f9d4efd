// placeholder
#include "hfsdisk/macvrem.h"

void MacVDelBuild(ClassData*) {}
