// Output sets committed all or nothing. The outputs of a run are written into
// a staging folder inside the output folder and take their names only when
// every one is complete; the set's record (a file listing its members) lets
// the next run replace the whole set, earlier members it no longer writes
// included.
//
// The commit, with termination signals held back:
//   1. the record of the new set is written into the staging folder
//      (STAGE/.vovId-set), each member with its file's identity (inode, size,
//      modification time), so that later only files this set wrote are ever
//      taken for its own;
//   2. STAGE/.vovId-previous is made: the commit has begun;
//   3. the files now at the new names, the previous set's members that the new
//      set lacks (when they are still the files that set wrote) and the old
//      record move into it;
//   4. the new outputs take their names;
//   5. the record takes its name: the commit point;
//   6. the previous files are removed with the staging folder.
// A failure before the commit point moves everything back. A process killed
// in between leaves its staging folder; the next set begun in that folder sees
// that the owner is gone and rolls its commit back (before the commit point:
// the record is still staged) or finishes it (after), then removes the folder.
// A staging folder's name holds its owner: process id and start time, the
// boot and the host, so that folders of live runs, here or on another host
// sharing the folder, are never touched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vovId_private.h"

namespace {

const char kStagePrefix[] = ".vovId-outputs-";
const char kRecordInStage[] = ".vovId-set";
const char kPrevious[] = ".vovId-previous";
const char kRecordHeading[] = "vovId output set";

// A file's identity: the set takes a file for its own only while it has all
// three as recorded.
struct Identity {
  unsigned long long inode = 0;
  long long size = -1;
  long long seconds = 0, nanoseconds = 0;
  bool operator==(const Identity &o) const {
    return inode == o.inode && size == o.size && seconds == o.seconds && nanoseconds == o.nanoseconds;
  }
};

bool identity_of(const std::string &path, Identity *id) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id->inode = st.st_ino;
  id->size = st.st_size;
  id->seconds = st.st_mtim.tv_sec;
  id->nanoseconds = st.st_mtim.tv_nsec;
  return true;
}

// ---------------------------------------------------------------------------
// Owners of staging folders
// ---------------------------------------------------------------------------

// Reads a small file whole into buffer (NUL-terminated); false when it cannot.
bool read_small(const char *path, char *buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  while (used + 1 < size) {
    ssize_t got = read(fd, buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  buffer[used] = '\0';
  return used > 0;
}

// The start time of a process in clock ticks since boot (field 22 of its
// stat file, counted after the command name's closing parenthesis); 0 when
// unknown.
unsigned long long start_time(pid_t pid) {
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (!read_small(path, text, sizeof text)) return 0;
  const char *p = strrchr(text, ')');
  if (p == nullptr) return 0;
  for (int field = 2; field < 22 && p != nullptr; field++) p = strchr(p + 1, ' ');
  return p != nullptr ? strtoull(p + 1, nullptr, 10) : 0;
}

uint64_t fnv1a(const char *text) {
  uint64_t h = 1469598103934665603ull;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++)
    h = (h ^ *p) * 1099511628211ull;
  return h;
}

// This process as the owner of a staging folder: "PID-START-BOOT-HOST", the
// boot id's 32 hex digits (zeros when unknown) and a hash of the host name.
struct Owner {
  long pid = 0;
  unsigned long long start = 0;
  char boot[33] = {0};
  unsigned long long host = 0;
};

Owner this_process() {
  Owner o;
  o.pid = static_cast<long>(getpid());
  o.start = start_time(getpid());
  char text[128];
  int used = 0;
  if (read_small("/proc/sys/kernel/random/boot_id", text, sizeof text))
    for (const char *p = text; *p != '\0' && used < 32; p++)
      if ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) o.boot[used++] = *p;
  if (used != 32) memset(o.boot, '0', 32);
  o.boot[32] = '\0';
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  o.host = fnv1a(host);
  return o;
}

// Parses a staging folder's name; false when it is not one.
bool owner_of(const char *name, Owner *o) {
  if (strncmp(name, kStagePrefix, sizeof kStagePrefix - 1) != 0) return false;
  char boot[33];
  int consumed = 0;
  if (sscanf(name + sizeof kStagePrefix - 1, "%ld-%llu-%32[0-9a-f]-%16llx-%*6[A-Za-z0-9]%n", &o->pid, &o->start, boot,
             &o->host, &consumed) != 4 ||
      consumed == 0 || name[sizeof kStagePrefix - 1 + static_cast<size_t>(consumed)] != '\0' || strlen(boot) != 32)
    return false;
  memcpy(o->boot, boot, sizeof boot);
  return true;
}

// True only when the owner is surely gone: on this host, and either another
// boot, or no process of that id, or one started at another time. A folder of
// another host, or of an unknown boot, is never judged.
bool owner_is_gone(const Owner &owner, const Owner &me) {
  if (owner.host != me.host) return false;
  const char zeros[] = "00000000000000000000000000000000";
  if (strcmp(me.boot, zeros) == 0 || strcmp(owner.boot, zeros) == 0) return false;
  if (strcmp(owner.boot, me.boot) != 0) return true;
  if (owner.pid <= 0) return false;
  if (kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH) return true;
  const unsigned long long now = start_time(static_cast<pid_t>(owner.pid));
  return owner.start != 0 && now != 0 && now != owner.start;
}

// ---------------------------------------------------------------------------
// Folder operations that a signal handler may make too (no allocation)
// ---------------------------------------------------------------------------

// Removes the regular files and links in a folder, then the folder (when
// empty); the folder is read with getdents64 into a buffer here. Subfolders
// named kPrevious are emptied the same way first.
void remove_stage(const char *folder) {
  for (int round = 0; round < 100; round++) {
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    alignas(dirent64) char entries[8192];
    ssize_t got;
    while ((got = getdents64(fd, entries, sizeof entries)) > 0) {
      for (ssize_t at = 0; at < got;) {
        const dirent64 *e = reinterpret_cast<const dirent64 *>(entries + at);
        at += e->d_reclen;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (e->d_type == DT_DIR) {
          if (strcmp(e->d_name, kPrevious) != 0) continue;
          char inner[PATH_MAX];
          if (snprintf(inner, sizeof inner, "%s/%s", folder, e->d_name) < static_cast<int>(sizeof inner))
            remove_stage(inner);
          continue;
        }
        unlinkat(fd, e->d_name, 0);
      }
    }
    close(fd);
    if (rmdir(folder) == 0 || errno == ENOENT) return;
  }
}

// Moves from to to unless to exists; false when it was not moved.
bool move_no_replace(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: link, then unlink.
  if (link(from, to) != 0) return false;
  unlink(from);
  return true;
}

// ---------------------------------------------------------------------------
// The sets of this process, for exit and signal handlers
// ---------------------------------------------------------------------------

constexpr int kMaxLive = 32;
struct Live {
  volatile sig_atomic_t used;
  pid_t owner;
  char stage[PATH_MAX];
};
Live live_sets[kMaxLive];
std::mutex live_lock;
bool hooked = false;

const int kCleanedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
const int kHeldSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};

void remove_live_stages() {
  const pid_t me = getpid();
  for (Live &l : live_sets)
    if (l.used && l.owner == me) {
      remove_stage(l.stage);
      l.used = 0;
    }
}

void on_signal(int signal) {
  remove_live_stages();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// Installs the exit handler, once, and the signal handlers where the
// signals are left to their default action; false when the exit handler
// cannot be had.
bool hook() {
  std::lock_guard<std::mutex> guard(live_lock);
  if (!hooked) {
    if (atexit(remove_live_stages) != 0) return false;
    hooked = true;
  }
  for (int s : kCleanedSignals) {
    struct sigaction now;
    if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_DFL && !(now.sa_flags & SA_SIGINFO)) {
      struct sigaction mine;
      memset(&mine, 0, sizeof mine);
      mine.sa_handler = on_signal;
      sigemptyset(&mine.sa_mask);
      sigaction(s, &mine, nullptr);
    }
  }
  return true;
}

// Registers a staging folder (allocating nothing); false when the table is full.
bool register_stage(const char *stage, int *slot) {
  std::lock_guard<std::mutex> guard(live_lock);
  for (int i = 0; i < kMaxLive; i++)
    if (!live_sets[i].used) {
      live_sets[i].owner = getpid();
      snprintf(live_sets[i].stage, sizeof live_sets[i].stage, "%s", stage);
      // A handler that sees the entry used sees its path complete.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      live_sets[i].used = 1;
      *slot = i;
      return true;
    }
  return false;
}

void unregister_stage(int slot) {
  std::lock_guard<std::mutex> guard(live_lock);
  live_sets[slot].used = 0;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct Member {
  std::string name;
  Identity id;
};

// What reading a record found.
enum class Record { kRead, kNone, kUnreadable };

// Reads a record: its own name and its members. kNone when there is no file
// or it is not a record; kUnreadable (errno set) when it could not be read.
Record read_record(const std::string &path, std::string *record_name, std::vector<Member> *members) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return errno == ENOENT || errno == ENOTDIR || errno == EISDIR ? Record::kNone : Record::kUnreadable;
  char line[4096];
  bool ok = fgets(line, sizeof line, f) != nullptr && strncmp(line, kRecordHeading, sizeof kRecordHeading - 1) == 0 &&
            strcmp(line + sizeof kRecordHeading - 1, "\n") == 0;
  while (ok && fgets(line, sizeof line, f) != nullptr) {
    size_t length = strlen(line);
    if (length == 0 || line[length - 1] != '\n') {
      ok = false;
      break;
    }
    line[--length] = '\0';
    char *tab = strchr(line, '\t');
    if (tab == nullptr) {
      ok = false;
      break;
    }
    *tab = '\0';
    const char *value = tab + 1;
    if (strcmp(line, "record") == 0) {
      *record_name = value;
    } else if (strcmp(line, "output") == 0) {
      Member m;
      const char *name_end = strchr(value, '\t');
      if (name_end == nullptr || sscanf(name_end + 1, "%llu\t%lld\t%lld.%lld", &m.id.inode, &m.id.size, &m.id.seconds,
                                        &m.id.nanoseconds) != 4) {
        ok = false;
        break;
      }
      m.name.assign(value, name_end);
      members->push_back(m);
    }
  }
  int error = ferror(f) ? errno : 0;
  if (fclose(f) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error != 0 && error != EISDIR) {
    errno = error;
    return Record::kUnreadable;
  }
  return ok && !record_name->empty() ? Record::kRead : Record::kNone;
}

bool valid_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\t\n") == std::string::npos &&
         name.compare(0, 6, ".vovId") != 0 && name.size() < NAME_MAX;
}

// Rolls back or finishes the commit of a dead owner's staging folder, then
// removes it. Only files that still are those its record names are moved.
void recover_stage(const std::string &folder, const std::string &stage) {
  const std::string previous = stage + "/" + kPrevious, staged_record = stage + "/" + kRecordInStage;
  struct stat st;
  const bool begun = lstat(previous.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::string record_name;
  std::vector<Member> members;
  if (begun && read_record(staged_record, &record_name, &members) == Record::kRead) {
    // Before the commit point: the new outputs that took their names go
    // back, and the previous files return where their names are free.
    for (const Member &m : members) {
      if (!valid_name(m.name)) continue;
      const std::string at = folder + "/" + m.name, staged = stage + "/" + m.name;
      Identity now;
      if (lstat(staged.c_str(), &st) != 0 && identity_of(at, &now) && now == m.id) rename(at.c_str(), staged.c_str());
    }
    DIR *d = opendir(previous.c_str());
    if (d == nullptr) return;  // left for a later run
    bool restored = true;
    while (const dirent *e = readdir(d)) {
      if (!valid_name(e->d_name)) continue;
      if (!move_no_replace((previous + "/" + e->d_name).c_str(), (folder + "/" + e->d_name).c_str()))
        restored = false;
    }
    closedir(d);
    // A previous file that could not return stays with the folder.
    if (!restored) return;
  }
  remove_stage(stage.c_str());
}

// Recovers the staging folders in folder whose owners are gone.
void clear_dead_stages(const std::string &folder, const Owner &me) {
  DIR *d = opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> dead;
  while (const dirent *e = readdir(d)) {
    Owner owner;
    if (owner_of(e->d_name, &owner) && owner_is_gone(owner, me)) dead.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string &name : dead) {
    struct stat st;
    const std::string stage = folder + "/" + name;
    if (lstat(stage.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) recover_stage(folder, stage);
  }
}

// Blocks the termination signals for the lifetime of the object.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : kHeldSignals) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;

 private:
  sigset_t before_;
};

// The reason a failed writer left in its standard output: the text of the
// library's last warning, without the closing sentence.
std::string reason_in(int fd) {
  std::string text;
  char buffer[65536];
  off_t at = 0;
  ssize_t got;
  while ((got = pread(fd, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  // The library's own form: a warning with its closing sentence.
  size_t start = text.rfind("WARNING: ");
  if (start != std::string::npos) {
    start += 9;
    size_t end = text.find(".\nThe program will close", start);
    if (end == std::string::npos) end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  // A tool's form: the last line that starts with its name.
  const std::string tool = innerZv_tool_name();
  if (tool.empty()) return "";
  const std::string prefix = tool + ": ";
  for (size_t end = text.size(); end > 0;) {
    size_t line = text.rfind('\n', end - 1);
    line = line == std::string::npos ? 0 : line + 1;
    if (text.compare(line, prefix.size(), prefix) == 0) {
      size_t stop = text.find('\n', line);
      return text.substr(line + prefix.size(), (stop == std::string::npos ? text.size() : stop) - line - prefix.size());
    }
    if (line == 0) break;
    end = line - 1;
  }
  return "";
}

}  // namespace

struct Zv_output_set {
  std::string folder;  // the output folder
  std::string record;  // the record's name in it
  std::string stage;   // the staging folder
  std::vector<std::string> names;
  std::vector<std::string> staged_paths;
  int slot = -1;
  bool committed = false;
  bool kept = false;  // a commit that could not be undone: the stage stays
};

Zv_output_set *Zv_output_set_begin(const char *folder, const char *record, char *why, int size) {
  if (folder == nullptr || record == nullptr || !valid_name(record)) {
    innerZv_why(why, size, "An output set needs a folder and a record name");
    return nullptr;
  }
  try {
    auto set = std::make_unique<Zv_output_set>();
    set->folder = folder[0] != '\0' ? folder : ".";
    set->record = record;
    struct stat st;
    if (stat(set->folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(set->folder.c_str(), W_OK | X_OK) != 0) {
      innerZv_why(why, size, "The output folder '%s' does not exist or is not writable", set->folder.c_str());
      return nullptr;
    }
    const Owner me = this_process();
    clear_dead_stages(set->folder, me);
    if (!hook()) {
      innerZv_why(why, size, "Insufficient memory for an output set in '%s'", set->folder.c_str());
      return nullptr;
    }
    char name[256];
    snprintf(name, sizeof name, "%s%ld-%llu-%s-%016llx-XXXXXX", kStagePrefix, me.pid, me.start, me.boot, me.host);
    set->stage = set->folder + "/" + name;
    if (set->stage.size() >= PATH_MAX) {
      innerZv_why(why, size, "The output folder '%s' has too long a path", set->folder.c_str());
      return nullptr;
    }
    // From here on nothing allocates: the folder made is always registered
    // or removed.
    if (mkdtemp(&set->stage[0]) == nullptr) {
      innerZv_why(why, size, "No staging folder could be made in the output folder '%s' (%s)", set->folder.c_str(),
                  innerZv_reason(errno));
      return nullptr;
    }
    if (!register_stage(set->stage.c_str(), &set->slot)) {
      remove_stage(set->stage.c_str());
      innerZv_why(why, size, "Too many output sets are open at once");
      return nullptr;
    }
    return set.release();
  } catch (const std::bad_alloc &) {
    innerZv_why(why, size, "Insufficient memory for an output set in '%s'", folder);
    return nullptr;
  }
}

const char *Zv_output_set_add(Zv_output_set *set, const char *name, char *why, int size) {
  if (set == nullptr || name == nullptr || set->committed) {
    innerZv_why(why, size, "No open output set");
    return nullptr;
  }
  const std::string n = name;
  if (!valid_name(n) || n == set->record) {
    innerZv_why(why, size, "'%s' cannot name an output of the set in '%s'", name, set->folder.c_str());
    return nullptr;
  }
  for (size_t i = 0; i < set->names.size(); i++)
    if (set->names[i] == n) return set->staged_paths[i].c_str();
  try {
    set->names.push_back(n);
    set->staged_paths.push_back(set->stage + "/" + n);
  } catch (const std::bad_alloc &) {
    innerZv_why(why, size, "Insufficient memory for an output set in '%s'", set->folder.c_str());
    return nullptr;
  }
  return set->staged_paths.back().c_str();
}

const char *Zv_output_set_folder(const Zv_output_set *set) { return set->folder.c_str(); }

namespace {

// Zv_output_set_write, whose allocations may throw.
int write_outputs(Zv_output_set *set, const Zv_output *outputs, int count, int parallel, char *why, int size) {
  std::vector<const char *> paths;
  for (int i = 0; i < count; i++) {
    const char *path = Zv_output_set_add(set, outputs[i].name, why, size);
    if (path == nullptr) return -1;
    paths.push_back(path);
  }
  if (parallel < 1) parallel = 1;
  fflush(stdout);
  fflush(stderr);
  std::vector<pid_t> writer(static_cast<size_t>(count), -1);
  std::vector<int> captured(static_cast<size_t>(count), -1);
  int next = 0, oldest = 0, running = 0, failed = 0, first_failed = -1;
  // After a failure no further writer starts: the set is lost anyway.
  while ((next < count && failed == 0) || running > 0) {
    while (running < parallel && next < count && failed == 0) {
      const Zv_output &o = outputs[next];
      const int fd = memfd_create("vovId output", MFD_CLOEXEC);
      const pid_t pid = fork();
      if (pid == 0) {
        // Both streams set aside: a tool's fatal message comes on standard
        // error, the library's on standard output.
        if (fd >= 0) {
          dup2(fd, 1);
          dup2(fd, 2);
        }
        const int result = o.write(paths[static_cast<size_t>(next)], o.context);
        fflush(stdout);
        _exit(result == 0 ? 0 : 1);
      }
      if (pid < 0) {
        // No process to spare: written here.
        if (fd >= 0) close(fd);
        if (o.write(paths[static_cast<size_t>(next)], o.context) != 0 && first_failed < 0) {
          failed++;
          first_failed = next;
        }
      } else {
        writer[static_cast<size_t>(next)] = pid;
        captured[static_cast<size_t>(next)] = fd;
        running++;
      }
      next++;
    }
    if (running == 0) continue;
    // The writers are awaited in the order they started (other children of
    // the caller are left alone).
    while (writer[static_cast<size_t>(oldest)] < 0) oldest++;
    int status = 0;
    const pid_t pid = writer[static_cast<size_t>(oldest)];
    if (waitpid(pid, &status, 0) != pid) {
      if (errno == EINTR) continue;
      status = -1;
    }
    writer[static_cast<size_t>(oldest)] = -1;
    running--;
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    failed++;
    if (first_failed < 0) first_failed = oldest;
  }
  std::string reason;
  if (first_failed >= 0 && captured[static_cast<size_t>(first_failed)] >= 0)
    reason = reason_in(captured[static_cast<size_t>(first_failed)]);
  for (int fd : captured)
    if (fd >= 0) close(fd);
  if (failed == 0) return 0;
  const Zv_output &o = outputs[first_failed];
  const std::string final_path = set->folder + "/" + o.name, staged = paths[static_cast<size_t>(first_failed)];
  // The writer's own message names the file by its final path.
  for (size_t at = reason.find(staged); at != std::string::npos; at = reason.find(staged, at + final_path.size()))
    reason.replace(at, staged.size(), final_path);
  std::string others;
  if (failed > 1)
    others = ", and " + std::to_string(failed - 1) + (failed == 2 ? " other output" : " other outputs") +
             " could not be written";
  if (reason.find(final_path) != std::string::npos)
    innerZv_why(why, size, "%s%s; no output was kept", reason.c_str(), others.c_str());
  else
    innerZv_why(why, size, "The %s '%s' could not be written%s%s%s%s; no output was kept", o.what, final_path.c_str(),
                reason.empty() ? "" : " (", reason.c_str(), reason.empty() ? "" : ")", others.c_str());
  return -1;
}

}  // namespace

int Zv_output_set_write(Zv_output_set *set, const Zv_output *outputs, int count, int parallel, char *why, int size) {
  if (set == nullptr || count < 0 || (count > 0 && outputs == nullptr)) {
    innerZv_why(why, size, "No open output set");
    return -1;
  }
  try {
    return write_outputs(set, outputs, count, parallel, why, size);
  } catch (const std::bad_alloc &) {
    innerZv_why(why, size, "Insufficient memory to write the outputs in '%s'; no output was kept", set->folder.c_str());
    return -1;
  }
}

int Zv_output_set_commit(Zv_output_set *set, char *why, int size) {
  if (set == nullptr || set->committed) {
    innerZv_why(why, size, "No open output set");
    return -1;
  }
  try {
    const std::string &folder = set->folder, &stage = set->stage;
    const std::string record_path = folder + "/" + set->record, staged_record = stage + "/" + kRecordInStage;
    // 1. The record of the new set.
    std::vector<Member> members;
    for (size_t i = 0; i < set->names.size(); i++) {
      Member m{set->names[i], {}};
      if (!identity_of(set->staged_paths[i], &m.id)) {
        innerZv_why(why, size, "The output '%s/%s' was not written; no output was kept", folder.c_str(),
                    m.name.c_str());
        return -1;
      }
      members.push_back(m);
    }
    FILE *f = fopen(staged_record.c_str(), "w");
    if (f == nullptr) {
      innerZv_why(why, size, "The record '%s' could not be written (%s); no output was kept", record_path.c_str(),
                  innerZv_reason(errno));
      return -1;
    }
    fprintf(f, "%s\nrecord\t%s\n", kRecordHeading, set->record.c_str());
    for (const Member &m : members)
      fprintf(f, "output\t%s\t%llu\t%lld\t%lld.%09lld\n", m.name.c_str(), m.id.inode, m.id.size, m.id.seconds,
              m.id.nanoseconds);
    int error = ferror(f) ? (errno != 0 ? errno : EIO) : 0;
    if (fclose(f) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error != 0) {
      innerZv_why(why, size, "The record '%s' could not be written (%s); no output was kept", record_path.c_str(),
                  innerZv_reason(error));
      return -1;
    }
    // The previous set's members that the new one lacks and that still are
    // the files it wrote.
    std::vector<std::string> aside;
    for (const Member &m : members) aside.push_back(m.name);
    std::string previous_record;
    std::vector<Member> previous_members;
    const Record found = read_record(record_path, &previous_record, &previous_members);
    if (found == Record::kUnreadable) {
      innerZv_why(why, size, "The record '%s' of the previous outputs could not be read (%s); no output was kept",
                  record_path.c_str(), innerZv_reason(errno));
      return -1;
    }
    if (found == Record::kRead)
      for (const Member &old : previous_members) {
        if (!valid_name(old.name) || old.name == set->record) continue;
        bool kept = false;
        for (const Member &m : members) kept = kept || m.name == old.name;
        Identity now;
        if (!kept && identity_of(folder + "/" + old.name, &now) && now == old.id) aside.push_back(old.name);
      }
    aside.push_back(set->record);

    // Every path is made before the first rename, so that nothing between
    // the renames can fail but a rename itself.
    const std::string previous = stage + "/" + kPrevious;
    std::vector<std::string> aside_from, aside_to, final_paths;
    for (const std::string &name : aside) {
      aside_from.push_back(folder + "/" + name);
      aside_to.push_back(previous + "/" + name);
    }
    for (const Member &m : members) final_paths.push_back(folder + "/" + m.name);
    std::vector<size_t> moved;  // entries of aside moved
    moved.reserve(aside.size());

    HeldSignals held;
    size_t renamed = 0;  // new outputs that took their names
    char failure[3 * PATH_MAX + 256] = "";
    // 2. The commit begins.
    if (mkdir(previous.c_str(), 0700) != 0)
      snprintf(failure, sizeof failure, "No folder for the previous files could be made in '%s' (%s)", stage.c_str(),
               innerZv_reason(errno));
    // 3. What the new set replaces moves aside; a folder is left in place, to
    // fail the rename that would replace it.
    for (size_t i = 0; failure[0] == '\0' && i < aside.size(); i++) {
      struct stat st;
      if (lstat(aside_from[i].c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (rename(aside_from[i].c_str(), aside_to[i].c_str()) != 0) {
        snprintf(failure, sizeof failure, "'%s' could not be moved aside (%s)", aside_from[i].c_str(), innerZv_reason(errno));
        break;
      }
      moved.push_back(i);
    }
    // 4. The new outputs take their names; 5. the record takes its own.
    for (; failure[0] == '\0' && renamed < members.size(); renamed++)
      if (rename(set->staged_paths[renamed].c_str(), final_paths[renamed].c_str()) != 0) {
        snprintf(failure, sizeof failure, "'%s' could not be renamed to '%s' (%s)", set->staged_paths[renamed].c_str(),
                 final_paths[renamed].c_str(), innerZv_reason(errno));
        break;
      }
    if (failure[0] == '\0' && rename(staged_record.c_str(), record_path.c_str()) != 0)
      snprintf(failure, sizeof failure, "'%s' could not be renamed to '%s' (%s)", staged_record.c_str(),
               record_path.c_str(), innerZv_reason(errno));
    if (failure[0] != '\0') {
      bool restored = true;
      for (size_t i = 0; i < renamed; i++)
        if (rename(final_paths[i].c_str(), set->staged_paths[i].c_str()) != 0) restored = false;
      for (size_t i : moved)
        if (!move_no_replace(aside_to[i].c_str(), aside_from[i].c_str())) restored = false;
      if (restored) {
        rmdir(previous.c_str());  // the commit may be tried again
        innerZv_why(why, size, "%s: no new output was kept, and the previous ones are as they were", failure);
        return -1;
      }
      // Where even the way back fails, the staging folder is all that holds
      // the previous files: it stays, for the next set begun in this folder
      // to roll the commit back once this process is gone.
      set->kept = true;
      unregister_stage(set->slot);
      set->slot = -1;
      innerZv_why(why, size,
                  "%s, and not every file could be moved back: the previous files are kept in '%s', and the next "
                  "run in '%s' puts them back",
                  failure, stage.c_str(), folder.c_str());
      return -1;
    }
    // 6. The previous files go with the staging folder.
    set->committed = true;
    remove_stage(stage.c_str());
    unregister_stage(set->slot);
    set->slot = -1;
    return 0;
  } catch (const std::bad_alloc &) {
    innerZv_why(why, size, "Insufficient memory to commit the outputs in '%s'; no output was kept",
                set->folder.c_str());
    return -1;
  }
}

void Zv_output_set_free(Zv_output_set *set) {
  if (set == nullptr) return;
  if (!set->committed && !set->kept) remove_stage(set->stage.c_str());
  if (set->slot >= 0) unregister_stage(set->slot);
  delete set;
}
