// The file of one restored hive or database file: create, positioned
// writes, size at the close.
#include "courier/ptrestore.h"

#include <algorithm>

#include "courier/pt.h"
#include "hostio/fsnode.h"

using namespace hostio;

namespace {
constexpr int kBuffer = 32768;
constexpr unsigned kReadWrite = 3;
}  // namespace

void PtRestoreEnd() { PtExit(kPtProtocol); }

PtRestoreFile::PtRestoreFile() : m_buffer(kBuffer) {}

int PtRestoreFile::Begin(const TPCFileLoc& target) {
  Stop();
  m_target = target;
  m_position = 0;
  const int r = m_file.Create(&m_target, kReadWrite);
  if (r == 0) {
    // The create only proves the target and empties it; Header reopens the file when data arrives.
    m_file.Close();
    m_restoring = true;
  }
  return r;
}

int PtRestoreFile::Header(uint64_t offset) {
  // A smaller offset rewinds and overwrites. At position 100, offset 60 moves back to 60, while
  // 101 would leave a hole and drops the file.
  if (offset > m_position) {
    Discard();
    return kPtRestoreGap;
  }
  m_position = offset;
  int r = 0;
  if (!m_file.IsValid()) r = m_file.Open(&m_target, kReadWrite);
  if (r == 0) r = m_file.SetPosFromBegin(m_position);
  if (r != 0) Discard();
  return r;
}

int PtRestoreFile::Take(int32_t count) {
  if (!m_restoring) {
    // The bytes are still read off the stream, so that the next message starts where it should.
    PtReadData(nullptr, count);
    return 0;
  }
  uint64_t at = 0;
  int r = m_file.GetPosition(&at);
  if (r == 0 && at != m_position) r = m_file.SetPosFromBegin(m_position);
  while (r == 0 && count > 0) {
    const int32_t got = PtReadData(m_buffer.data(), std::min(count, kBuffer));
    if (got <= 0) break;
    // Counted off before the write, so that after a failure count holds just the unread bytes. If
    // the first write of 40000 fails, 32768 are already read and 7232 are skipped below.
    count -= got;
    unsigned n = unsigned(got);
    r = m_file.Write(&n, m_buffer.data());
    m_position += n;
    // A short write without an error code counts as a failure.
    if (r == 0 && n != unsigned(got)) r = -1;
  }
  if (r != 0) {
    if (count > 0) PtReadData(nullptr, count);
    Discard();
  }
  return r;
}

bool PtRestoreFile::Close(uint64_t* size) {
  m_file.Close();
  if (!m_restoring) return false;
  m_restoring = false;
  VPcFsNodeInfo info;
  *size = m_target.GetInfo(&info, 1) == 0 ? info.m_size1 : 0;
  return true;
}

void PtRestoreFile::Stop() {
  m_file.Close();
  m_restoring = false;
}

void PtRestoreFile::Discard() {
  Stop();
  // Stop keeps m_target, so the path is still known here, and the file is closed before it is
  // deleted.
  if (m_target.IsValid()) m_target.Delete(1);
}
