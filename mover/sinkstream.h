// What the file-writer and compare sinks share: the parser of the pipe token stream
// (TOKENS.md) that hands each file's header, run heads and data to its sink, the
// sinks' reports, and the end of a run.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "mover/pipe.h"
#include "tree/tree.h"

// The parser's state between 'Pipf' calls: a header or run head split across pipe
// fills is resumed. Used on the sink's thread only.
class SinkStream {
 public:
  virtual ~SinkStream() = default;
  // Takes what the pipe holds until too little is left for the state: headers
  // whole, run data in whole 512-byte blocks while flag is kPipeRoom and all of it
  // at the end of a run or of the stream. The events below may end the run.
  void Parse(TPipe* p, int flag);
  // Back to expecting a token.
  void Restart() { state_ = kExpectToken; }

  LeadFile lead;  // the current file's header and buffer
  LeadFork fork;  // the current run's head

 protected:
  // The 76 bytes of a header were read.
  virtual void OnHead() = 0;
  // The header's buffer was read.
  virtual void OnFile() = 0;
  // A run head was read.
  virtual void OnFork() = 0;
  // Data of the current run; the parser consumes it after the call.
  virtual void OnData(uint8_t* bytes, int n) = 0;
  virtual void OnTail() = 0;
  // A header no reader can take (code kLeadDamaged or kPipeNoMemory).
  virtual void OnBadHead(int code) = 0;
  // A word that is no token; the parser stays where it is.
  virtual void OnBadToken(int32_t word) = 0;

 private:
  enum { kExpectToken = 1, kFileHead, kForkHead, kForkData, kFileBuffer };
  int state_ = kExpectToken;
};

// Reports a failure to the execution ('EnEf'(cls, text)) with the text of key in
// the pipeline's group made with the words; nothing without an execution.
void SinkReportW(ModuleData* execution, int cls, uint32_t key, const intptr_t* words);
template <class... A>
void SinkReport(ModuleData* execution, int cls, uint32_t key, A... a) {
  const intptr_t words[10] = {intptr_t(a)...};
  SinkReportW(execution, cls, key, words);
}

// Ends the run: task 'EnOp' answers code.
[[noreturn]] void SinkEndRun(int code);

// The index of the entry of node in a list of folder pairs whose entry 0 is the
// search sentinel, searched from the last entry down: 0 when absent.
template <class List>
int32_t SinkFindPair(List& pairs, int32_t node) {
  pairs[0].node = node;
  int32_t i = pairs.Count() - 1;
  while (pairs[i].node != node) --i;
  return i;
}

// A node's path as reports show it ('Tmph' with flags 2).
TString SinkPath(ModuleData* tree, int32_t node);
// A folder's parent in the tree, 0 for the root.
int32_t SinkParent(ModuleData* tree, int32_t folder);
// A fetched file's catalog size (0 for a folder).
inline uint64_t SinkFileSize(const TreeNodeInfo& rec) { return rec.file ? rec.file->size : 0; }
// A fetched node's check value: 0 (none) for a folder, whose record keeps no file part.
inline uint64_t SinkFileCheck(const TreeNodeInfo& rec) {
  return rec.file && int32_t(rec.words[8]) > 0 ? rec.file->check : 0;
}
