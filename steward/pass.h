// The system-database restore pass: puts the database files that an offline
// restore left in the work folders of the Windows folder in place, registers
// them with the databases' own restore calls, restores the COM+ registration
// database, cleans up and tells the outcome (hand-off files: HANDOFF.md).
#pragma once

// Databases in steward's numbering.
enum : int { kStwActiveDirectory = 0, kStwCertificates = 1, kStwComRegistration = 2 };

// The platform flag: the Windows NT family (the version word's top bit
// clear). The databases are bound, and the service calls run, only there.
bool StwIsNT();

// One pass over the three databases; logOn writes steward.log. Failures are
// logged and boxed per database; the pass always goes on.
void StwRestorePass(bool logOn);

// Restores one database when its info file is there. *found: the info file
// exists; *report: show the result box. Answers 0 or the Windows error or COM
// result; 126 or 127 when its library or an entry point is missing, 5 when the
// info file names a target outside "DbLocation" and "LogLocation" other than
// the database's own hand-off file in the Windows folder.
int hsvcWin2kDbRestore(int kind, int* found, int* report, int rebootPending);
