// meta_maps: whole-brain random-effects meta-regression. Reads a table of
// studies (effect and variance images, moderators), fits the model at every
// voxel by REML on all cores, and writes one map per result.
//
// The run goes in stages: arguments, table, images, fit, outputs. Every
// refusal happens before anything is written. Work that the library may end
// with a fatal message (loading an image, writing a map) runs in child
// processes, so that no process ends while threads of its own still run; the
// fit, which cannot fail, runs in threads. The outputs (the maps and, with
// --report, the cluster report of the intercept's z map) are written into a
// staging folder inside the output folder and renamed only when all of them
// are complete, so that a failed run leaves none behind.
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <atomic>
#include <functional>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vovId.h"

namespace {

const char kUsage[] =
    "Usage: %s TABLE OUTPUT_PREFIX [--moderators NAME[,NAME...]] [--mask MASK]\n"
    "       [--min-studies N] [--threads N] [--report Z]\n"
    "Fits a random-effects meta-regression by REML at every voxel of the studies in TABLE.\n"
    "  TABLE             CSV file with a header row; columns 'effect' and 'variance' hold image\n"
    "                    paths (relative ones are relative to the table's folder), other columns\n"
    "                    text or numbers\n"
    "  OUTPUT_PREFIX     maps are written as OUTPUT_PREFIX_<name>.nii.gz: tau2, q, k, and for each\n"
    "                    coefficient j (0 the intercept, then the moderators) betaj, sej, zj, pj\n"
    "  --moderators      numeric columns to use as moderators, in this order, after the intercept\n"
    "  --mask MASK       fit only where MASK is non-zero (default: every voxel)\n"
    "  --min-studies N   fit a voxel where at least max(N, coefficients + 2) studies count (default 3)\n"
    "  --threads N       worker threads (default: all cores)\n"
    "  --report Z        also write OUTPUT_PREFIX_report.html, the cluster report of the intercept's\n"
    "                    z map at |z| >= Z (Z > 0): positive z and negative z, each with its figure;\n"
    "                    P is the one-sided p-value of z, Phi(-|z|); the mask, if any, is the background\n"
    "  --help, --version\n";

void usage(FILE *stream, const char *program) { fprintf(stream, kUsage, program); }

// What the command line asked for.
struct Options {
  std::string table;
  std::string prefix;
  std::vector<std::string> moderators;
  std::string mask;
  int min_studies = 3;
  int threads = 0;
  double report_z = 0.0;  // 0: no report
};

// A whole number from min to max, or false.
bool parse_count(const char *text, int min, int max, int *value) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *value = static_cast<int>(v);
  return true;
}

std::vector<std::string> split_names(const std::string &list) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

// Parses the command line; returns -1 to go on, otherwise the exit status.
int parse_arguments(int argc, char **argv, Options *o) {
  std::vector<const char *> positional;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    bool has_value = i + 1 < argc;
    if (strcmp(a, "--help") == 0) {
      usage(stdout, argv[0]);
      return 0;
    } else if (strcmp(a, "--version") == 0) {
      printf("meta_maps %s\n", Zv_version());
      return 0;
    } else if (strcmp(a, "--moderators") == 0 && has_value) {
      o->moderators = split_names(argv[++i]);
      for (const std::string &name : o->moderators)
        if (name.empty()) {
          fprintf(stderr, "meta_maps: an empty moderator name in '%s'\n", argv[i]);
          return 2;
        }
    } else if (strcmp(a, "--mask") == 0 && has_value) {
      o->mask = argv[++i];
    } else if (strcmp(a, "--min-studies") == 0 && has_value) {
      if (!parse_count(argv[++i], 1, 1000000, &o->min_studies)) {
        fprintf(stderr, "meta_maps: --min-studies needs a whole number from 1, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (strcmp(a, "--threads") == 0 && has_value) {
      if (!parse_count(argv[++i], 0, 4096, &o->threads)) {
        fprintf(stderr, "meta_maps: --threads needs a whole number from 0 (all cores) to 4096, not '%s'\n",
                argv[i]);
        return 2;
      }
    } else if (strcmp(a, "--report") == 0 && has_value) {
      char *end = nullptr;
      const char *text = argv[++i];
      o->report_z = strtod(text, &end);
      if (end == text || *end != '\0' || !(o->report_z > 0.0 && std::isfinite(o->report_z))) {
        fprintf(stderr, "meta_maps: --report needs a z threshold greater than 0, not '%s'\n", text);
        usage(stderr, argv[0]);
        return 2;
      }
    } else if (a[0] == '-' && a[1] == '-') {
      usage(stderr, argv[0]);
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) {
    usage(stderr, argv[0]);
    return 2;
  }
  o->table = positional[0];
  o->prefix = positional[1];
  return -1;
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::vector<int> lines;  // line of the file where each row starts
};

std::string folder_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string trimmed(const std::string &s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Reads a CSV file: fields separated by commas, optionally in double quotes
// (a doubled quote inside stands for one, and line breaks may occur inside);
// lines end in LF, CRLF or CR; blank lines are skipped; unquoted fields lose
// their surrounding blanks.
Table read_table(const std::string &path) {
  FILE *f = Zv_openr_or_die("%s", path.c_str());
  std::string text;
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) Zv_error("The table '%s' could not be read", path.c_str());
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

  std::vector<std::vector<std::string>> records;
  std::vector<int> lines;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false, in_quotes = false, after_quotes = false;
  int line = 1, record_line = 1;
  size_t n = text.size();
  auto end_field = [&]() {
    record.push_back(quoted ? field : trimmed(field));
    field.clear();
    quoted = in_quotes = after_quotes = false;
  };
  auto end_record = [&]() {
    end_field();
    if (!(record.size() == 1 && record[0].empty())) {
      records.push_back(record);
      lines.push_back(record_line);
    }
    record.clear();
  };
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    if (in_quotes) {
      if (c == '"' && i + 1 < n && text[i + 1] == '"') {
        field += '"';
        i++;
      } else if (c == '"') {
        in_quotes = false;
        after_quotes = true;
      } else {
        if (c == '\n') line++;
        field += c;
      }
    } else if (c == ',') {
      end_field();
    } else if (c == '\n' || c == '\r') {
      end_record();
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') i++;
      line++;
      record_line = line;
    } else if (c == '"' && trimmed(field).empty() && !quoted) {
      field.clear();
      quoted = in_quotes = true;
    } else if (after_quotes) {
      if (c != ' ' && c != '\t')
        Zv_error("Line %d of the table '%s' has text after a quoted field", line, path.c_str());
    } else {
      field += c;
    }
  }
  if (in_quotes)
    Zv_error("The table '%s' ends inside a quoted field that starts on line %d", path.c_str(), record_line);
  if (!field.empty() || quoted || !record.empty()) end_record();

  if (records.empty()) Zv_error("The table '%s' is empty: it needs a header row and a row per study", path.c_str());
  Table t;
  t.header = records[0];
  for (size_t r = 1; r < records.size(); r++) {
    if (records[r].size() != t.header.size())
      Zv_error("Line %d of the table '%s' has %d fields; its header has %d", lines[r], path.c_str(),
               static_cast<int>(records[r].size()), static_cast<int>(t.header.size()));
    t.rows.push_back(records[r]);
    t.lines.push_back(lines[r]);
  }
  return t;
}

int column_or_die(const Table &t, const std::string &name, const std::string &path) {
  int found = -1;
  for (size_t c = 0; c < t.header.size(); c++) {
    if (t.header[c] != name) continue;
    if (found >= 0) Zv_error("The table '%s' has two columns named '%s'", path.c_str(), name.c_str());
    found = static_cast<int>(c);
  }
  if (found < 0) {
    std::string columns;
    for (size_t c = 0; c < t.header.size(); c++) columns += (c ? ", '" : "'") + t.header[c] + "'";
    Zv_error("The table '%s' has no column '%s' (its columns: %s)", path.c_str(), name.c_str(), columns.c_str());
  }
  return found;
}

// The studies of the table: image paths and design rows.
struct Studies {
  std::vector<std::string> effect, variance;
  std::vector<double> design;  // rows of 1 + moderators
  int columns = 0;
  int count() const { return static_cast<int>(effect.size()); }
};

Studies studies_from_table(const Table &t, const Options &o) {
  int effect = column_or_die(t, "effect", o.table), variance = column_or_die(t, "variance", o.table);
  std::vector<int> moderator;
  for (const std::string &name : o.moderators) moderator.push_back(column_or_die(t, name, o.table));
  std::string folder = folder_of(o.table);
  auto resolve = [&folder](const std::string &p) { return p[0] == '/' ? p : folder + "/" + p; };

  Studies s;
  s.columns = 1 + static_cast<int>(moderator.size());
  for (size_t r = 0; r < t.rows.size(); r++) {
    const std::vector<std::string> &row = t.rows[r];
    for (int c : {effect, variance})
      if (row[static_cast<size_t>(c)].empty())
        Zv_error("Line %d of the table '%s' has no image in its column '%s'", t.lines[r], o.table.c_str(),
                 t.header[static_cast<size_t>(c)].c_str());
    s.effect.push_back(resolve(row[static_cast<size_t>(effect)]));
    s.variance.push_back(resolve(row[static_cast<size_t>(variance)]));
    s.design.push_back(1.0);
    for (size_t m = 0; m < moderator.size(); m++) {
      const std::string &text = row[static_cast<size_t>(moderator[m])];
      char *end = nullptr;
      double value = strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !std::isfinite(value))
        Zv_error("The moderator '%s' on line %d of the table '%s' is not a number: '%s'", o.moderators[m].c_str(),
                 t.lines[r], o.table.c_str(), text.c_str());
      s.design.push_back(value);
    }
  }
  int needed = o.min_studies > s.columns + 2 ? o.min_studies : s.columns + 2;
  if (s.count() < needed)
    Zv_error("The table '%s' lists %d studies; a model with %d coefficients and at least %d studies per voxel "
             "needs at least %d",
             o.table.c_str(), s.count(), s.columns, o.min_studies, needed);
  return s;
}

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

bool g_progress = false;  // progress lines on standard error (a terminal)

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The grid every image must share: the header of the first one.
struct Grid {
  nifti_1_header hdr;
  std::string path;
  int length = 0;
};

// Loads a one-volume image; with a grid set, refuses one on another grid.
float *load_image(const Grid *grid, const std::string &path, nifti_1_header *hdr, int *length) {
  float *data[1];
  Zv_load_nifti_one_or_die(hdr, length, data, "%s", path.c_str());
  char why[512];
  if (grid != nullptr && Zv_nifti_grid_differs(&grid->hdr, hdr, why, sizeof why))
    Zv_error("The image '%s' is not on the grid of '%s': %s", path.c_str(), grid->path.c_str(), why);
  return data[0];
}

bool g_child = false;  // set in the child processes that load images or write maps

// Writes all of bytes to a pipe; false when the reader is gone.
bool write_all(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t done = write(fd, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// One loading process: the images it loads (first, first + step, ...) and
// how far their floats have come through its pipe.
struct Loader {
  pid_t pid = -1;
  int fd = -1;
  size_t image = 0;   // the image arriving now
  size_t offset = 0;  // bytes of it received
};

// Faults in the pages of a block on up to threads threads at once (a write to
// each page): on one thread the page faults of a few hundred megabytes cost as
// much as decompressing them. Nothing here can fail.
void touch_pages(void *block, size_t bytes, int threads) {
  const size_t page = 4096;
  size_t pages = (bytes + page - 1) / page, count = threads > 1 ? static_cast<size_t>(threads) : 1;
  auto touch = [block, bytes, pages, count](size_t part) {
    char *base = static_cast<char *>(block);
    for (size_t p = pages * part / count; p < pages * (part + 1) / count && p * page < bytes; p++) base[p * page] = 0;
  };
  std::vector<std::thread> pool;
  size_t started = 1;
  for (; started < count; started++) {
    try {
      pool.emplace_back(touch, started);
    } catch (const std::system_error &) {
      break;
    }
  }
  for (size_t part = started; part < count; part++) touch(part);  // parts no thread took
  touch(0);
  for (std::thread &t : pool) t.join();
}

// All the images, in one block of memory.
struct Images {
  void *block = nullptr;
  size_t bytes = 0;
  std::vector<float *> image;
};

// Loads every image: the first in this process (it sets the grid), the others
// in up to parallel child processes that read and decompress their share and
// send the floats through a pipe into one block allocated here (in huge pages
// where the system offers them: fewer page faults while loading, fewer TLB
// misses while fitting). A loader that meets a refusal ends with its own
// message naming the file, and this process then ends too; nothing has been
// written yet. (Processes rather than threads: the library's loader ends the
// process on a refusal, which must not happen under other running threads.)
Images load_images(Grid *grid, const std::vector<std::string> &paths, int parallel) {
  grid->path = paths[0];
  float *first = load_image(nullptr, paths[0], &grid->hdr, &grid->length);
  size_t count = paths.size(), bytes = sizeof(float) * static_cast<size_t>(grid->length);
  Images all;
  all.bytes = count * bytes;
  all.block = mmap(nullptr, all.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (all.block == MAP_FAILED) Zv_error("Insufficient memory\n");
  madvise(all.block, all.bytes, MADV_HUGEPAGE);
  for (size_t i = 0; i < count; i++) all.image.push_back(static_cast<float *>(all.block) + i * (bytes / sizeof(float)));
  std::vector<float *> &images = all.image;
  memcpy(images[0], first, bytes);
  free(first);

  size_t workers = parallel > 1 ? static_cast<size_t>(parallel) : 1;
  if (workers > count - 1) workers = count - 1;
  if (workers <= 1) {
    for (size_t i = 1; i < count; i++) {
      nifti_1_header hdr;
      int length;
      float *data = load_image(grid, paths[i], &hdr, &length);
      memcpy(images[i], data, bytes);
      free(data);
      if (g_progress) fprintf(stderr, "\rmeta_maps: loading image %zu of %zu", i + 1, count);
    }
    return all;
  }

  fflush(stdout);
  fflush(stderr);
  std::vector<Loader> loaders(workers);
  for (size_t w = 0; w < workers; w++) {
    int ends[2];
    if (pipe(ends) != 0) Zv_error("No pipe could be made to load the images (%s)", strerror(errno));
    fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);
    pid_t pid = fork();
    if (pid < 0) Zv_error("No process could be started to load the images (%s)", strerror(errno));
    if (pid == 0) {
      g_child = true;
      close(ends[0]);
      for (size_t v = 0; v < w; v++) close(loaders[v].fd);
      for (size_t i = 1 + w; i < count; i += workers) {
        nifti_1_header hdr;
        int length;
        float *data = load_image(grid, paths[i], &hdr, &length);
        if (!write_all(ends[1], reinterpret_cast<const char *>(data), bytes)) _exit(1);
        free(data);
      }
      fflush(stdout);
      _exit(0);
    }
    close(ends[1]);
    loaders[w] = {pid, ends[0], 1 + w, 0};
  }

  // While the loaders decompress, the block's pages are faulted in: those after
  // the first image, which holds data already.
  size_t touched = (bytes + 4095) / 4096 * 4096;
  if (touched < all.bytes) touch_pages(static_cast<char *>(all.block) + touched, all.bytes - touched, parallel);

  // Read whatever any loader has sent until every one has delivered its share.
  size_t done = 1;
  int failed = 0;
  std::vector<pollfd> waiting;
  std::vector<Loader *> whose;
  for (;;) {
    waiting.clear();
    whose.clear();
    for (Loader &l : loaders)
      if (l.fd >= 0) {
        waiting.push_back({l.fd, POLLIN, 0});
        whose.push_back(&l);
      }
    if (waiting.empty()) break;
    if (poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Zv_error("Lost the processes loading the images (%s)", strerror(errno));
    }
    for (size_t w = 0; w < waiting.size(); w++) {
      if (waiting[w].revents == 0) continue;
      Loader &l = *whose[w];
      // Past its share a loader has nothing more to send: the read sees its end.
      char end[1];
      char *into = l.image < count ? reinterpret_cast<char *>(images[l.image]) + l.offset : end;
      ssize_t got = read(l.fd, into, l.image < count ? bytes - l.offset : sizeof end);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0 || l.image >= count) {  // the loader is done, or it failed
        close(l.fd);
        l.fd = -1;
        if (l.image < count || got > 0) {
          // The run is lost: the other loaders need not go on.
          failed++;
          for (Loader &other : loaders)
            if (other.fd >= 0) {
              kill(other.pid, SIGKILL);
              close(other.fd);
              other.fd = -1;
            }
        }
        continue;
      }
      l.offset += static_cast<size_t>(got);
      if (l.offset == bytes) {
        l.offset = 0;
        l.image += workers;
        done++;
        if (g_progress) fprintf(stderr, "\rmeta_maps: loading image %zu of %zu", done, count);
      }
    }
  }
  for (const Loader &l : loaders) {
    int status = 0;
    if (waitpid(l.pid, &status, 0) != l.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
  }
  if (failed > 0) Zv_error("The studies could not be loaded; no map was written");
  return all;
}

void report_progress(long done, long total, void *) {
  fprintf(stderr, "\rmeta_maps: fitting %3d%% (%ld of %ld voxels)", static_cast<int>(100 * done / total), done, total);
}

// ---------------------------------------------------------------------------
// Output: all or nothing
// ---------------------------------------------------------------------------

// The maps are written into a staging folder made inside the output folder
// (so that the final renames stay on one file system) and get their names only
// once every one of them is complete. Until then an exit or a signal removes
// the staging folder with what it holds. The state is plain data, intact for
// as long as exit handlers run.
char g_staging[PATH_MAX];  // the staging folder; empty when there is none
// During the commit: the final names, and how many outputs have them already.
// An exit or a signal before the commit ends removes those outputs again.
const char *const *g_committed_names = nullptr;
volatile sig_atomic_t g_committed = 0;

// Removes the staging folder with what it holds. It allocates nothing (it may
// run because memory ran out) and makes only system calls that a signal
// handler may make: the folder is read with getdents64 into a buffer here.
void remove_staging() {
  if (g_child || g_staging[0] == '\0') return;
  for (sig_atomic_t i = 0; i < g_committed; i++) unlink(g_committed_names[i]);
  g_committed = 0;
  // Each round removes what the folder holds; rmdir succeeds once it is empty.
  for (int round = 0; round < 100; round++) {
    int folder = open(g_staging, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      alignas(dirent64) char entries[8192];
      ssize_t got;
      while ((got = getdents64(folder, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < got;) {
          const dirent64 *e = reinterpret_cast<const dirent64 *>(entries + at);
          at += e->d_reclen;
          if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlinkat(folder, e->d_name, 0);
        }
      }
      close(folder);
    }
    if (rmdir(g_staging) == 0 || errno == ENOENT) break;
  }
  g_staging[0] = '\0';
}

void on_signal(int signal) {
  remove_staging();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// One output map.
struct Map {
  std::string name;  // suffix after the prefix
  short intent;      // NIfTI intent code
  float *data;
};

void save_map(const Grid &grid, const Map &m, const std::string &path) {
  nifti_1_header hdr = grid.hdr;
  hdr.intent_p2 = hdr.intent_p3 = 0.0f;
  hdr.cal_min = hdr.cal_max = 0.0f;
  memset(hdr.intent_name, 0, sizeof hdr.intent_name);
  snprintf(hdr.intent_name, sizeof hdr.intent_name, "%s", m.name.c_str());
  memset(hdr.descrip, 0, sizeof hdr.descrip);
  snprintf(hdr.descrip, sizeof hdr.descrip, "meta_maps %s", m.name.c_str());
  float *volume[1] = {m.data};
  Zv_save_nifti(hdr, m.intent, 0.0f, 1, grid.length, volume, "%s", path.c_str());
}

// Makes the staging folder in the folder of prefix.
void make_staging(const std::string &prefix) {
  std::string folder = folder_of(prefix);
  std::string pattern = folder + "/.meta_maps.XXXXXX";
  if (pattern.size() >= sizeof g_staging) Zv_error("The output path '%s' is too long", prefix.c_str());
  memcpy(g_staging, pattern.c_str(), pattern.size() + 1);
  if (mkdtemp(g_staging) == nullptr) {
    int error = errno;
    g_staging[0] = '\0';
    Zv_error("No temporary folder could be made in the output folder '%s' (%s)", folder.c_str(), strerror(error));
  }
}

// Where an output named final_path is written before the commit.
std::string staged_path(const std::string &final_path) {
  size_t slash = final_path.rfind('/');
  return std::string(g_staging) + "/" + final_path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The cluster report of the intercept's z map, thresholded at |z| >= Z: one
// page with a report of the positive z values (mode 2) and one of the
// negative ones, negated (mode 3), each with its figure. The probability map
// holds Phi(|z|) at each voxel shown, so that the P column, 1 - q, is the
// one-sided p-value of z in the direction of its sign, Phi(-|z|), to float
// resolution. Without an atlas every region is undefined. The numbers of
// clusters go to clusters[0] (positive) and clusters[1] (negative).
void write_report(const Grid &grid, const float *z, float *background, double threshold, const std::string &prefix,
                  const std::string &path, int *clusters) {
  int n = grid.length;
  float *positive = Zv_calloc_float(n), *negative = Zv_calloc_float(n), *probability = Zv_calloc_float(n);
  float *labels_positive = Zv_calloc_float(n), *labels_negative = Zv_calloc_float(n), *atlas = Zv_calloc_float(n);
  int count_positive = 0, count_negative = 0;
  for (int v = 0; v < n; v++) {
    double value = z[v];
    if (value >= threshold) {
      positive[v] = z[v];
      count_positive++;
    } else if (value <= -threshold) {
      negative[v] = -z[v];
      count_negative++;
    } else {
      continue;
    }
    probability[v] = static_cast<float>(Zv_pz(std::fabs(value)));
  }
  // One entry per possible cluster: at most one per voxel shown.
  int *top_positive = Zv_malloc_int(count_positive > 0 ? count_positive : 1);
  int *top_negative = Zv_malloc_int(count_negative > 0 ? count_negative : 1);

  char above[128], below[128], title[PATH_MAX + 128];
  snprintf(above, sizeof above, "Positive z: z \u2265 %g", threshold);
  snprintf(below, sizeof below, "Negative z: z \u2264 \u2212%g", threshold);
  size_t slash = prefix.rfind('/');
  snprintf(title, sizeof title, "Clusters of the intercept's z map %s_z0 at |z| \u2265 %g",
           prefix.c_str() + (slash == std::string::npos ? 0 : slash + 1), threshold);
  Zv_cluster_report_part parts[2] = {
      {above, "positive", positive, probability, labels_positive, top_positive, 2, 0},
      {below, "negative", negative, probability, labels_negative, top_negative, 3, 0}};
  FILE *page = Zv_openw_or_die("%s", path.c_str());
  short *imgdim = const_cast<short *>(&grid.hdr.dim[1]);
  float pixdim[3] = {grid.hdr.srow_x[0], grid.hdr.srow_y[1], grid.hdr.srow_z[2]};
  float nifti0[3] = {grid.hdr.srow_x[3], grid.hdr.srow_y[3], grid.hdr.srow_z[3]};
  Zv_cluster_report_page_parts(page, title, 2, parts, n, atlas, background, imgdim, pixdim, nifti0);
  fputs("\n</body>\n</html>\n", page);
  bool written = ferror(page) == 0;
  if (fclose(page) != 0) written = false;
  if (!written) Zv_error("Could not write the report '%s'", path.c_str());
  clusters[0] = parts[0].clusters;
  clusters[1] = parts[1].clusters;
  Zv_free_floats(positive, negative, probability, labels_positive, labels_negative, atlas,
                 static_cast<float *>(nullptr));
  Zv_free_ints(top_positive, top_negative, static_cast<int *>(nullptr));
}

// One output: its final path, what it is (for messages), and how to write it
// at a given path. The standard output of its writer goes to quiet, when that
// is a file (the report's lines "p ... 1-p ..." for every peak, which would
// bury the summary), and is shown only when the writer fails.
struct Output {
  std::string path;
  const char *what;
  std::function<void(const std::string &)> write;
  int quiet = -1;
};

// Shows what a failed writer printed on its standard output, but for the
// report's lines of probabilities.
void show_quiet_output(int quiet) {
  std::string text;
  char buffer[65536];
  off_t at = 0;
  ssize_t got;
  while ((got = pread(quiet, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    if (!(line.compare(0, 2, "p ") == 0 && line.find(" 1-p ") != std::string::npos)) fputs(line.c_str(), stdout);
    start = end;
  }
}

// Writes every output into the staging folder. Each is written by a child
// process of its own, up to parallel at a time; a writer that fails ends with
// its own message, and this process (single-threaded again here) then ends
// too, naming the output, which removes the staging folder.
void write_outputs(const std::vector<Output> &outputs, int parallel) {
  fflush(stdout);
  fflush(stderr);
  std::vector<pid_t> writer(outputs.size(), -1);
  size_t next = 0;
  int running = 0, failed = 0;
  long first_failed = -1;
  // After a failure no further writer starts: the run is lost anyway.
  while ((next < outputs.size() && failed == 0) || running > 0) {
    while (running < parallel && next < outputs.size() && failed == 0) {
      const Output &o = outputs[next];
      pid_t pid = fork();
      if (pid == 0) {
        g_child = true;
        if (o.quiet >= 0) dup2(o.quiet, 1);
        o.write(staged_path(o.path));
        fflush(stdout);
        _exit(0);
      }
      if (pid < 0) {
        o.write(staged_path(o.path));  // no process to spare: written here
      } else {
        writer[next] = pid;
        running++;
      }
      next++;
    }
    if (running == 0) continue;
    int status = 0;
    pid_t pid = wait(&status);
    if (pid < 0) Zv_error("Lost the processes writing the outputs (%s)", strerror(errno));
    running--;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    failed++;
    for (size_t i = 0; i < outputs.size(); i++)
      if (writer[i] == pid && first_failed < 0) first_failed = static_cast<long>(i);
  }
  if (failed == 0) return;
  const Output &o = outputs[static_cast<size_t>(first_failed < 0 ? 0 : first_failed)];
  if (o.quiet >= 0) show_quiet_output(o.quiet);
  if (failed == 1)
    Zv_error("The %s '%s' could not be written; no output was kept", o.what, o.path.c_str());
  Zv_error("The %s '%s' and %d other outputs could not be written; no output was kept", o.what, o.path.c_str(),
           failed - 1);
}

// Gives every staged output its final name and removes the staging folder.
// Every name is made before the first rename, so that nothing can fail between
// the renames but a rename itself; a failed rename, or an exit or a signal
// before the last one, removes the outputs renamed before it (and the staging
// folder with the rest), so that either all outputs are there or none is.
void commit_staging(const std::vector<Output> &outputs) {
  std::vector<std::string> staged;
  std::vector<const char *> names;
  for (const Output &o : outputs) {
    staged.push_back(staged_path(o.path));
    names.push_back(o.path.c_str());
  }
  g_committed_names = names.data();
  for (size_t i = 0; i < outputs.size(); i++) {
    if (rename(staged[i].c_str(), names[i]) == 0) {
      g_committed = static_cast<sig_atomic_t>(i + 1);
      continue;
    }
    int error = errno;
    Zv_error("'%s' could not be renamed to '%s' (%s); no output was kept", staged[i].c_str(), names[i],
             strerror(error));
  }
  g_committed = 0;
  remove_staging();
}

[[noreturn]] void out_of_memory() { Zv_error("Insufficient memory\n"); }

}  // namespace

int main(int argc, char **argv) {
  Zv_error_as_tool("meta_maps");
  std::set_new_handler(out_of_memory);
  Options o;
  int status = parse_arguments(argc, argv, &o);
  if (status >= 0) return status;
  g_progress = isatty(2) == 1;
  double start = now();

  // Refusals that need no image come first.
  Table table = read_table(o.table);
  Studies studies = studies_from_table(table, o);
  std::string out_folder = folder_of(o.prefix);
  struct stat st;
  if (stat(out_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(out_folder.c_str(), W_OK | X_OK) != 0)
    Zv_error("The output folder '%s' does not exist or is not writable", out_folder.c_str());
  atexit(remove_staging);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, on_signal);

  // Effect and variance images, then the mask, in one list.
  int k = studies.count();
  int threads = o.threads > 0 ? o.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;
  std::vector<std::string> paths = studies.effect;
  paths.insert(paths.end(), studies.variance.begin(), studies.variance.end());
  if (!o.mask.empty()) paths.push_back(o.mask);
  Grid grid;
  Images images = load_images(&grid, paths, threads);
  std::vector<float *> effects(images.image.begin(), images.image.begin() + k);
  std::vector<float *> variances(images.image.begin() + k, images.image.begin() + 2 * k);
  float *mask = o.mask.empty() ? nullptr : images.image.back();
  if (g_progress) fprintf(stderr, "\r%60s\r", "");
  double loaded = now();

  int p = studies.columns, n = grid.length;
  std::vector<float *> beta(static_cast<size_t>(p)), se(beta), z(beta), pv(beta);
  std::vector<Map> maps;
  auto add_map = [&maps, n](const std::string &name, short intent) {
    maps.push_back({name, intent, Zv_malloc_float(n)});
    return maps.back().data;
  };
  // Intent codes of the NIfTI-1 standard: 1001 estimate, 5 z score, 22 p-value.
  Zv_meta_maps_out out;
  out.tau2 = add_map("tau2", 1001);
  out.q = add_map("q", 0);
  out.k = add_map("k", 0);
  for (int j = 0; j < p; j++) {
    std::string J = std::to_string(j);
    beta[static_cast<size_t>(j)] = add_map("beta" + J, 1001);
    se[static_cast<size_t>(j)] = add_map("se" + J, 0);
    z[static_cast<size_t>(j)] = add_map("z" + J, 5);
    pv[static_cast<size_t>(j)] = add_map("p" + J, 22);
  }
  out.beta = beta.data();
  out.se = se.data();
  out.z = z.data();
  out.p = pv.data();

  int fitted = Zv_meta_maps(&out, n, k, effects.data(), variances.data(), p, studies.design.data(), mask,
                            o.min_studies, threads, g_progress ? report_progress : nullptr, nullptr);
  if (g_progress) fprintf(stderr, "\r%60s\r", "");
  if (fitted < 0) Zv_error("The model could not be set up for %d studies and %d coefficients", k, p);
  double fit_done = now();
  int needed = o.min_studies > p + 2 ? o.min_studies : p + 2;
  long in_mask = 0, too_few = 0;
  for (int v = 0; v < n; v++) {
    if (mask != nullptr && mask[v] == 0.0f) continue;
    in_mask++;
    if (out.k[v] < static_cast<float>(needed)) too_few++;
  }
  bool masked = mask != nullptr;
  // The report draws the mask under its figure: kept past the inputs.
  float *background = nullptr;
  if (o.report_z > 0.0 && masked) {
    background = Zv_malloc_float(n);
    memcpy(background, mask, sizeof(float) * static_cast<size_t>(n));
  }
  munmap(images.block, images.bytes);  // the inputs are no longer needed

  // The outputs: the report first (the longest to write), then the maps.
  std::vector<Output> outputs;
  int *clusters = nullptr;  // shared with the report's writer
  int quiet = -1;
  if (o.report_z > 0.0) {
    void *shared = mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) Zv_error("Insufficient memory\n");
    clusters = static_cast<int *>(shared);
    clusters[0] = clusters[1] = 0;
    quiet = memfd_create("meta_maps report output", MFD_CLOEXEC);
    const float *intercept_z = z[0];
    outputs.push_back({o.prefix + "_report.html", "report",
                       [&grid, intercept_z, background, &o, clusters](const std::string &path) {
                         write_report(grid, intercept_z, background, o.report_z, o.prefix, path, clusters);
                       },
                       quiet});
  }
  for (const Map &m : maps)
    outputs.push_back({o.prefix + "_" + m.name + ".nii.gz", "map",
                       [&grid, &m](const std::string &path) { save_map(grid, m, path); }, -1});

  if (g_progress) fprintf(stderr, "meta_maps: writing %d outputs", static_cast<int>(outputs.size()));
  make_staging(o.prefix);
  write_outputs(outputs, threads);
  commit_staging(outputs);
  if (g_progress) fprintf(stderr, "\r%60s\r", "");
  double written = now();

  std::string moderators;
  for (const std::string &m : o.moderators) moderators += (moderators.empty() ? "" : ", ") + m;
  printf("Studies: %d (%s)\n", k, o.table.c_str());
  printf("Moderators: %s (%d coefficients with the intercept)\n", moderators.empty() ? "none" : moderators.c_str(), p);
  printf("Grid: %d x %d x %d; voxels %s: %ld\n", grid.hdr.dim[1], grid.hdr.dim[2], grid.hdr.dim[3],
         masked ? "in the mask" : "in all", in_mask);
  printf("Voxels fitted: %d; with fewer than %d studies: %ld; singular: %ld\n", fitted, needed, too_few,
         in_mask - too_few - fitted);
  printf("Time: %.2f s (loading %.2f s, fitting %.2f s on %d thread%s, writing %.2f s)\n", written - start,
         loaded - start, fit_done - loaded, threads, threads == 1 ? "" : "s", written - fit_done);
  printf("Maps: %s_<name>.nii.gz for tau2, q, k", o.prefix.c_str());
  for (int j = 0; j < p; j++) printf(", beta%d, se%d, z%d, p%d", j, j, j, j);
  printf("\n");
  if (clusters != nullptr) {
    printf("Report: %s_report.html: %d clusters of z >= %g, %d of z <= -%g\n", o.prefix.c_str(), clusters[0],
           o.report_z, clusters[1], o.report_z);
    munmap(clusters, 2 * sizeof(int));
  }
  if (quiet >= 0) close(quiet);

  for (const Map &m : maps) free(m.data);
  free(background);
  return 0;
}
