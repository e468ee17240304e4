// Files: existence test and opening by printf-style path.
#include "vovId_private.h"

#include <unistd.h>

bool Zv_file_exists(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return access(path, F_OK) == 0;
}

FILE *Zv_openr(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return fopen(path, "r");
}

FILE *Zv_openr_or_die(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  FILE *f = fopen(path, "r");
  if (f == nullptr) Zv_error("File '%s' not found", path);
  return f;
}

gzFile Zv_openr_gz_or_die(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  gzFile f = gzopen(path, "rb");
  if (f == nullptr) Zv_error("Compressed file '%s' not found", path);
  return f;
}

FILE *Zv_openw(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return fopen(path, "w");
}

FILE *Zv_openw_or_die(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  FILE *f = fopen(path, "w");
  if (f == nullptr) Zv_error("File '%s' not writable", path);
  return f;
}

gzFile Zv_openw_gz_or_die(char c, const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  char mode[5];
  snprintf(mode, sizeof mode, "wb9%c", c);
  gzFile f = gzopen(path, mode);
  if (f == nullptr) Zv_error("Compressed file '%s' not writable", path);
  return f;
}

FILE *Zv_opena(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return fopen(path, "a");
}

FILE *Zv_opena_or_die(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  FILE *f = fopen(path, "a");
  if (f == nullptr) Zv_error("File '%s' not writable", path);
  return f;
}

// ---------------------------------------------------------------------------
// Float-array files and packing under a mask
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Directories, copying, moving and paths
// ---------------------------------------------------------------------------
