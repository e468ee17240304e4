// Images: NIfTI-1 reading and writing.
#include "vovId_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum FileKind { kGzip = 1, kSingle = 2, kPair = 3 };

bool ends_with(const char *text, const char *suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

// Converts n stored elements at `in` to floats at `out`, where `in` may be
// `out` itself (see read_volume).
using Converter = void (*)(const unsigned char *in, float *out, int64_t n);

// An open image positioned at its first voxel, with its header validated. A
// failure leaves its status and message here: nothing in the reader ends the
// process, so that the error-returning loader can run on any thread.
struct NiftiReader {
  nifti_1_header *hdr;
  int kind = 0;
  innerZv_gzip_reader *gz = nullptr;
  FILE *file = nullptr;
  bool swap = false;
  int64_t length = 0;   // voxels per volume
  int64_t volumes = 0;  // volume count
  int element = 0;      // stored bytes per voxel
  Converter convert = nullptr;
  int status = ZV_LOAD_OK;
  char path[ZV_TEXT_SIZE];     // the file being read
  char name[ZV_TEXT_SIZE];     // the file as messages name it
  char message[ZV_TEXT_SIZE];  // why the reading failed
};

// Records a failure; returns false, for the caller to return.
__attribute__((format(printf, 3, 4))) bool fail(NiftiReader &r, int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r.message, sizeof r.message, fmt, ap);
  va_end(ap);
  r.status = status;
  return false;
}

// Formats a path into one of the reader's buffers; a text that does not fit
// is a failure, with the message the library's bounded formatter gives.
__attribute__((format(printf, 3, 4))) bool format_path(NiftiReader &r, char *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int needed = vsnprintf(buf, ZV_TEXT_SIZE, fmt, ap);
  va_end(ap);
  if (needed >= 0 && needed < ZV_TEXT_SIZE) return true;
  return fail(r, ZV_LOAD_NOT_FOUND, "A formatted text of %d characters does not fit in its buffer of %d bytes",
              needed, ZV_TEXT_SIZE);
}

// A file that could not be opened: no memory for its stream, or not there.
bool open_failed(NiftiReader &r, const char *message, const char *path) {
  if (errno == ENOMEM) return fail(r, ZV_LOAD_NO_MEMORY, "Insufficient memory");
  return fail(r, ZV_LOAD_NOT_FOUND, message, path);
}

void swap_header(nifti_1_header *h) {
  for (short &d : h->dim) Zv_swap_endian_short(&d);
  for (float &p : h->pixdim) Zv_swap_endian_float(&p);
  float *floats[] = {&h->intent_p1, &h->intent_p2,  &h->intent_p3,      &h->vox_offset,
                     &h->scl_slope, &h->scl_inter,  &h->cal_max,        &h->cal_min,
                     &h->slice_duration, &h->toffset, &h->quatern_b,    &h->quatern_c,
                     &h->quatern_d, &h->qoffset_x,  &h->qoffset_y,      &h->qoffset_z};
  for (float *f : floats) Zv_swap_endian_float(f);
  for (int i = 0; i < 4; i++) {
    Zv_swap_endian_float(&h->srow_x[i]);
    Zv_swap_endian_float(&h->srow_y[i]);
    Zv_swap_endian_float(&h->srow_z[i]);
  }
  short *shorts[] = {&h->intent_code, &h->datatype,   &h->bitpix,   &h->slice_start,
                     &h->slice_end,   &h->qform_code, &h->sform_code};
  for (short *s : shorts) Zv_swap_endian_short(s);
}

// ---------------------------------------------------------------------------
// Stored data types
// ---------------------------------------------------------------------------

// The stored element at p, its bytes reversed when kSwap, as a float (to the
// nearest float where the type holds more).
template <typename Stored, bool kSwap>
inline float stored_value(const unsigned char *p) {
  Stored v;
  if constexpr (sizeof(Stored) == 1 || !kSwap) {
    memcpy(&v, p, sizeof v);
  } else if constexpr (sizeof(Stored) == 2) {
    uint16_t u;
    memcpy(&u, p, 2);
    u = __builtin_bswap16(u);
    memcpy(&v, &u, 2);
  } else if constexpr (sizeof(Stored) == 4) {
    uint32_t u;
    memcpy(&u, p, 4);
    u = __builtin_bswap32(u);
    memcpy(&v, &u, 4);
  } else {
    uint64_t u;
    memcpy(&u, p, 8);
    u = __builtin_bswap64(u);
    memcpy(&v, &u, 8);
  }
  return static_cast<float>(v);
}

// Elements narrower than a float are converted from the last one backwards,
// the others from the first one forwards: either way, when the elements lie
// at the start of the float array, none is overwritten before it is read.
template <typename Stored, bool kSwap>
void convert(const unsigned char *in, float *out, int64_t n) {
  if constexpr (sizeof(Stored) < sizeof(float)) {
    for (int64_t i = n - 1; i >= 0; i--) out[i] = stored_value<Stored, kSwap>(in + sizeof(Stored) * i);
  } else {
    for (int64_t i = 0; i < n; i++) out[i] = stored_value<Stored, kSwap>(in + sizeof(Stored) * i);
  }
}

// Floats in the file's order need nothing; in the other order, their bytes
// reversed in place.
void floats_as_stored(const unsigned char *, float *, int64_t) {}
void floats_swapped(const unsigned char *, float *out, int64_t n) {
  uint32_t *bits = reinterpret_cast<uint32_t *>(out);
  for (int64_t i = 0; i < n; i++) bits[i] = __builtin_bswap32(bits[i]);
}

template <typename Stored>
constexpr Converter converters[2] = {convert<Stored, false>, convert<Stored, true>};

struct StoredType {
  short code;
  short bits;
  Converter as_stored, swapped;  // null for a type that is refused
  const char *name;
};

// The NIfTI-1 data types: those read, and those refused by name. Integers
// wider than 24 bits and doubles become the nearest float.
const StoredType kStoredTypes[] = {
    {2, 8, converters<uint8_t>[0], converters<uint8_t>[1], "uint8"},
    {4, 16, converters<int16_t>[0], converters<int16_t>[1], "int16"},
    {8, 32, converters<int32_t>[0], converters<int32_t>[1], "int32"},
    {16, 32, floats_as_stored, floats_swapped, "float32"},
    {64, 64, converters<double>[0], converters<double>[1], "float64"},
    {256, 8, converters<int8_t>[0], converters<int8_t>[1], "int8"},
    {512, 16, converters<uint16_t>[0], converters<uint16_t>[1], "uint16"},
    {768, 32, converters<uint32_t>[0], converters<uint32_t>[1], "uint32"},
    {1024, 64, converters<int64_t>[0], converters<int64_t>[1], "int64"},
    {1280, 64, converters<uint64_t>[0], converters<uint64_t>[1], "uint64"},
    {1, 1, nullptr, nullptr, "binary"},
    {32, 64, nullptr, nullptr, "complex64"},
    {128, 24, nullptr, nullptr, "RGB24"},
    {1536, 128, nullptr, nullptr, "float128"},
    {1792, 128, nullptr, nullptr, "complex128"},
    {2048, 256, nullptr, nullptr, "complex256"},
    {2304, 32, nullptr, nullptr, "RGBA32"},
};

const StoredType *stored_type(short code) {
  for (const StoredType &t : kStoredTypes)
    if (t.code == code) return &t;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Opening and reading
// ---------------------------------------------------------------------------

// Reads bytes into dest; returns how many arrived.
int64_t read_bytes(NiftiReader &r, void *dest, int64_t bytes) {
  if (r.kind == kGzip) return innerZv_gzip_read(r.gz, dest, bytes);
  return static_cast<int64_t>(fread(dest, 1, static_cast<size_t>(bytes), r.file));
}

int64_t file_size(FILE *f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool exists(const char *path) { return access(path, F_OK) == 0; }

// Chooses the file kind from the ending, or completes the path by probing.
bool resolve_path(NiftiReader &r, const char *given) {
  if (!format_path(r, r.name, "%s", given)) return false;
  struct Ending {
    const char *suffix;
    int kind;
  };
  const Ending endings[] = {{".nii.gz", kGzip}, {".nii", kSingle}, {".hdr", kPair}};
  for (const Ending &e : endings) {
    if (!ends_with(given, e.suffix)) continue;
    r.kind = e.kind;
    return format_path(r, r.path, "%s", given);
  }
  for (const Ending &e : endings) {
    if (!format_path(r, r.path, "%s%s", given, e.suffix)) return false;
    if (!exists(r.path)) continue;
    r.kind = e.kind;
    return true;
  }
  // The image file of a pair stands for the pair: it is read through its
  // header, which messages name.
  if (ends_with(given, ".img")) {
    const int stem = static_cast<int>(strlen(given)) - 4;
    if (!format_path(r, r.path, "%.*s.hdr", stem, given)) return false;
    if (exists(r.path)) {
      r.kind = kPair;
      return format_path(r, r.name, "%s", r.path);
    }
    if (exists(given))
      return fail(r, ZV_LOAD_NOT_FOUND, "File '%s' is the image file of a pair whose header '%s' was not found", given,
                  r.path);
  }
  return fail(r, ZV_LOAD_NOT_FOUND, "File '%s' was not found or is not a NIfTI file (unknown extension)", given);
}

// Opens the image, reads and validates its header, and positions the stream at
// the first voxel. Everything a later allocation or read relies on is checked
// here, so that nothing is allocated for a header the file cannot back.
bool open_image(NiftiReader &r, const char *given) {
  if (!resolve_path(r, given)) return false;
  nifti_1_header *h = r.hdr;
  errno = 0;
  if (r.kind == kGzip) {
    r.gz = innerZv_gzip_open(r.path);
    if (r.gz == nullptr) return open_failed(r, "Compressed file '%s' not found", r.path);
  } else {
    r.file = fopen(r.path, "r");
    if (r.file == nullptr) return open_failed(r, "File '%s' not found", r.path);
  }
  if (read_bytes(r, h, sizeof *h) < static_cast<int64_t>(sizeof *h)) {
    const char *damage = r.kind == kGzip ? innerZv_gzip_damage(r.gz) : nullptr;
    if (damage != nullptr)
      return fail(r, ZV_LOAD_DAMAGED, "The compressed stream of NIfTI file '%s' is damaged: %s", r.name, damage);
    return fail(r, ZV_LOAD_NOT_NIFTI, "NIfTI file '%s' has a wrong header size", r.name);
  }

  uint16_t rank;
  memcpy(&rank, &h->dim[0], sizeof rank);
  if (rank > 7) {
    int size = h->sizeof_hdr;
    Zv_swap_endian_int(&size);
    if (size != 348)
      return fail(r, ZV_LOAD_NOT_NIFTI, "File '%s' is not a NIfTI file (wrong header size definition)", r.name);
    h->sizeof_hdr = size;
    swap_header(h);
    r.swap = true;
  }
  const char *m = h->magic;
  if (!(m[0] == 'n' && (m[1] == 'i' || m[1] == '+') && m[2] >= '1' && m[2] <= '9' && m[3] == '\0'))
    return fail(r, ZV_LOAD_NOT_NIFTI, "File '%s' is not a NIfTI file (unknown header type definition)", r.name);

  if (r.kind == kPair) {
    fclose(r.file);
    r.file = nullptr;
    char image[ZV_TEXT_SIZE];
    memcpy(image, r.path, strlen(r.path) + 1);
    memcpy(image + strlen(image) - 4, ".img", 4);
    errno = 0;
    r.file = fopen(image, "r");
    if (r.file == nullptr) return open_failed(r, "File '%s' not found", image);
    if (!format_path(r, r.name, "%s/.img", r.path)) return false;
  }
  // The data begin at vox_offset, in the single file or in a pair's image
  // file, as the standard has it. Truncated toward zero, so an offset between
  // -1 and 0 means byte 0.
  float where = h->vox_offset;
  if (!(where > -1.0f && where < 9.0e18f))
    return fail(r, ZV_LOAD_UNREADABLE, "NIfTI file '%s' has a wrong size", r.name);
  const int64_t offset = static_cast<int64_t>(where);
  bool failed = r.kind == kGzip ? !innerZv_gzip_seek(r.gz, offset)
                                : fseek(r.file, static_cast<long>(offset), SEEK_SET) != 0;
  if (failed) return fail(r, ZV_LOAD_UNREADABLE, "NIfTI file '%s' has a wrong size", r.name);

  // Sizes, then the data type, once the data are reached (so that messages
  // about a pair name its image file): every factor must be usable and the
  // counts must fit in an int.
  if (h->dim[0] < 1 || h->dim[0] > 7 || h->dim[1] < 1 || h->dim[2] < 1 || h->dim[3] < 1)
    return fail(r, ZV_LOAD_UNREADABLE, "NIfTI file '%s' has a wrong size", r.name);
  r.length = static_cast<int64_t>(h->dim[1]) * h->dim[2] * h->dim[3];
  r.volumes = 1;
  for (int d = 4; d <= 7; d++)
    if (h->dim[0] >= d && h->dim[d] > 1) r.volumes *= h->dim[d];
  if (r.length > INT_MAX || r.volumes > INT_MAX)
    return fail(r, ZV_LOAD_UNREADABLE, "NIfTI file '%s' has a wrong size", r.name);

  const StoredType *type = stored_type(h->datatype);
  if (type == nullptr)
    return fail(r, ZV_LOAD_UNREADABLE, "Header of NIfTI file '%s' defines an unsupported data type", r.name);
  if (type->as_stored == nullptr)
    return fail(r, ZV_LOAD_UNREADABLE, "Header of NIfTI file '%s' defines an unsupported data type (%s)", r.name,
                type->name);
  if (h->bitpix != type->bits)
    return fail(r, ZV_LOAD_UNREADABLE, "Header of NIfTI file '%s' defines a wrong data type", r.name);
  r.element = type->bits / 8;
  r.convert = r.swap ? type->swapped : type->as_stored;

  if (r.kind != kGzip) {
    // An uncompressed file must hold every volume before any is allocated;
    // data starting past its end leave nothing available. (A stream that is
    // not a regular file has no size to check.)
    int64_t size = file_size(r.file);
    int64_t available = size > offset ? size - offset : 0;
    int64_t per_volume = r.length * r.element;
    if (size >= 0 && available / per_volume < r.volumes)
      return fail(r, ZV_LOAD_DAMAGED, "Unexpected end of NIfTI file '%s' when reading volume %i", r.name,
                  static_cast<int>(available / per_volume));
  }
  return true;
}

bool volume_cut(NiftiReader &r, int volume) {
  return fail(r, ZV_LOAD_DAMAGED, "Unexpected end of NIfTI file '%s' when reading volume %i", r.name, volume);
}

// Reads one volume into out (length floats), converting the stored type in
// place: the stored elements are read into the start of the float array and
// converted there. Elements wider than a float do not fit: as many as fit in
// the part not yet converted are read there and converted forwards, until the
// last few go through a small buffer.
bool read_volume(NiftiReader &r, float *out, int volume) {
  const int64_t n = r.length;
  if (r.element <= static_cast<int>(sizeof(float))) {
    const int64_t bytes = n * r.element;
    if (read_bytes(r, out, bytes) < bytes) return volume_cut(r, volume);
    r.convert(reinterpret_cast<const unsigned char *>(out), out, n);
    return true;
  }
  constexpr int64_t kSmall = 4096;
  unsigned char small[kSmall];
  for (int64_t done = 0; done < n;) {
    int64_t fit = (n - done) * static_cast<int64_t>(sizeof(float)) / r.element;
    bool in_place = fit * r.element >= kSmall;
    int64_t count = in_place ? fit : std::min<int64_t>(n - done, kSmall / r.element);
    unsigned char *to = in_place ? reinterpret_cast<unsigned char *>(out + done) : small;
    if (read_bytes(r, to, count * r.element) < count * r.element) return volume_cut(r, volume);
    r.convert(to, out + done, count);
    done += count;
  }
  return true;
}

void close_image(NiftiReader &r) {
  if (r.gz != nullptr) innerZv_gzip_close(r.gz);
  if (r.file != nullptr) fclose(r.file);
  r.gz = nullptr;
  r.file = nullptr;
}

// After the last volume: the gzip member holding the last voxel is read to its
// end, so that its CRC and length vouch for the data even when the member goes
// on past them. The stream is closed either way.
bool finish_image(NiftiReader &r) {
  bool sound = r.kind != kGzip || innerZv_gzip_finish(r.gz);
  close_image(r);
  if (!sound) return volume_cut(r, static_cast<int>(r.volumes) - 1);
  r.hdr->datatype = 16;
  r.hdr->bitpix = 32;
  return true;
}

// Applies the header's scaling, read as the NIfTI-1 C library reads it: a
// slope of 0 or one that is not finite means no scaling, an intercept that is
// not finite means 0. The header then says the values are as they are.
void scale_volumes(nifti_1_header *h, int volumes, int length, float **data) {
  const float slope = std::isfinite(h->scl_slope) ? h->scl_slope : 0.0f;
  const float inter = std::isfinite(h->scl_inter) ? h->scl_inter : 0.0f;
  if (slope != 0.0f && !(slope == 1.0f && inter == 0.0f)) {
    for (int v = 0; v < volumes; v++) {
      float *d = data[v];
      for (int i = 0; i < length; i++) {
        float product = d[i] * slope;
        d[i] = product + inter;
      }
    }
  }
  h->scl_slope = 1.0f;
  h->scl_inter = 0.0f;
}

// Ends the process with a reader's failure, as the fatal loaders report it.
[[noreturn]] void fail_fatally(const NiftiReader &r) {
  if (r.status == ZV_LOAD_NO_MEMORY) innerZv_no_memory();
  Zv_error("%s", r.message);
}

// Reads every volume of an opened image and finishes the header; failures
// are fatal.
int read_image(NiftiReader &r, int *volumes, int *length, float **data) {
  int count = static_cast<int>(r.volumes), n = static_cast<int>(r.length);
  for (int v = 0; v < count; v++) {
    data[v] = Zv_malloc_float(n);
    if (!read_volume(r, data[v], v)) fail_fatally(r);
  }
  if (!finish_image(r)) fail_fatally(r);
  scale_volumes(r.hdr, count, n, data);
  *volumes = count;
  *length = n;
  return r.kind;
}

int load(nifti_1_header *hdr, int *volumes, int *length, float **data, int capacity, const char *given) {
  NiftiReader r;
  r.hdr = hdr;
  if (!open_image(r, given)) fail_fatally(r);
  if (r.volumes > capacity)
    Zv_error("NIfTI file '%s' holds %d volumes, more than the %d expected", r.name, static_cast<int>(r.volumes),
             capacity);
  return read_image(r, volumes, length, data);
}

// The error-returning load of one volume into the caller's memory.
bool load_one(NiftiReader &r, const char *given, float *data, int capacity) {
  if (!open_image(r, given)) return false;
  if (r.volumes != 1) return fail(r, ZV_LOAD_NOT_ONE, "'%s' does not contain one volume", given);
  if (r.length > capacity)
    return fail(r, ZV_LOAD_TOO_LARGE, "NIfTI file '%s' has %lld voxels, more than the %d there is room for", r.name,
                static_cast<long long>(r.length), capacity);
  return read_volume(r, data, 0) && finish_image(r);
}

}  // namespace

int Zv_load_nifti(nifti_1_header *hdr, int *volumes, int *length, float **data, const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return load(hdr, volumes, length, data, INT_MAX, path);
}

int Zv_load_nifti(nifti_1_header *hdr, int *volumes, int *length, float **data, int capacity, const char *fmt,
                  ...) {
  ZV_FORMAT(path, fmt);
  return load(hdr, volumes, length, data, capacity, path);
}

int Zv_load_nifti_one_or_die(nifti_1_header *hdr, int *length, float **data, const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  NiftiReader r;
  r.hdr = hdr;
  if (!open_image(r, path)) fail_fatally(r);
  if (r.volumes != 1) Zv_error("'%s' does not contain one volume", path);
  int volumes;
  return read_image(r, &volumes, length, data);
}

int Zv_load_nifti_one_e(const char *path, nifti_1_header *hdr, float *data, int capacity, char *why, int size) {
  nifti_1_header discarded;
  NiftiReader r;
  r.hdr = hdr != nullptr ? hdr : &discarded;
  bool loaded = load_one(r, path, data, capacity);
  close_image(r);
  if (!loaded) {
    if (why != nullptr && size > 0) snprintf(why, static_cast<size_t>(size), "%s", r.message);
    return r.status;
  }
  scale_volumes(r.hdr, 1, static_cast<int>(r.length), &data);
  return ZV_LOAD_OK;
}

void Zv_load_atlas_nifti(char *path, float **data, unsigned int *counts) {
  nifti_1_header hdr;
  int volumes = 0, length = 0;
  Zv_load_nifti(&hdr, &volumes, &length, data, "%s", path);
  counts[0] = volumes > 0 ? static_cast<unsigned>(volumes) : 0;
  counts[1] = volumes > 0 ? static_cast<unsigned>(length) : 0;
}

namespace {

// Two srow entries agree within a tolerance that absorbs the rounding of
// affines written by other tools in single precision.
bool srow_entries_agree(float a, float b) {
  double tolerance = 1e-4 + 1e-5 * fmax(fabs(a), fabs(b));
  return fabs(static_cast<double>(a) - static_cast<double>(b)) <= tolerance;
}

}  // namespace

int Zv_nifti_grid_differs(const nifti_1_header *a, const nifti_1_header *b, char *why, int size) {
  char sentence[256];
  sentence[0] = '\0';
  if (a->dim[1] != b->dim[1] || a->dim[2] != b->dim[2] || a->dim[3] != b->dim[3]) {
    snprintf(sentence, sizeof sentence, "dimensions %d x %d x %d against %d x %d x %d", a->dim[1], a->dim[2],
             a->dim[3], b->dim[1], b->dim[2], b->dim[3]);
  } else {
    const float *rows_a[3] = {a->srow_x, a->srow_y, a->srow_z};
    const float *rows_b[3] = {b->srow_x, b->srow_y, b->srow_z};
    const char axis[3] = {'x', 'y', 'z'};
    for (int r = 0; r < 3 && sentence[0] == '\0'; r++) {
      if (srow_entries_agree(rows_a[r][0], rows_b[r][0]) && srow_entries_agree(rows_a[r][1], rows_b[r][1]) &&
          srow_entries_agree(rows_a[r][2], rows_b[r][2]) && srow_entries_agree(rows_a[r][3], rows_b[r][3]))
        continue;
      snprintf(sentence, sizeof sentence, "sform row %c (%g %g %g %g) against (%g %g %g %g)", axis[r],
               rows_a[r][0], rows_a[r][1], rows_a[r][2], rows_a[r][3], rows_b[r][0], rows_b[r][1], rows_b[r][2],
               rows_b[r][3]);
    }
  }
  if (sentence[0] == '\0') return 0;
  if (why != nullptr && size > 0) snprintf(why, static_cast<size_t>(size), "%s", sentence);
  return 1;
}

// ---------------------------------------------------------------------------
// NIfTI-1 writing
// ---------------------------------------------------------------------------

namespace {

// Grid position of millimetre point v along one axis, by the grid's own
// conversion: with sizes of zero the linear index is the x position alone, so
// the axis is moved into x.
int axis_position(voxel v, int axis, const float *pixdim, const float *nifti0) {
  const short coordinate[3] = {v.x, v.y, v.z};
  voxel along = {coordinate[axis], 0, 0};
  short sizes[3] = {0, 0, 0};
  float step[3] = {pixdim[axis], 1.0f, 1.0f}, origin[3] = {nifti0[axis], 0.0f, 0.0f};
  return Zv_index_from_voxel(along, sizes, step, origin, 0);
}

}  // namespace

namespace {

// Saves as Zv_save_nifti does, the gzip members compressed by `threads`
// threads (0: one per core); the bytes do not depend on their number.
void save_nifti(int threads, nifti_1_header hdr, short intent_code, float intent_p1, int volumes, int length,
                float **data, const char *given) {
  char path[ZV_TEXT_SIZE];
  if (ends_with(given, ".nii.gz"))
    innerZv_format(path, "%s", given);
  else
    innerZv_format(path, "%s.nii.gz", given);

  // The header must describe the bytes that follow it, and always promises at
  // least one volume; refuse before creating anything when it cannot.
  if (volumes < 1) Zv_error("Cannot save '%s': %d volumes, at least one is needed", path, volumes);
  if (volumes > SHRT_MAX)
    Zv_error("Cannot save '%s': %d volumes, at most %d fit in the header", path, volumes, SHRT_MAX);
  int64_t grid = static_cast<int64_t>(hdr.dim[1]) * hdr.dim[2] * hdr.dim[3];
  if (grid != length)
    Zv_error("Cannot save '%s': %d voxels per volume for a grid of %lld", path, length,
             static_cast<long long>(grid));

  // The data are always written as 32-bit floats with a 348-byte header.
  hdr.sizeof_hdr = 348;
  hdr.datatype = 16;
  hdr.bitpix = 32;
  hdr.dim[0] = volumes <= 1 ? 3 : 4;
  hdr.dim[4] = volumes <= 1 ? 1 : static_cast<short>(volumes);
  hdr.dim[5] = hdr.dim[6] = hdr.dim[7] = 1;
  hdr.intent_code = intent_code;
  hdr.intent_p1 = intent_p1;
  hdr.vox_offset = 352.0f;
  memcpy(hdr.magic, "n+1", 4);

  // The header and four zero bytes (no extensions follow), then the volumes.
  unsigned char head[352] = {};
  memcpy(head, &hdr, sizeof hdr);
  auto *spans = static_cast<innerZv_gzip_span *>(innerZv_malloc(volumes + 1, sizeof(innerZv_gzip_span)));
  spans[0] = {head, sizeof head};
  for (int v = 0; v < volumes; v++) spans[v + 1] = {data[v], static_cast<int64_t>(length) * 4};
  // The image is written under a temporary name and replaces the file at
  // path only once it is whole: a failed save leaves the previous file.
  Zv_replacement *replacement = Zv_replace_begin(path);
  if (replacement == nullptr) {
    if (errno == ENOMEM) innerZv_no_memory();
    Zv_error("Compressed file '%s' not writable (%s)", path, strerror(errno));
  }
  errno = 0;
  int saved = innerZv_gzip_save(Zv_replace_path(replacement), spans, volumes + 1, threads);
  int error = errno;
  free(spans);
  if (saved != 0) Zv_replace_cancel(replacement);
  if (saved == -1) {
    if (error == ENOMEM) innerZv_no_memory();
    Zv_error("Compressed file '%s' not writable (%s)", path, strerror(error));
  }
  if (saved != 0)
    Zv_error("Compressed file '%s' could not be written (%s)", path,
             error != 0 ? strerror(error) : "the compressed stream could not be written");
  if (Zv_replace_commit(replacement) != 0)
    Zv_error("Compressed file '%s' could not be written (%s)", path, strerror(errno));
}

}  // namespace

void Zv_save_nifti(nifti_1_header hdr, short intent_code, float intent_p1, int volumes, int length, float **data,
                   const char *fmt, ...) {
  ZV_FORMAT(given, fmt);
  save_nifti(1, hdr, intent_code, intent_p1, volumes, length, data, given);
}

void Zv_save_nifti_threads(int threads, nifti_1_header hdr, short intent_code, float intent_p1, int volumes,
                           int length, float **data, const char *fmt, ...) {
  ZV_FORMAT(given, fmt);
  save_nifti(threads, hdr, intent_code, intent_p1, volumes, length, data, given);
}

void Zv_nifti_from_voxels(float **data, int count, voxel *voxels, float *values, short *imgdim, float *pixdim,
                          float *nifti0) {
  // The count is taken in 64 bits: in 32 it could wrap to a smaller volume
  // than the grid the caller goes on to read.
  int64_t cells = static_cast<int64_t>(imgdim[0]) * imgdim[1] * imgdim[2];
  if (cells > INT_MAX)
    Zv_error("A grid of %lld voxels does not fit in one volume", static_cast<long long>(cells));
  int n = static_cast<int>(cells);
  float *volume = Zv_calloc_float(n);
  *data = volume;
  for (int i = 0; i < count; i++) {
    // A point off the grid along any axis would land on another voxel, or
    // outside the volume: it is skipped.
    bool inside = true;
    for (int axis = 0; axis < 3 && inside; axis++) {
      int p = axis_position(voxels[i], axis, pixdim, nifti0);
      inside = p >= 0 && p < imgdim[axis];
    }
    if (!inside) continue;
    int index = Zv_index_from_voxel(voxels[i], imgdim, pixdim, nifti0, 0);
    if (index >= 0 && index < n) volume[index] = values[i];
  }
}
