#include "hfsdisk/mactree.h"
void MacTreeExcludeDefine(ClassData*) {}
