// The packed image of an element space, made without packing the space itself.
#pragma once

#include "footing/footing.h"

// Writes into out the bytes es.LmCompress() would leave, es unchanged: 0,
// kErrBadArgument, kErrCorrupt or kErrNoMemory.
int LmImage(const ElementSpace& es, TMemory* out);
