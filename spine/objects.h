// Objects, classes and messages.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/words.h"

struct ModuleData;
struct ClassData;
struct TObjMonitor;
struct TObjHandler;
class TThread;
class TSynch;

// A handler: the receiver and ten words in, one word out.
using Handler = intptr_t (*)(ModuleData* self, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                             intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);

intptr_t CallHandler(Handler h, ModuleData* self, const intptr_t* w);

namespace spine_detail {
template <auto F>
struct Thunk;
template <class R, class S, class... A, R (*F)(S*, A...)>
struct Thunk<F> {
  static_assert(sizeof...(A) <= kMsgWords, "a handler takes at most ten words");
  template <size_t... I>
  static intptr_t Run(ModuleData* self, const intptr_t* w, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      F(reinterpret_cast<S*>(self), FromWord<A>(w[I])...);
      return 0;
    } else {
      return ToWord(F(reinterpret_cast<S*>(self), FromWord<A>(w[I])...));
    }
  }
  static intptr_t Entry(ModuleData* self, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                        intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8, intptr_t a9) {
    const intptr_t w[kMsgWords] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    return Run(self, w, std::index_sequence_for<A...>{});
  }
};
}  // namespace spine_detail

// Hnd<fn> adapts a function taking the receiver and its own typed words
// (fn(ModuleData* self, uint32_t sel, Foo* p)) to the handler convention.
template <auto F>
inline constexpr Handler Hnd = &spine_detail::Thunk<F>::Entry;

// postTypes: low four bits = argument words compared when coalescing.
struct PostTypes {
  uint32_t bits;
};
constexpr uint32_t kPostReplace = 0x40;
constexpr uint32_t kPostCoalesce = 0x80;

// Object flags.
enum : uint16_t {
  kModAllocated = 0x01,
  kModIsClass = 0x02,
  kModInPool = 0x04,
  kModDisposing = 0x08,
  kModDisposed = 0x10,
  kModPostCross = 0x100,
};

// The object header, first member of every object.
struct ModuleData {
  uint16_t flags;
  uint16_t zero;
  TDict* methods;        // own method table; a class's instance table
  TObjMonitor* monitor;  // shared mutual exclusion, or null
  TObjHandler* owner;    // owner record of the owning thread
  ClassData* cls;

  // An embedded object ends with its memory: it is disposed unless that is under way or done.
  ~ModuleData();
  ModuleData& operator=(const ModuleData&) = default;

  // Runs the handler of sel (queued to the owner thread when needed); its result or 0.
  template <class... A>
  intptr_t send(uint32_t sel, A... a) {
    MsgWords m(a...);
    return sendW(sel, m.w);
  }
  intptr_t sendW(uint32_t sel, const intptr_t* w);

  // Runs fn as if it were one of this object's handlers, on the calling thread.
  template <class... A>
  intptr_t call(Handler fn, A... a) {
    MsgWords m(a...);
    return callW(fn, m.w);
  }
  intptr_t callW(Handler fn, const intptr_t* w);

  // Queues sel to the owner thread and returns at once.
  template <class... A>
  void post(uint32_t sel, A... a) {
    MsgWords m(a...);
    postW(nullptr, 0, sel, m.w);
  }
  template <class... A>
  void post(PostTypes t, uint32_t sel, A... a) {
    MsgWords m(a...);
    postW(nullptr, t.bits, sel, m.w);
  }
  template <class... A>
  void post(TSynch* s, uint32_t sel, A... a) {
    MsgWords m(a...);
    postW(s, 0, sel, m.w);
  }
  template <class... A>
  void post(TSynch* s, PostTypes t, uint32_t sel, A... a) {
    MsgWords m(a...);
    postW(s, t.bits, sel, m.w);
  }
  void postW(TSynch* s, uint32_t postTypes, uint32_t sel, const intptr_t* w);

  // Runs on the owner thread and waits, serving the caller's queue; the result.
  template <class... A>
  intptr_t postBlock(uint32_t sel, A... a) {
    MsgWords m(a...);
    return postBlockW(sel, m.w);
  }
  intptr_t postBlockW(uint32_t sel, const intptr_t* w);

  // Queues to the owner thread and waits keeping the caller's monitor.
  template <class... A>
  intptr_t postWait(uint32_t sel, A... a) {
    MsgWords m(a...);
    return postWaitW(sel, m.w);
  }
  intptr_t postWaitW(uint32_t sel, const intptr_t* w);

  // The class of the given sig in this object's ancestry; a debug report when absent.
  ClassData* sigClass(uint32_t sig) const;
  TThread* ownerThread() const;
};

// A class object.
struct ClassData : ModuleData {
  int32_t instanceSize;
  uint32_t sig;
  ClassData* superclass;
  int32_t sliceOffset;

  int32_t getInstanceSize() const { return instanceSize; }

  // Calls the superclass's handler of sel for the current receiver; its result or 0.
  template <class... A>
  intptr_t pass(uint32_t sel, A... a) {
    MsgWords m(a...);
    return passW(sel, m.w);
  }
  intptr_t passW(uint32_t sel, const intptr_t* w);
};

// A class followed by its metaclass.
// Ending one disposes the metaclass first (members end in reverse order), then the class.
struct ModuleClassData {
  ClassData klass;
  ClassData meta;
};

struct TObjMonitor {
  int32_t hold;          // 0 free, else the owner's nesting depth
  int32_t shares;        // objects, classes and threads using it
  TThread* owner;
  TThread* firstWaiter;
};

struct TObjHandler {
  TThread* thread;
  int32_t refs;

  // Points slot at this handler, moving one reference from the old one.
  void SetPtr(TObjHandler** slot);
  // Drops one reference; deletes the handler at 0.
  void DelRef();
};

// Layout constants of instances and class objects.
constexpr int32_t kModHeaderSize = sizeof(ModuleData);
constexpr int32_t kClassObjectSize = sizeof(ModuleClassData);
constexpr int32_t kSliceStateSize = 8;  // state word, padded so slice data is 8-aligned
constexpr int32_t kSliceAlign = 8;

// Slice state bits.
constexpr int32_t kSliceSetUp = 2;
constexpr int32_t kSliceTornDown = 1;

// A class's slice of an object.
template <class T>
inline T* SliceOf(ModuleData* obj, const ClassData* cls) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(obj) + cls->sliceOffset);
}
// The state word in front of a class's slice.
inline int32_t& SliceState(ModuleData* obj, const ClassData* cls) {
  return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(obj) + cls->sliceOffset - kSliceStateSize);
}

// The process-wide record of the object system.
struct ModGlobs {
  TDict* pools;  // pool key -> TDict of members (member -> pool key)
  ModuleClassData root;  // '@roo'
  ModuleClassData cde;   // '@cde'
  ModuleClassData cls;   // '@cls'
  ModuleClassData mcl;   // '@mcl'
  ModuleClassData boo;   // '@boo'
};
ModGlobs* ModGetGlobs();

// Kernel lock: process-wide, not re-entrant, never held across a handler.
void ModKernelEnter();
void ModKernelExit();

// Calls fn with the caller's monitor given up and no current receiver.
using TaskFn = intptr_t (*)(const intptr_t* words);
intptr_t ReleaseAndCallW(TaskFn fn, const intptr_t* w);
template <class... A>
intptr_t ReleaseAndCall(TaskFn fn, A... a) {
  MsgWords m(a...);
  return ReleaseAndCallW(fn, m.w);
}

// Undoes the caller's monitor frames deeper in the stack than limit. Answers 0.
int ModCatchUnwind(const void* limit);

// The empty handler stored for a method defined with a null handler.
intptr_t ModEmptyHandler(ModuleData*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                         intptr_t, intptr_t, intptr_t);

// Pools.
void TransPostW(intptr_t pool, uint32_t postTypes, uint32_t sel, const intptr_t* w);
void TransBlockW(intptr_t pool, uint32_t sel, const intptr_t* w);
void TransThreadW(intptr_t pool, uint32_t sel, const intptr_t* w);
// TransThread as a task function: words are pool, selector, then eight arguments.
intptr_t TransThreadTask(const intptr_t* w);
int ModCntPool(intptr_t pool);

template <class P, class... A>
void TransPost(P pool, uint32_t sel, A... a) {
  MsgWords m(a...);
  TransPostW(ToWord(pool), 0, sel, m.w);
}
template <class P, class... A>
void TransPost(P pool, PostTypes t, uint32_t sel, A... a) {
  MsgWords m(a...);
  TransPostW(ToWord(pool), t.bits, sel, m.w);
}
template <class P, class... A>
void TransBlock(P pool, uint32_t sel, A... a) {
  MsgWords m(a...);
  TransBlockW(ToWord(pool), sel, m.w);
}
template <class P, class... A>
void TransThread(P pool, uint32_t sel, A... a) {
  MsgWords m(a...);
  TransThreadW(ToWord(pool), sel, m.w);
}

// Class building at load.
using BootProc = void (*)(ModuleData* bootObj, ClassData* parent);
using ClassBuildProc = void (*)(ClassData* cls);
// Leaves a boot object that builds a class once parentSig exists (at once if it does).
ModuleData* MakeBoot(uint32_t parentSig, BootProc proc);
// The usual body of a boot procedure: subclass parent as sig, store the class in
// *out, release the classes waiting for it, run build and schedule the boot
// object's disposal. Answers the class.
ClassData* ModBootClass(ModuleData* bootObj, ClassData* parent, uint32_t sig, int32_t classDataSize,
                        int32_t instanceDataSize, ClassBuildProc build, ClassData** out);
// Releases the first wave of boot procedures: called once after loading.
void ModMain();
// Ends the object system at program end, once the other threads have ended:
// disposes the built-in classes, and with them every class, and frees their
// record.
void ModExit();

// Defines a handler for sel on a class (instance method) or on its metaclass (class method).
inline void ModDefine(ClassData* cls, uint32_t sel, Handler h) { cls->send("Defn"_fc, sel, h); }
inline void ModDefineClass(ClassData* cls, uint32_t sel, Handler h) { cls->cls->send("Defn"_fc, sel, h); }

// The class published under sig (the thread's top table, then the root table), or null.
ClassData* SpineLookup(uint32_t sig);

extern ClassData* gModuleUIClass;  // '@ ui'
extern ClassData* gCatchClass;     // '@cat'
