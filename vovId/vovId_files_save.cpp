// Files: saving outputs whole. A save writes a temporary file beside its
// target and renames it over the target only once it is complete, so that a
// failed save never costs the previous file; outputs still being written are
// removed when the process ends before they are complete.
#include "vovId_private.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

int Zv_remove_incomplete(const char *path) {
  // Only a regular file holds what the writer wrote; a device, FIFO, folder
  // or link named by the path belongs to someone else.
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return remove(path);
}

// ---------------------------------------------------------------------------
// Outputs removed at exit unless complete
// ---------------------------------------------------------------------------

namespace {

// An output being written and the process that writes it: a child made by
// fork inherits the list, but removes only its own outputs when it ends.
struct Guarded {
  char *path;
  pid_t owner;
};

// A program writes few outputs at a time, so a plain array serves. Saves may
// run on several threads at once: the list has a lock.
std::mutex Zvs_incomplete_lock;
Guarded *Zvs_incomplete = nullptr;
int Zvs_incomplete_count = 0;
bool Zvs_incomplete_hooked = false;

void remove_incomplete_outputs() {
  std::lock_guard<std::mutex> hold(Zvs_incomplete_lock);
  pid_t self = getpid();
  for (int i = 0; i < Zvs_incomplete_count; i++)
    if (Zvs_incomplete[i].owner == self) Zv_remove_incomplete(Zvs_incomplete[i].path);
}

// Adds path to the outputs removed at exit; false (errno ENOMEM) when there
// is no memory to remember it.
bool guard_output(const char *path) {
  std::lock_guard<std::mutex> hold(Zvs_incomplete_lock);
  pid_t self = getpid();
  for (int i = 0; i < Zvs_incomplete_count; i++)
    if (Zvs_incomplete[i].owner == self && strcmp(Zvs_incomplete[i].path, path) == 0) return true;
  if (!Zvs_incomplete_hooked) {
    if (atexit(remove_incomplete_outputs) != 0) {
      errno = ENOMEM;
      return false;
    }
    Zvs_incomplete_hooked = true;
  }
  char *copy = strdup(path);
  if (copy == nullptr) return false;
  auto *grown = static_cast<Guarded *>(
      realloc(Zvs_incomplete, sizeof *Zvs_incomplete * (static_cast<size_t>(Zvs_incomplete_count) + 1)));
  if (grown == nullptr) {
    free(copy);
    return false;
  }
  Zvs_incomplete = grown;
  Zvs_incomplete[Zvs_incomplete_count++] = {copy, self};
  return true;
}

void unguard_output(const char *path) {
  std::lock_guard<std::mutex> hold(Zvs_incomplete_lock);
  pid_t self = getpid();
  for (int i = 0; i < Zvs_incomplete_count; i++) {
    if (Zvs_incomplete[i].owner != self || strcmp(Zvs_incomplete[i].path, path) != 0) continue;
    free(Zvs_incomplete[i].path);
    Zvs_incomplete[i] = Zvs_incomplete[--Zvs_incomplete_count];
    return;
  }
}

}  // namespace

void Zv_remove_incomplete_at_exit(const char *path) {
  if (guard_output(path)) return;
  // Without room to remember it, the output cannot be guarded: it goes now.
  Zv_remove_incomplete(path);
  innerZv_no_memory();
}

void Zv_output_complete(const char *path) { unguard_output(path); }

// ---------------------------------------------------------------------------
// Atomic replacement
// ---------------------------------------------------------------------------

struct Zv_replacement {
  char *target;  // the file the save replaces: the given path, its links followed
  char *path;    // where the writer writes: a temporary file, or the target itself
  bool direct;    // the writer writes to the target itself
  bool guarded;   // path is removed at exit unless the save ends first
  bool replaces;  // a previous file is there, which the commit replaces
};

namespace {

// Symbolic links followed before the chain counts as a loop, as the kernel does.
constexpr int kMostLinks = 40;
// Attempts at a free temporary name before giving up.
constexpr int kNameAttempts = 100;
// Bytes of the target's name kept in the temporary name, which must stay
// within the file system's limit of 255 bytes per name.
constexpr size_t kNameBytesKept = 200;

char *copy_text(const char *text, size_t length) {
  char *copy = static_cast<char *>(malloc(length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Length of the folder part of path, its last '/' included (0: no folder).
size_t folder_length(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// The file that path names once every symbolic link of the last component is
// followed (a link's relative target is relative to the link's folder); it may
// not exist yet. A new string, or null with errno set (ELOOP, ENOMEM).
char *follow_links(const char *path) {
  char *current = copy_text(path, strlen(path));
  for (int hops = 0; current != nullptr; hops++) {
    struct stat st;
    if (lstat(current, &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (hops == kMostLinks) {
      free(current);
      errno = ELOOP;
      return nullptr;
    }
    char link[PATH_MAX];
    ssize_t got = readlink(current, link, sizeof link);
    if (got < 0 || got == static_cast<ssize_t>(sizeof link)) {
      // Unreadable: the kernel will say why when the file is opened.
      return current;
    }
    size_t keep = link[0] == '/' ? 0 : folder_length(current);
    char *next = static_cast<char *>(malloc(keep + static_cast<size_t>(got) + 1));
    if (next != nullptr) {
      memcpy(next, current, keep);
      memcpy(next + keep, link, static_cast<size_t>(got));
      next[keep + static_cast<size_t>(got)] = '\0';
    }
    free(current);
    current = next;
  }
  return nullptr;
}

// A name for the temporary file, different in every call and process: the
// target's folder, a dot, the target's name and six letters or digits.
void temporary_name(char *name, const char *target, uint64_t attempt) {
  static std::atomic<uint64_t> calls{0};
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15ull ^ calls.fetch_add(1) * 0xbf58476d1ce4e5b9ull ^
               static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 30 ^ attempt << 48;
  // splitmix64's finaliser spreads every input bit over the result.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t folder = folder_length(target);
  size_t base = strlen(target + folder);
  if (base > kNameBytesKept) base = kNameBytesKept;
  char *at = name;
  memcpy(at, target, folder);
  at += folder;
  *at++ = '.';
  memcpy(at, target + folder, base);
  at += base;
  *at++ = '.';
  for (int i = 0; i < 6; i++, x /= 62) *at++ = letters[x % 62];
  *at = '\0';
}

// Gives the file open at fd the owner and group of `existing` where the
// process may: another owner is beyond an ordinary user, who may still give
// the group when a member of it. Otherwise the file stays the process's.
// The owner comes before the mode, as a change of owner clears the
// set-user-ID bits that the mode then restores.
void keep_owner(int fd, const struct stat &existing) {
  if (fchown(fd, existing.st_uid, existing.st_gid) == 0) return;
  if (fchown(fd, static_cast<uid_t>(-1), existing.st_gid) == 0) return;
}

// Creates a new, empty temporary file beside target, with the permissions
// (and, where the process may give them, the owner) of `existing` when the
// target exists. Returns its name, or null with errno set.
char *create_temporary(const char *target, const struct stat *existing) {
  char *name = static_cast<char *>(malloc(strlen(target) + 9));
  if (name == nullptr) return nullptr;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; attempt++) {
    temporary_name(name, target, static_cast<uint64_t>(attempt));
    // Opened for reading only: nothing is written through this descriptor,
    // so closing it cannot lose anything. The umask and the folder's default
    // ACL apply, as for a file fopen would create.
    fd = open(name, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    free(name);
    return nullptr;
  }
  if (existing != nullptr) {
    keep_owner(fd, *existing);
    if (fchmod(fd, existing->st_mode & 07777) != 0) {
      int error = errno;
      close(fd);
      unlink(name);
      free(name);
      errno = error;
      return nullptr;
    }
  }
  close(fd);
  return name;
}

bool is_stream_namespace(const char *path) {
  return strncmp(path, "/dev/", 5) == 0 || strncmp(path, "/proc/", 6) == 0;
}

void release(Zv_replacement *r) {
  if (r->guarded) unguard_output(r->path);
  if (r->path != r->target) free(r->path);
  free(r->target);
  free(r);
}

}  // namespace

Zv_replacement *Zv_replace_begin(const char *path) {
  // An empty path names no file, as for fopen (and no temporary file is made
  // in the current folder for it).
  if (path[0] == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  auto *r = static_cast<Zv_replacement *>(calloc(1, sizeof(Zv_replacement)));
  if (r == nullptr) return nullptr;
  // Devices, FIFOs and the streams under /dev and /proc (/dev/stdout) are
  // written as they are: there is no file to replace.
  struct stat named;
  bool exists = stat(path, &named) == 0;
  if (is_stream_namespace(path) || (exists && !S_ISREG(named.st_mode))) {
    r->target = r->path = copy_text(path, strlen(path));
    r->direct = true;
    if (r->target == nullptr) {
      free(r);
      return nullptr;
    }
    return r;
  }
  r->target = follow_links(path);
  if (r->target == nullptr) {
    int error = errno;
    free(r);
    errno = error;
    return nullptr;
  }
  struct stat st;
  exists = stat(r->target, &st) == 0 && S_ISREG(st.st_mode);
  // A file the process may not write stays as it is, as it would for fopen.
  if (exists && access(r->target, W_OK) != 0) {
    int error = errno;
    release(r);
    errno = error;
    return nullptr;
  }
  r->replaces = exists;
  r->path = create_temporary(r->target, exists ? &st : nullptr);
  if (r->path == nullptr) {
    int error = errno;
    // A folder that admits no new file may still hold a writable target: it
    // is then written in place, as fopen would write it.
    if (exists && (error == EACCES || error == EPERM)) {
      r->path = r->target;
      r->direct = true;
    } else {
      release(r);
      errno = error;
      return nullptr;
    }
  }
  r->guarded = guard_output(r->path);
  if (!r->guarded) {
    if (!r->direct) unlink(r->path);
    release(r);
    errno = ENOMEM;
    return nullptr;
  }
  return r;
}

const char *Zv_replace_path(const Zv_replacement *r) { return r->path; }

FILE *Zv_replace_fopen(Zv_replacement *r, const char *mode) {
  if (r->direct) return fopen(r->path, mode);
  // The temporary file is opened as it is, empty: truncating it (as fopen's
  // "w" would) makes some file systems start writing it back at the close,
  // which costs the save time for nothing.
  int flags = (strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NOFOLLOW;
  if (mode[0] == 'a') flags |= O_APPEND;
  int fd = open(r->path, flags);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, mode);
  if (f == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

int Zv_replace_commit(Zv_replacement *r) {
  if (r->direct) {
    release(r);
    return 0;
  }
  // Where the new file replaces a previous one, its data reach the disk
  // before the name moves: after a crash the name gives either the previous
  // file or the new one whole, never a new one whose data were lost (some file
  // systems write the data of a renamed file later than the rename), and a
  // write-back error the close could not report fails the save here, while
  // the previous file is still in place. A new file has nothing to protect and
  // is not synchronised. Nor is the folder: after a crash the name may still
  // give the previous file, which is whole too.
  bool ok = true;
  int error = 0;
  if (r->replaces) {
    int fd = open(r->path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    ok = fd >= 0 && fsync(fd) == 0;
    error = errno;
    if (fd >= 0) close(fd);
  }
  if (ok && rename(r->path, r->target) == 0) {
    release(r);
    return 0;
  }
  if (ok) error = errno;
  unlink(r->path);
  release(r);
  errno = error;
  return -1;
}

void Zv_replace_cancel(Zv_replacement *r) {
  int error = errno;
  if (r->direct)
    Zv_remove_incomplete(r->path);
  else
    unlink(r->path);
  release(r);
  errno = error;
}
