// The run log ('@LOG'): the UTF-16 text file in which the program records what it
// did, kept near a size limit by cutting off its oldest text.
//
// Selectors ('LgCr' is a class method, the others instance methods):
//  'LgCr'(ModuleData** out, const TFileLoc*, mode): a new log on the file; mode 0
//        means kFileReadWriteShared, and the 2 bit also creates a missing file
//        (a file that exists but will not open is never replaced).
//        0, or the open error (*out null, the object disposed).
//  'LogP'(const TString* format, const intptr_t* words): appends a message; words
//        points at ten argument words (null: none), so it is sent, never posted.
//  'LogF'(const TString* format, up to nine words): 'LogP' with those words.
//  'LgSt'(TDate*): appends a time stamp "$[filetime]" (null: now).
//  'LgIn'(delta, absolute): indent += delta, or = absolute when delta is 0 (0..10
//        tabs); answers the previous indent.
//  'LgSz'(): the log's length in characters, file and pending text.
//  'LgRd'(position, int* count, char16_t* buffer): reads *count characters from
//        position; *count = those read. 0, kErrLogEnd when the log ended first, or
//        a file error. Damage found is cut off after a copy of the file is saved.
//  'LgCl'(): empties the log.
//  'LgSO'(flags, size): bit 0 of flags saves every message at once; size is
//        rounded up to a multiple of 32,768 and becomes the limit (0 or less:
//        unchanged; at most 1 GiB).
//  'lgSv'(factor): writes the pending text; cuts the file back to nine tenths of
//        the limit first when it would pass factor x limit. 0 or a file error.
//  'Timr'(): the five-minute tick: a damage report waiting, then 'lgSv'(2).
// Notices, posted to the pool keyed by the log:
//  'XLgC'(log, 0) after a message (coalesced); 'XLgC'(log, 1) after a cut or a
//  clear (replaces a queued one); 'XLgS'(log, position) after a stamp and after the
//  first message of a section, position = the length before the change.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/objects.h"
#include "spine/words.h"

extern ClassData* gLogClass;

// 'LgRd': the log ended before the count asked for.
constexpr int kErrLogEnd = -1114;
// Size limit of a new log, in bytes.
constexpr int64_t kLogDefaultLimit = 307200;

// Makes a log on the file at location ('LgCr'); 0 or the error, *out null on failure.
int LogCreate(ModuleData** out, const TFileLoc* location, int mode);

// The current log of the calling task (Lookup('ThLg')), or null.
ModuleData* LogCurrent();

// Appends format filled with ten words at words to log (null: the current log).
// A null format takes the format from words[0] and the words from words[1].
// Nothing happens without a log.
void LogfV(ModuleData* log, const TString* format, const intptr_t* words);
template <class... A>
void Logf(const TString* format, A... a) {
  MsgWords m(a...);
  LogfV(nullptr, format, m.w);
}
template <class... A>
void Logf(ModuleData* log, const TString* format, A... a) {
  MsgWords m(a...);
  LogfV(log, format, m.w);
}

// Writes the pending text of log (null: the current log); 0, or a file error.
intptr_t LogSave(ModuleData* log = nullptr);

// Logs the message to the current log, if any, then always raises an alert of
// kind 17 with the same text. Null format: as LogfV.
void LogErrorV(const TString* format, const intptr_t* words);
template <class... A>
void LogError(const TString* format, A... a) {
  MsgWords m(a...);
  LogErrorV(format, m.w);
}

// Changes the current log's indent ('LgIn'); the previous indent, 0 without a log.
int LogIndent(int delta, int absolute);

// Stamps the current log with date (null: now).
void LogSetStamp(TDate* date);
