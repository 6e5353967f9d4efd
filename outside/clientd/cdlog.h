// clientd's log: one line a call on standard error, "clientd[pid]: text".
#pragma once

void CdLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
