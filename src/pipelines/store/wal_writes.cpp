#include "pipelines/store/wal_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace vantrel::sql {
namespace batched_log {
namespace {

// SQLite writes each log frame as two writes, its 24-byte header and then its
// page, so a commit of a few pages cost a dozen system calls. Here the frames
// of a transaction are kept and written in one call when the frame that
// commits it is complete, which is still before SQLite tells any reader of
// the file that the commit is there. What reaches the file, and when it can
// be seen, stays the same; a process killed while frames are kept had not
// committed them yet.
constexpr int kFrameHeaderBytes = 24;
constexpr sqlite3_int64 kLogHeaderBytes = 32;
constexpr std::size_t kMostKept = 1 << 20;
constexpr std::size_t kMostWritten = 1 << 16;

struct Kept {
  const sqlite3_io_methods* real = nullptr;
  std::vector<char> bytes;
  sqlite3_int64 start = 0;
  bool commit_frame = false;  // the last header written ends a transaction
  sqlite3_int64 end = 0;      // where the next new frame goes
};

sqlite3_vfs* g_real = nullptr;
int g_kept_offset = 0;  // where Kept lies behind the real file's own state
sqlite3_vfs g_vfs;
sqlite3_io_methods g_log_methods;

Kept& kept(sqlite3_file* file) { return *reinterpret_cast<Kept*>(reinterpret_cast<char*>(file) + g_kept_offset); }

int write_kept(sqlite3_file* file) {
  Kept& k = kept(file);
  if (k.bytes.empty()) return SQLITE_OK;
  // SQLite's own write takes fewer than 128 KiB at a time.
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < k.bytes.size() && rc == SQLITE_OK; done += kMostWritten) {
    const std::size_t amount = std::min(kMostWritten, k.bytes.size() - done);
    rc = k.real->xWrite(file, k.bytes.data() + done, static_cast<int>(amount),
                        k.start + static_cast<sqlite3_int64>(done));
  }
  k.bytes.clear();
  k.commit_frame = false;
  return rc;
}

std::uint32_t big_endian_32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  Kept& k = kept(file);
  if (offset == 0) k.end = 0;  // the log starts over
  if (offset < k.end) {
    // Written again within the transaction (a page, or the headers SQLite
    // sums again before it commits): straight through, after what came before.
    if (const int rc = write_kept(file); rc != SQLITE_OK) return rc;
    return k.real->xWrite(file, data, amount, offset);
  }
  if (!k.bytes.empty() && offset != k.start + static_cast<sqlite3_int64>(k.bytes.size())) {
    if (const int rc = write_kept(file); rc != SQLITE_OK) return rc;
  }
  if (k.bytes.empty()) k.start = offset;
  k.end = offset + amount;
  const char* bytes = static_cast<const char*>(data);
  k.bytes.insert(k.bytes.end(), bytes, bytes + amount);
  if (amount == kFrameHeaderBytes && offset >= kLogHeaderBytes) {
    // A frame's header: a database size other than 0 marks a commit.
    k.commit_frame = big_endian_32(bytes + 4) != 0;
    return SQLITE_OK;
  }
  if (k.commit_frame || k.bytes.size() >= kMostKept) return write_kept(file);
  return SQLITE_OK;
}

// Every other use of the log sees what was written before it.
int log_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = write_kept(file); rc != SQLITE_OK) return rc;
  return kept(file).real->xRead(file, data, amount, offset);
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = write_kept(file); rc != SQLITE_OK) return rc;
  Kept& k = kept(file);
  k.end = std::min(k.end, size);
  return k.real->xTruncate(file, size);
}

int log_sync(sqlite3_file* file, int flags) {
  if (const int rc = write_kept(file); rc != SQLITE_OK) return rc;
  return kept(file).real->xSync(file, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = write_kept(file); rc != SQLITE_OK) return rc;
  return kept(file).real->xFileSize(file, size);
}

int log_close(sqlite3_file* file) {
  const int kept_rc = write_kept(file);
  Kept& k = kept(file);
  const int rc = k.real->xClose(file);
  k.~Kept();
  return kept_rc != SQLITE_OK ? kept_rc : rc;
}

int log_lock(sqlite3_file* file, int level) { return kept(file).real->xLock(file, level); }
int log_unlock(sqlite3_file* file, int level) { return kept(file).real->xUnlock(file, level); }
int log_check_reserved(sqlite3_file* file, int* out) { return kept(file).real->xCheckReservedLock(file, out); }

int log_file_control(sqlite3_file* file, int op, void* arg) {
  if (const int rc = write_kept(file); rc != SQLITE_OK) return rc;
  return kept(file).real->xFileControl(file, op, arg);
}

int log_sector_size(sqlite3_file* file) { return kept(file).real->xSectorSize(file); }
int log_device(sqlite3_file* file) { return kept(file).real->xDeviceCharacteristics(file); }

int log_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return kept(file).real->xShmMap(file, region, size, extend, out);
}
int log_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return kept(file).real->xShmLock(file, offset, n, flags);
}
void log_shm_barrier(sqlite3_file* file) { kept(file).real->xShmBarrier(file); }
int log_shm_unmap(sqlite3_file* file, int delete_flag) { return kept(file).real->xShmUnmap(file, delete_flag); }

int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (const int rc = write_kept(file); rc != SQLITE_OK) return rc;
  return kept(file).real->xFetch(file, offset, amount, out);
}
int log_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return kept(file).real->xUnfetch(file, offset, page);
}

// The file's own state comes first, so every file but the log is the real
// one, untouched; the log gets methods that keep its frames.
int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = g_real->xOpen(g_real, name, file, flags, out_flags);
  if (rc != SQLITE_OK || !(flags & SQLITE_OPEN_WAL) || !file->pMethods) return rc;
  const sqlite3_io_methods* real = file->pMethods;
  // Only methods of the shape this wraps: any other log is left as it is.
  if (real->iVersion < 3) return rc;
  new (&kept(file)) Kept{.real = real};
  file->pMethods = &g_log_methods;
  return rc;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real->xFullPathname(g_real, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { g_real->xDlError(g_real, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* name))(void) { return g_real->xDlSym(g_real, handle, name); }
void vfs_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return g_real->xRandomness(g_real, size, out); }
int vfs_sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int vfs_last_error(sqlite3_vfs*, int size, char* out) {
  return g_real->xGetLastError ? g_real->xGetLastError(g_real, size, out) : 0;
}
int vfs_current_time_64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace
}  // namespace batched_log

const char* batched_log_vfs() {
  using namespace batched_log;
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (!g_real || g_real->iVersion < 2 || !g_real->xCurrentTimeInt64) return;
    g_kept_offset = (g_real->szOsFile + 7) & ~7;
    g_log_methods = sqlite3_io_methods{
        3,           log_close,      log_read,       log_write,          log_truncate,        log_sync,
        log_file_size, log_lock,     log_unlock,     log_check_reserved, log_file_control,    log_sector_size,
        log_device,  log_shm_map,    log_shm_lock,   log_shm_barrier,    log_shm_unmap,       log_fetch,
        log_unfetch};
    g_vfs = sqlite3_vfs{};
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = g_kept_offset + static_cast<int>(sizeof(Kept));
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "vantrel-batched-log";
    g_vfs.xOpen = open_file;
    g_vfs.xDelete = vfs_delete;
    g_vfs.xAccess = vfs_access;
    g_vfs.xFullPathname = vfs_full_pathname;
    g_vfs.xDlOpen = vfs_dl_open;
    g_vfs.xDlError = vfs_dl_error;
    g_vfs.xDlSym = vfs_dl_sym;
    g_vfs.xDlClose = vfs_dl_close;
    g_vfs.xRandomness = vfs_randomness;
    g_vfs.xSleep = vfs_sleep;
    g_vfs.xCurrentTime = vfs_current_time;
    g_vfs.xGetLastError = vfs_last_error;
    g_vfs.xCurrentTimeInt64 = vfs_current_time_64;
    ready = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  });
  return ready ? g_vfs.zName : nullptr;
}

}  // namespace vantrel::sql
