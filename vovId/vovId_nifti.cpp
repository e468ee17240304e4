// Images: NIfTI-1 reading and writing.
#include "vovId_private.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

enum FileKind { kGzip = 1, kSingle = 2, kPair = 3 };

bool ends_with(const char *text, const char *suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

// An open image positioned at its first voxel, with its header validated.
struct NiftiReader {
  nifti_1_header *hdr;
  int kind;
  innerZv_gzip_reader *gz = nullptr;
  FILE *file = nullptr;
  bool swap = false;
  int64_t length = 0;   // voxels per volume
  int64_t volumes = 0;  // volume count
  int element = 0;      // stored bytes per voxel
  char path[ZV_TEXT_SIZE];  // the file being read
  char name[ZV_TEXT_SIZE];  // the file as messages name it
};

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

// Bytes per stored voxel for an accepted datatype, 0 for any other.
int element_size(short datatype) {
  switch (datatype) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 4;
    case 16: return 4;
    default: return 0;
  }
}

int64_t file_size(FILE *f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// Reads bytes into dest; returns how many arrived.
int64_t read_bytes(NiftiReader &r, void *dest, int64_t bytes) {
  if (r.kind == kGzip) return innerZv_gzip_read(r.gz, dest, bytes);
  return static_cast<int64_t>(fread(dest, 1, static_cast<size_t>(bytes), r.file));
}

// Chooses the file kind from the ending, or completes the path by probing.
void resolve_path(NiftiReader &r, const char *given) {
  innerZv_format(r.name, "%s", given);
  if (ends_with(given, ".nii.gz")) {
    r.kind = kGzip;
    innerZv_format(r.path, "%s", given);
  } else if (ends_with(given, ".nii")) {
    r.kind = kSingle;
    innerZv_format(r.path, "%s", given);
  } else if (ends_with(given, ".hdr")) {
    r.kind = kPair;
    innerZv_format(r.path, "%s", given);
  } else if (Zv_file_exists("%s.nii.gz", given)) {
    r.kind = kGzip;
    innerZv_format(r.path, "%s.nii.gz", given);
  } else if (Zv_file_exists("%s.nii", given)) {
    r.kind = kSingle;
    innerZv_format(r.path, "%s.nii", given);
  } else if (Zv_file_exists("%s.hdr", given)) {
    r.kind = kPair;
    innerZv_format(r.path, "%s.hdr", given);
  } else {
    Zv_error("File '%s' was not found or is not a NIfTI file (unknown extension)", given);
  }
}

// Opens the image, reads and validates its header, and positions the stream at
// the first voxel. Everything a later allocation or read relies on is checked
// here, so that nothing is allocated for a header the file cannot back.
void open_image(NiftiReader &r, const char *given) {
  resolve_path(r, given);
  nifti_1_header *h = r.hdr;
  if (r.kind == kGzip) {
    r.gz = innerZv_gzip_open(r.path);
    if (r.gz == nullptr) {
      // The stream itself could not be allocated: no memory, not a missing file.
      if (errno == ENOMEM) innerZv_no_memory();
      Zv_error("Compressed file '%s' not found", r.path);
    }
  } else {
    r.file = Zv_openr_or_die("%s", r.path);
  }
  if (read_bytes(r, h, sizeof *h) < static_cast<int64_t>(sizeof *h))
    Zv_error("NIfTI file '%s' has a wrong header size", r.name);

  uint16_t rank;
  memcpy(&rank, &h->dim[0], sizeof rank);
  if (rank > 7) {
    int size = h->sizeof_hdr;
    Zv_swap_endian_int(&size);
    if (size != 348) Zv_error("File '%s' is not a NIfTI file (wrong header size definition)", r.name);
    h->sizeof_hdr = size;
    swap_header(h);
    r.swap = true;
  }
  const char *m = h->magic;
  if (!(m[0] == 'n' && (m[1] == 'i' || m[1] == '+') && m[2] >= '1' && m[2] <= '9' && m[3] == '\0'))
    Zv_error("File '%s' is not a NIfTI file (unknown header type definition)", r.name);

  int64_t offset = 0;
  if (r.kind == kPair) {
    fclose(r.file);
    char image[ZV_TEXT_SIZE];
    innerZv_format(image, "%s", r.path);
    memcpy(image + strlen(image) - 4, ".img", 4);
    r.file = Zv_openr_or_die("%s", image);
    innerZv_format(r.name, "%s/.img", r.path);
  } else {
    // Truncated toward zero, so an offset between -1 and 0 means byte 0.
    float where = h->vox_offset;
    if (!(where > -1.0f && where < 9.0e18f)) Zv_error("NIfTI file '%s' has a wrong size", r.name);
    offset = static_cast<int64_t>(where);
    bool failed = r.kind == kGzip ? !innerZv_gzip_seek(r.gz, offset)
                                  : fseek(r.file, static_cast<long>(offset), SEEK_SET) != 0;
    if (failed) Zv_error("NIfTI file '%s' has a wrong size", r.name);
  }

  // Sizes, then the data type, once the data are reached (so that messages
  // about a pair name its image file): every factor must be usable and the
  // counts must fit in an int.
  if (h->dim[0] < 1 || h->dim[0] > 7 || h->dim[1] < 1 || h->dim[2] < 1 || h->dim[3] < 1)
    Zv_error("NIfTI file '%s' has a wrong size", r.name);
  r.length = static_cast<int64_t>(h->dim[1]) * h->dim[2] * h->dim[3];
  r.volumes = 1;
  for (int d = 4; d <= 7; d++)
    if (h->dim[0] >= d && h->dim[d] > 1) r.volumes *= h->dim[d];
  if (r.length > INT_MAX || r.volumes > INT_MAX) Zv_error("NIfTI file '%s' has a wrong size", r.name);

  r.element = element_size(h->datatype);
  if (r.element == 0) Zv_error("Header of NIfTI file '%s' defines an unsupported data type", r.name);
  if (h->bitpix != 8 * r.element) Zv_error("Header of NIfTI file '%s' defines a wrong data type", r.name);

  if (r.kind != kGzip) {
    // An uncompressed file must hold every volume before any is allocated;
    // data starting past its end leave nothing available. (A stream that is
    // not a regular file has no size to check.)
    int64_t size = file_size(r.file);
    int64_t available = size > offset ? size - offset : 0;
    int64_t per_volume = r.length * r.element;
    if (size >= 0 && available / per_volume < r.volumes)
      Zv_error("Unexpected end of NIfTI file '%s' when reading volume %i", r.name,
               static_cast<int>(available / per_volume));
  }
}

// Reads one volume into out (length floats), converting the stored type in
// place: the stored elements are read into the start of the float array and
// widened from the last one backwards, so no element is overwritten before it
// is converted.
void read_volume(NiftiReader &r, float *out, int volume) {
  int64_t n = r.length;
  int64_t bytes = n * r.element;
  if (read_bytes(r, out, bytes) < bytes)
    Zv_error("Unexpected end of NIfTI file '%s' when reading volume %i", r.name, volume);
  switch (r.hdr->datatype) {
    case 2: {
      const unsigned char *in = reinterpret_cast<const unsigned char *>(out);
      for (int64_t i = n - 1; i >= 0; i--) out[i] = static_cast<float>(in[i]);
      break;
    }
    case 4: {
      const char *in = reinterpret_cast<const char *>(out);
      for (int64_t i = n - 1; i >= 0; i--) {
        int16_t v;
        memcpy(&v, in + 2 * i, 2);
        if (r.swap) v = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(v)));
        out[i] = static_cast<float>(v);
      }
      break;
    }
    case 8: {
      for (int64_t i = 0; i < n; i++) {
        int32_t v;
        memcpy(&v, out + i, 4);
        if (r.swap) v = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
        out[i] = static_cast<float>(v);
      }
      break;
    }
    default:
      if (r.swap) {
        uint32_t *bits = reinterpret_cast<uint32_t *>(out);
        for (int64_t i = 0; i < n; i++) bits[i] = __builtin_bswap32(bits[i]);
      }
      break;
  }
}

void close_image(NiftiReader &r) {
  if (r.gz != nullptr) innerZv_gzip_close(r.gz);
  if (r.file != nullptr) fclose(r.file);
  r.gz = nullptr;
  r.file = nullptr;
}

void scale_volumes(nifti_1_header *h, int volumes, int length, float **data) {
  float slope = h->scl_slope, inter = h->scl_inter;
  if (inter == 0.0f && slope == 1.0f) return;
  if (slope != 0.0f) {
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

// Reads every volume of an opened image and finishes the header.
int read_image(NiftiReader &r, int *volumes, int *length, float **data) {
  int count = static_cast<int>(r.volumes), n = static_cast<int>(r.length);
  for (int v = 0; v < count; v++) {
    data[v] = Zv_malloc_float(n);
    read_volume(r, data[v], v);
  }
  // The gzip member holding the last voxel is read to its end, so that its
  // CRC and length vouch for the data even when the member goes on past them.
  if (r.kind == kGzip && !innerZv_gzip_finish(r.gz))
    Zv_error("Unexpected end of NIfTI file '%s' when reading volume %i", r.name, count - 1);
  r.hdr->datatype = 16;
  r.hdr->bitpix = 32;
  close_image(r);
  scale_volumes(r.hdr, count, n, data);
  *volumes = count;
  *length = n;
  return r.kind;
}

int load(nifti_1_header *hdr, int *volumes, int *length, float **data, int capacity, const char *given) {
  NiftiReader r;
  r.hdr = hdr;
  open_image(r, given);
  if (r.volumes > capacity)
    Zv_error("NIfTI file '%s' holds %d volumes, more than the %d expected", r.name, static_cast<int>(r.volumes),
             capacity);
  return read_image(r, volumes, length, data);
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
  open_image(r, path);
  if (r.volumes != 1) Zv_error("'%s' does not contain one volume", path);
  int volumes;
  return read_image(r, &volumes, length, data);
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
