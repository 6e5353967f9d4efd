// placeholder
#include "hfsdisk/macvrem.h"

void MacVOpsBuild(ClassData*) {}
