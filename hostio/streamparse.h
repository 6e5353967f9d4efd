// The stored backup stream (hostio/STREAMFORMAT.md) and its parser: Win32
// backup streams in, stored records out, piece by piece through a callback.
#pragma once

#include <cstdint>

#include "hostio/endian.h"
#include "hostio/pcmemory.h"
#include "hostio/pcstring.h"

namespace hostio {

constexpr unsigned kRecordHeaderSize = 60;    // stored record header
constexpr unsigned kRecordOwnSize = 40;       // our own bytes before the Win32 header
constexpr unsigned kWin32HeaderSize = 20;     // fixed head of WIN32_STREAM_ID
constexpr unsigned kRawChunkSize = 0x8000;    // data of a full encrypted-raw chunk
constexpr uint32_t kRecordTag = 0x6473692Eu;  // 'dsi.'
constexpr short kRecordVersion = 256;
constexpr uint32_t kRecordEnd = 1;            // record flags
constexpr uint32_t kRecordRaw = 2;
// Largest stream name a record may carry, in bytes; more is a damaged stream.
constexpr unsigned kMaxStreamNameBytes = 4096;
constexpr int kStreamDamaged = -3102;

// Stream ids and attributes acted on.
constexpr uint32_t kBackupData = 1, kBackupSecurity = 3, kBackupAlternate = 4,
                   kBackupObjectId = 7;
constexpr uint32_t kStreamModifiedWhenRead = 1, kStreamContainsSecurity = 2;
extern HIO_API const char16_t kAfpInfoName[];      // ":AFP_AfpInfo:$DATA"
extern HIO_API const char16_t kAfpResourceName[];  // ":AFP_Resource:$DATA"

// Fields of a stored record header (or a table entry), little-endian.
inline uint32_t RecordFlags(const unsigned char* r) {
  return uint32_t(r[8]) | uint32_t(r[9]) << 8 | uint32_t(r[10]) << 16 | uint32_t(r[11]) << 24;
}
inline uint32_t RecordField32(const unsigned char* r, int at) {
  return uint32_t(r[at]) | uint32_t(r[at + 1]) << 8 | uint32_t(r[at + 2]) << 16 |
         uint32_t(r[at + 3]) << 24;
}
inline uint32_t RecordStreamId(const unsigned char* r) { return RecordField32(r, 40); }
inline uint32_t RecordAttributes(const unsigned char* r) { return RecordField32(r, 44); }
inline uint64_t RecordSize(const unsigned char* r) { return GetLE64(r + 48); }
inline uint32_t RecordNameSize(const unsigned char* r) { return RecordField32(r, 56); }
// Writes the persist head ('dsi.', 256, 256) into the first 8 bytes of r.
HIO_API void PutRecordTag(unsigned char* r);

class StreamParseData;
// Parser callback: sets *taken to the bytes accepted; 0 or a result code.
// kind 1 header and name, 2 data, 3 an incomplete header during a replay.
using StreamParseProc = int (*)(StreamParseData* parser, int kind, const void* bytes,
                                unsigned length, unsigned* taken);

class HIO_API StreamParseData {
 public:
  // States.
  static constexpr int kHeader = 1, kName = 2, kDeliverHeader = 3, kData = 4;

  StreamParseData();
  StreamParseData(const StreamParseData&) = delete;
  StreamParseData& operator=(const StreamParseData&) = delete;

  // State 1 at position 0 with header, name and counters cleared; the table stays.
  void RestartFile();
  // RestartFile, ResetStreams, no callback, reserved words zeroed.
  void Reset();
  // Empties the record table and its ends.
  void ResetStreams();
  // Appends an entry of length bytes; its end, or null when memory fails.
  uint32_t* AddStream(unsigned length);
  // The last entry becomes length bytes long (needs an entry); its end, or null.
  uint32_t* SetLastStreamSize(unsigned length);
  // The bytes of entry index (0-based); the last entry.
  unsigned char* GetStream(int index) const;
  unsigned char* GetLastStream() const { return GetStream(GetStreamCount() - 1); }
  unsigned GetStreamSize(int index) const;
  int GetStreamCount() const { return int(ends.GetSize() / 4); }
  // Keeps entries 0..index.
  void Shorten(int index);
  // Stored length of entry index (a raw run counts one header per chunk).
  uint64_t StoredLength(int index) const;
  // *offset (stored stream) becomes the bytes a read with choice (and the
  // volatile filter when filter is 1) delivers before it.
  void FixOffset(uint64_t* offset, int choice, int filter) const;
  // Names the entry holding *offset: its id (-1 end record, 0 none), up to
  // *nameBytes bytes of name (no zero added); *offset becomes record-relative.
  void OffsetToStream(uint64_t* offset, int* streamId, char16_t* name, unsigned* nameBytes) const;

  int32_t state;
  uint64_t position;
  unsigned char header[64];
  uint32_t headerCollected;
  uint32_t nameSize;
  uint32_t nameCollected;
  uint32_t headerDelivered;
  uint64_t dataRemaining;
  uint32_t reserved[2];
  TPCString name;
  TPCMemory table;
  TPCMemory ends;
  StreamParseProc callback;
  void* context;
};

// 0 when the entry's name equals literal (A-Z folded); else the units left.
int streamNameCompare(const unsigned char* record, const char16_t* literal);
// Boolean: a record with this header and name is delivered by choice
// (1, 0, -1, -2, -3), leaving out volatile streams when filter is non-zero.
int StreamChoiceTakes(const unsigned char* header, const TPCString& name, int choice, int filter);

// The volatile filter's treatment of a security stream: byte 3 of its record
// header and byte 3 of its data (the descriptor's control flags) read as 0.
// out holds the n bytes of the current piece of this kind, as copied.
void ClearVolatileBytes(const StreamParseData* parser, int kind, unsigned char* out, unsigned n);

// What a restore does with a record: the Win32 path (win32 non-zero: NT and a
// choice other than -3) writes every record, 1; the plain path writes only the
// data of a data record, 2, drops the others, 0, and cannot write raw
// encrypted data: kNotSupportedHere.
constexpr int kNotSupportedHere = -2351;
int StreamWritePlan(const unsigned char* header, int win32);

// Feeds stored-stream bytes through the parser; 0 or the callback's result.
// position is ignored; *consumed receives the input bytes used.
HIO_API int BackupParseStreams(uint64_t position, const unsigned char* bytes, unsigned length,
                       unsigned* consumed, StreamParseData* parser);
// The same for a Win32 backup stream, building the stored form in the table;
// endRecord marks the record started in this call as the end record.
int BackupParseStreamsWin32(uint64_t position, const unsigned char* bytes, unsigned length,
                            unsigned* consumed, StreamParseData* parser, int endRecord);
// Replays the table through the callback, which stops it by a partial take;
// 0, the callback's result, or kStreamDamaged at a record the parse refused.
HIO_API int BackupSeekStreams(uint64_t target, StreamParseData* parser);

// Copying chosen streams out of a stored stream.
struct HIO_API BackupCopyData {
  const unsigned char* input;
  uint32_t inputLength;
  int32_t choice;
  uint32_t taken;
  uint32_t filter;
  uint64_t restartAt;
  uint32_t outputFilled;
  unsigned char* output;
  uint32_t outputSize;
  // Zeroes all but output and output size.
  void DoneFile();
  // DoneFile, no output.
  void Reset();
};
// Copies the chosen streams of copy->input into its output; -1 for a restart
// point above the parser's position; else 0 or a parse result. *taken: input used.
HIO_API int BackupCopyStreams(BackupCopyData* copy, StreamParseData* parser, unsigned* taken);

}  // namespace hostio
