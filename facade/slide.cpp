// The scrolling view.
#include "facade/slide.h"

#include <new>

ClassData* gSlideClass = nullptr;

SlideData* SlideDataOf(ModuleData* slide) { return SliceOf<SlideData>(slide, gSlideClass); }

namespace {
using Obj = ModuleData;
void SlideClassBuild(ClassData*) {}
void SlideBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SLD"_fc, 1, sizeof(SlideData), SlideClassBuild, &gSlideClass);
}
Obj* gSlideBoot = MakeBoot("@pan"_fc, SlideBootProc);
}  // namespace
