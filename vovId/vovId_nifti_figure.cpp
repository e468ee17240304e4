// Reports: the cluster figure (maximum-intensity projections with peak
// markers, slices through each peak) and the whole report page around the
// cluster section.
//
// Orientation. World coordinates of a NIfTI image are RAS+ (x grows to the
// subject's right, y to anterior, z to superior); the grid's signed steps (the
// srow diagonal) say in which direction each voxel axis runs. Views follow
// the neurological convention: the subject's left on the left of the coronal
// and axial views, anterior on the right of the sagittal view, superior up
// (anterior up in the axial view).
#include "vovId_private.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Palette of every image: entries 0..127 a gray ramp from black to white,
// entries 128..255 the colour scale from the lowest to the highest value.
constexpr int kGrays = 128;
constexpr int kColourSteps = 128;
// Slices are drawn for the first clusters only, so that pages of thousands of
// clusters stay light.
constexpr int kSlicedClusters = 50;
// Gray levels (0 black, 1 white) of the projections and slices.
constexpr float kPaper = 1.0f, kShadeLight = 0.94f, kShadeDepth = 0.24f, kOutline = 0.45f, kFrame = 0.6f,
                kSliceBright = 0.72f;

unsigned char gray(float level) {
  float g = level * (kGrays - 1) + 0.5f;
  if (!(g > 0.0f)) return 0;
  return static_cast<unsigned char>(g > kGrays - 1 ? kGrays - 1 : g);
}

// Linear interpolation through four colour stops at t = 0, 0.4, 0.75, 1.
png_color ramp(const unsigned char stops[4][3], float t) {
  const float at[4] = {0.0f, 0.4f, 0.75f, 1.0f};
  int s = t < at[1] ? 0 : t < at[2] ? 1 : 2;
  float f = (t - at[s]) / (at[s + 1] - at[s]);
  unsigned char c[3];
  for (int i = 0; i < 3; i++)
    c[i] = static_cast<unsigned char>(stops[s][i] + f * (stops[s + 1][i] - stops[s][i]) + 0.5f);
  return png_color{c[0], c[1], c[2]};
}

// Dark red to pale yellow for positive maps; dark blue to pale cyan for the
// negated maps of mode 3. No entry is a gray, so coloured pixels stand out.
const unsigned char kHot[4][3] = {{160, 0, 0}, {255, 40, 0}, {255, 190, 0}, {255, 255, 150}};
const unsigned char kCold[4][3] = {{0, 0, 160}, {0, 60, 255}, {0, 200, 255}, {160, 255, 255}};
// A map of one value (a binary map, say) in one saturated colour with a
// contrast of at least 3 : 1 on the paper and on every shade of the
// background: red for positive maps, blue for mode 3.
const png_color kOneHot = {190, 0, 0}, kOneCold = {0, 70, 230};

// The support outlined for a map drawn without a background: its finite
// non-zero voxels (NaN or infinity is not support). A map whose first voxel, a
// corner of the grid, is NaN marks the outside of the brain with NaN: its
// finite voxels, the brain, are the support.
inline bool in_support(float v, bool finite_is_brain) {
  return std::isfinite(v) && (finite_is_brain || v != 0.0f);
}

// ---------------------------------------------------------------------------
// PNG encoding into memory, as base64
// ---------------------------------------------------------------------------

struct Bytes {
  unsigned char *data = nullptr;
  size_t size = 0, capacity = 0;
};

// Appends bytes to b; no memory is fatal.
void append(Bytes *b, const unsigned char *bytes, size_t length) {
  if (b->size + length > b->capacity) {
    size_t capacity = std::max(b->size + length, 2 * b->capacity + 4096);
    auto *grown = static_cast<unsigned char *>(realloc(b->data, capacity));
    if (grown == nullptr) Zv_error("Insufficient memory\n");
    b->data = grown;
    b->capacity = capacity;
  }
  memcpy(b->data + b->size, bytes, length);
  b->size += length;
}

void png_append(png_structp png, png_bytep bytes, png_size_t length) {
  append(static_cast<Bytes *>(png_get_io_ptr(png)), bytes, length);
}
void png_flush_nothing(png_structp) {}

// libpng reports failures here and expects no return: the library's route ends the process.
[[noreturn]] void png_failed(png_structp, png_const_charp message) {
  if (strstr(message, "memory") != nullptr || strstr(message, "Memory") != nullptr)
    Zv_error("Insufficient memory\n");
  Zv_error("Could not encode a PNG image: %s", message);
}
void png_warned(png_structp, png_const_charp) {}

// Encodes width x height palette indexes as an 8-bit palette PNG into out
// (emptied first). With only_colours, the gray entries are transparent: the
// image then holds the map's coloured pixels alone.
void encode_png(Bytes *out, const unsigned char *pixels, int width, int height, const png_color *palette,
                bool only_colours = false) {
  out->size = 0;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
  if (png == nullptr) Zv_error("Insufficient memory\n");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) Zv_error("Insufficient memory\n");
  png_set_write_fn(png, out, png_append, png_flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, palette, 256);
  if (only_colours) {
    // Entries past the table are opaque: only the grays need one.
    png_byte alpha[kGrays] = {};
    png_set_tRNS(png, info, alpha, kGrays, nullptr);
  }
  // Palette images compress best unfiltered; their long runs of one index
  // need only run-length matching, several times faster than full deflate.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  for (int y = 0; y < height; y++) png_write_row(png, pixels + static_cast<size_t>(y) * width);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

void write_base64(FILE *stream, const Bytes &b) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char chunk[4096];
  int used = 0;
  for (size_t i = 0; i < b.size; i += 3) {
    uint32_t v = static_cast<uint32_t>(b.data[i]) << 16;
    size_t left = b.size - i;
    if (left > 1) v |= static_cast<uint32_t>(b.data[i + 1]) << 8;
    if (left > 2) v |= b.data[i + 2];
    chunk[used++] = digits[(v >> 18) & 63];
    chunk[used++] = digits[(v >> 12) & 63];
    chunk[used++] = left > 1 ? digits[(v >> 6) & 63] : '=';
    chunk[used++] = left > 2 ? digits[v & 63] : '=';
    if (used == sizeof chunk) {
      fwrite(chunk, 1, used, stream);
      used = 0;
    }
  }
  fwrite(chunk, 1, used, stream);
}

// ---------------------------------------------------------------------------
// Geometry and projections
// ---------------------------------------------------------------------------

// One grid axis as drawn: voxel count, millimetres per voxel (positive) and
// whether world coordinates grow with the voxel index.
struct Axis {
  int n;
  float mm;
  bool grows;
};

// A view shows grid axis `across` horizontally (world coordinate growing to
// the right) and `up` vertically (growing upwards). PNG pixels are square, of
// the grid's finest voxel size; the page shows each PNG pixel as zoom x zoom
// screen pixels.
struct View {
  const char *name, *title, *letters[4];  // letters: left, right, top, bottom
  int across, up;
  int width, height;   // PNG pixels
  int *column_voxel;   // voxel index along `across` for each PNG column
  int *row_voxel;      // voxel index along `up` for each PNG row
  float *mip;          // largest positive map value per ray (0: none), [a + na * b]
  float *shade;        // background weight summed along each ray
  unsigned char *seen; // a ray meets the background's (or map's) non-zero support
};

struct Figure {
  int n, dims[3];
  Axis axis[3];
  float pixel_mm;
  int zoom, slice_zoom;  // page pixels per PNG pixel of the projections (at most) and of the slices
  View view[3];
  bool coloured;  // the map has a positive value
  float lo, hi;   // colour range: smallest and largest positive map value
  float steps_per_unit;  // colour steps per unit of value
  float bg_unit;  // background value drawn as full weight
  float slice_gray_per_unit;  // gray palette steps of a slice per background value
  unsigned char slice_top;    // gray palette index of a full-weight voxel in a slice
  float *map, *background;
  bool finite_is_brain;  // without a background: NaN marks the outside of the brain
  png_color palette[256];
  unsigned char *pixels;  // scratch for the largest view
  Bytes png;
};

unsigned char colour(const Figure &f, float v) {
  // A map of one value shows it at the top of the scale.
  if (f.steps_per_unit == 0.0f) return kGrays + kColourSteps - 1;
  float step = (v - f.lo) * f.steps_per_unit;
  if (!(step > 0.0f)) step = 0.0f;
  if (step > kColourSteps - 1) step = kColourSteps - 1;
  return static_cast<unsigned char>(kGrays + static_cast<int>(step + 0.5f));
}

// About the 99th percentile of the background's positive values (to 1/4096
// of the largest): bright outliers do not wash the rest out. Two passes, no
// allocation.
float background_unit(const float *background, int n) {
  float largest = 0.0f;
  for (int j = 0; j < n; j++)
    if (background[j] > largest && background[j] <= 3.4e38f) largest = background[j];
  if (!(largest > 0.0f)) return 1.0f;
  constexpr int kBins = 4096;
  int counts[kBins] = {};
  float per_bin = kBins / largest;
  int positive = 0;
  for (int j = 0; j < n; j++) {
    float v = background[j];
    if (!(v > 0.0f && v <= largest)) continue;
    counts[std::min(kBins - 1, static_cast<int>(v * per_bin))]++;
    positive++;
  }
  int wanted = positive - positive / 100, seen = 0, bin = 0;
  while (bin < kBins - 1 && seen + counts[bin] < wanted) seen += counts[bin++];
  return kBins / (largest * (bin + 1));
}

void setup_view(Figure &f, View &v, int across, int up) {
  v.across = across;
  v.up = up;
  const Axis &a = f.axis[across], &b = f.axis[up];
  v.width = std::max(1, static_cast<int>(std::lround(a.n * a.mm / f.pixel_mm)));
  v.height = std::max(1, static_cast<int>(std::lround(b.n * b.mm / f.pixel_mm)));
  v.column_voxel = Zv_malloc_int(v.width);
  v.row_voxel = Zv_malloc_int(v.height);
  for (int x = 0; x < v.width; x++) {
    int c = std::min(a.n - 1, static_cast<int>((x + 0.5) * f.pixel_mm / a.mm));
    v.column_voxel[x] = a.grows ? c : a.n - 1 - c;
  }
  for (int y = 0; y < v.height; y++) {
    int r = std::min(b.n - 1, static_cast<int>((y + 0.5) * f.pixel_mm / b.mm));
    v.row_voxel[y] = b.grows ? b.n - 1 - r : r;
  }
  int cells = a.n * b.n;
  v.mip = Zv_calloc_float(cells);
  v.shade = Zv_calloc_float(cells);
  v.seen = static_cast<unsigned char *>(innerZv_calloc(cells, 1));
}

// Screen position (page pixels at the given zoom) of the centre of voxel
// index `index` along the view's horizontal (x) and vertical (y) axes.
float screen_x(const Figure &f, const View &v, int index, int zoom) {
  const Axis &a = f.axis[v.across];
  int c = a.grows ? index : a.n - 1 - index;
  return (c + 0.5f) * a.mm / f.pixel_mm * zoom;
}
float screen_y(const Figure &f, const View &v, int index, int zoom) {
  const Axis &b = f.axis[v.up];
  int r = b.grows ? b.n - 1 - index : index;
  return (r + 0.5f) * b.mm / f.pixel_mm * zoom;
}

// Builds the geometry and the three projections in one pass over the volume.
void prepare(Figure &f, int n, float *map, float *background, short *imgdim, float *pixdim, int mode) {
  if (imgdim[0] < 1 || imgdim[1] < 1 || imgdim[2] < 1 ||
      static_cast<int64_t>(imgdim[0]) * imgdim[1] * imgdim[2] != n)
    Zv_error("The figure's grid %d x %d x %d does not hold %d voxels", imgdim[0], imgdim[1], imgdim[2], n);
  f.n = n;
  f.map = map;
  f.background = background;
  f.finite_is_brain = background == nullptr && std::isnan(map[0]);
  float finest = INFINITY, widest = 0.0f;
  for (int a = 0; a < 3; a++) {
    f.dims[a] = imgdim[a];
    float mm = std::fabs(pixdim[a]);
    // A zero or unusable step is drawn as 1 mm.
    if (!(mm > 0.0f && mm < 1e6f)) mm = 1.0f;
    f.axis[a] = Axis{imgdim[a], mm, !(pixdim[a] < 0.0f)};
    finest = std::min(finest, mm);
    widest = std::max(widest, imgdim[a] * mm);
  }
  // Square PNG pixels of the finest voxel size, no view over 4096 pixels.
  f.pixel_mm = std::max(finest, widest / 4096.0f);
  // A base of about 1.5 page pixels per millimetre (3 per voxel on a 2 mm
  // grid), in whole page pixels per PNG pixel, and at least 160 page pixels
  // across. The projections are shown at up to twice the base, about 3 page
  // pixels per millimetre, smaller where the window is narrower; the slices,
  // inside the table, at two thirds of the base (2 page pixels per voxel on a
  // 2 mm grid).
  int base = std::max(1, static_cast<int>(std::lround(1.5f * f.pixel_mm)));
  while (widest / f.pixel_mm * base < 160.0f) base++;
  f.zoom = 2 * base;
  f.slice_zoom = std::max(1, (2 * base + 1) / 3);

  static const char *const kNames[3] = {"sagittal", "coronal", "axial"};
  static const char *const kTitles[3] = {"Sagittal", "Coronal", "Axial"};
  static const char *const kLetters[3][4] = {{"P", "A", "S", "I"}, {"L", "R", "S", "I"}, {"L", "R", "A", "P"}};
  const int across[3] = {1, 0, 0}, up[3] = {2, 2, 1};
  for (int v = 0; v < 3; v++) {
    View &view = f.view[v];
    view.name = kNames[v];
    view.title = kTitles[v];
    for (int e = 0; e < 4; e++) view.letters[e] = kLetters[v][e];
    setup_view(f, view, across[v], up[v]);
  }

  const int nx = f.dims[0], ny = f.dims[1], nz = f.dims[2];
  float *sag = f.view[0].mip, *cor = f.view[1].mip, *ax = f.view[2].mip;
  f.lo = INFINITY;
  f.hi = -INFINITY;
  for (int k = 0; k < nz; k++)
    for (int j = 0; j < ny; j++) {
      const float *row = map + static_cast<size_t>(nx) * (j + static_cast<size_t>(ny) * k);
      float *c = cor + static_cast<size_t>(nx) * k, *a = ax + static_cast<size_t>(nx) * j;
      float best = sag[j + ny * k];
      for (int i = 0; i < nx; i++) {
        float v = row[i];
        if (!(v > 0.0f)) continue;
        if (v > best) best = v;
        if (v > c[i]) c[i] = v;
        if (v > a[i]) a[i] = v;
        if (v < f.lo) f.lo = v;
        if (v > f.hi && v <= 3.4e38f) f.hi = v;
      }
      sag[j + ny * k] = best;
    }
  f.coloured = f.hi >= f.lo;
  if (!f.coloured) f.lo = f.hi = 1.0f;
  f.steps_per_unit = f.hi > f.lo ? (kColourSteps - 1) / (f.hi - f.lo) : 0.0f;

  f.bg_unit = background != nullptr ? background_unit(background, n) : 1.0f;
  f.slice_top = gray(kSliceBright);
  f.slice_gray_per_unit = f.bg_unit * kSliceBright * (kGrays - 1);
  // Without a background the map's support (see in_support) is shaded.
  const float *support = background != nullptr ? background : map;
  float *sag_shade = f.view[0].shade, *cor_shade = f.view[1].shade, *ax_shade = f.view[2].shade;
  unsigned char *sag_seen = f.view[0].seen, *cor_seen = f.view[1].seen, *ax_seen = f.view[2].seen;
  for (int k = 0; k < nz; k++)
    for (int j = 0; j < ny; j++) {
      int base = nx * (j + ny * k);
      float sum = 0.0f;
      unsigned char any = 0;
      for (int i = 0; i < nx; i++) {
        float v = support[base + i];
        if (background != nullptr ? !innerZv_in_mask(v) : !in_support(v, f.finite_is_brain)) continue;
        float w = 1.0f;
        if (background != nullptr) {
          w = v * f.bg_unit;
          if (!(w > 0.0f)) w = 0.0f;
          if (w > 1.0f) w = 1.0f;
        }
        sum += w;
        any = 1;
        cor_shade[i + nx * k] += w;
        cor_seen[i + nx * k] = 1;
        ax_shade[i + nx * j] += w;
        ax_seen[i + nx * j] = 1;
      }
      sag_shade[j + ny * k] = sum;
      sag_seen[j + ny * k] = any;
    }

  const unsigned char(*stops)[3] = mode == 3 ? kCold : kHot;
  for (int e = 0; e < kGrays; e++) {
    auto g = static_cast<png_byte>((e * 255 + (kGrays - 1) / 2) / (kGrays - 1));
    f.palette[e] = png_color{g, g, g};
  }
  const png_color one = mode == 3 ? kOneCold : kOneHot;
  for (int e = 0; e < kColourSteps; e++)
    f.palette[kGrays + e] = f.steps_per_unit > 0.0f ? ramp(stops, static_cast<float>(e) / (kColourSteps - 1)) : one;
  int largest = 1;
  for (const View &view : f.view) largest = std::max(largest, view.width * view.height);
  f.pixels = Zv_malloc_unsigned_char(std::max(largest, kColourSteps));
}

void release(Figure &f) {
  for (View &v : f.view) {
    Zv_free_ints(v.column_voxel, v.row_voxel, static_cast<int *>(nullptr));
    Zv_free_floats(v.mip, v.shade, static_cast<float *>(nullptr));
    free(v.seen);
  }
  free(f.pixels);
  free(f.png.data);
}

// Draws one projection into f.pixels: the map's colours over the
// background's shading,
// with the outline of its support (every ray at the border of the support).
// Without a background image, whose support would show the brain, the frame
// of the grid's box is drawn too: a thresholded map's support is its
// clusters alone.
void draw_projection(Figure &f, const View &v) {
  int na = f.axis[v.across].n, nb = f.axis[v.up].n;
  float deepest = 0.0f;
  for (int c = 0; c < na * nb; c++) deepest = std::max(deepest, v.shade[c]);
  bool frame = f.background == nullptr;
  float depth = deepest > 0.0f ? kShadeDepth / deepest : 0.0f;
  for (int y = 0; y < v.height; y++) {
    int b = v.row_voxel[y];
    unsigned char *out = f.pixels + static_cast<size_t>(y) * v.width;
    for (int x = 0; x < v.width; x++) {
      int a = v.column_voxel[x], cell = a + na * b;
      if (v.mip[cell] > 0.0f) {
        out[x] = colour(f, v.mip[cell]);
      } else if (v.seen[cell]) {
        bool edge = a == 0 || b == 0 || a == na - 1 || b == nb - 1 || !v.seen[cell - 1] || !v.seen[cell + 1] ||
                    !v.seen[cell - na] || !v.seen[cell + na];
        out[x] = gray(edge ? kOutline : kShadeLight - depth * v.shade[cell]);
      } else if (frame && (x == 0 || y == 0 || x == v.width - 1 || y == v.height - 1)) {
        out[x] = gray(kFrame);
      } else {
        out[x] = gray(kPaper);
      }
    }
  }
}

// Palette index of voxel j in a slice: the map's colour over the background
// (without one, over the map's support) in grays, as gray(kSliceBright *
// weight) with the products taken at once.
inline unsigned char slice_index(const Figure &f, int j) {
  float value = f.map[j];
  if (value > 0.0f) return colour(f, value);
  if (f.background == nullptr) return in_support(value, f.finite_is_brain) ? f.slice_top : 0;
  float g = f.background[j] * f.slice_gray_per_unit + 0.5f;
  if (!(g > 0.0f)) return 0;
  return g >= f.slice_top ? f.slice_top : static_cast<unsigned char>(g);
}

// The planes through the peaks of the first `count` clusters (grid positions
// peaks[3c .. 3c+2]), in one sweep over the rows of the volume: sagittal
// planes (y across, z up; ny * nz cells each), coronal (x, z; nx * nz) and
// axial (x, y; nx * ny), cells indexed a + na * b.
void peak_planes(const Figure &f, const int *peaks, int count, unsigned char *sagittal, unsigned char *coronal,
                 unsigned char *axial) {
  int nx = f.dims[0], ny = f.dims[1], nz = f.dims[2];
  size_t sagittal_size = static_cast<size_t>(ny) * nz, coronal_size = static_cast<size_t>(nx) * nz,
         axial_size = static_cast<size_t>(nx) * ny;
  for (int k = 0; k < nz; k++)
    for (int j = 0; j < ny; j++) {
      int row = nx * (j + ny * k);
      for (int c = 0; c < count; c++) {
        const int *p = peaks + 3 * c;
        sagittal[c * sagittal_size + j + static_cast<size_t>(ny) * k] = slice_index(f, row + p[0]);
        if (p[1] == j) {
          unsigned char *out = coronal + c * coronal_size + static_cast<size_t>(nx) * k;
          for (int i = 0; i < nx; i++) out[i] = slice_index(f, row + i);
        }
        if (p[2] == k) {
          unsigned char *out = axial + c * axial_size + static_cast<size_t>(nx) * j;
          for (int i = 0; i < nx; i++) out[i] = slice_index(f, row + i);
        }
      }
    }
}

// Draws the view's slices of `count` clusters side by side, each at the
// view's PNG size, from their planes of cells, and encodes the sheet: one
// image of long rows encodes several times faster than one image per slice.
void draw_sheet(Figure &f, const View &v, const unsigned char *planes, int count, unsigned char *sheet) {
  int na = f.axis[v.across].n, width = count * v.width;
  size_t plane = static_cast<size_t>(na) * f.axis[v.up].n;
  for (int y = 0; y < v.height; y++)
    for (int c = 0; c < count; c++) {
      unsigned char *out = sheet + static_cast<size_t>(y) * width + static_cast<size_t>(c) * v.width;
      const unsigned char *row = planes + c * plane + static_cast<size_t>(na) * v.row_voxel[y];
      for (int x = 0; x < v.width; x++) out[x] = row[v.column_voxel[x]];
    }
  encode_png(&f.png, sheet, width, v.height, f.palette);
}

void grid_position(const Figure &f, int index, int position[3]) {
  position[0] = index % f.dims[0];
  position[1] = (index / f.dims[0]) % f.dims[1];
  position[2] = index / f.dims[0] / f.dims[1];
}

// ---------------------------------------------------------------------------
// HTML
// ---------------------------------------------------------------------------

void write_escaped(FILE *stream, const char *text) {
  for (const char *c = text; *c != '\0'; c++) {
    switch (*c) {
      case '&': fputs("&amp;", stream); break;
      case '<': fputs("&lt;", stream); break;
      case '>': fputs("&gt;", stream); break;
      case '"': fputs("&quot;", stream); break;
      default: fputc(*c, stream);
    }
  }
}

// Orientation letters in classes of their own, which no other style reaches.
void write_letters(FILE *stream, const View &v) {
  static const char *const kSides[4] = {"left", "right", "top", "bottom"};
  for (int e = 0; e < 4; e++)
    fprintf(stream, "<span class=\"zv-letter zv-letter-%s\">%s</span>", kSides[e], v.letters[e]);
}

// How one report of the page names its element ids (ID, or NAME-ID) and its
// figure object (ZvFigure, or ZvFigure_NAME).
struct Naming {
  const char *name;  // empty for the page's plain ids
  const char *dash() const { return *name ? "-" : ""; }
  const char *underscore() const { return *name ? "_" : ""; }
};

// Each cluster's size and its box on the grid (smallest and largest index
// along each axis, box[6k .. 6k+5] for cluster k + 1), from the label map in
// one pass.
void cluster_boxes(const Figure &f, const float *labels, int clusters, int *sizes, int *box) {
  for (int k = 0; k < clusters; k++) {
    sizes[k] = 0;
    for (int a = 0; a < 3; a++) {
      box[6 * k + 2 * a] = f.dims[a];
      box[6 * k + 2 * a + 1] = -1;
    }
  }
  int j = 0;
  for (int z = 0; z < f.dims[2]; z++)
    for (int y = 0; y < f.dims[1]; y++)
      for (int x = 0; x < f.dims[0]; x++, j++) {
        float label = labels[j];
        if (!(label >= 1.0f && label <= static_cast<float>(clusters))) continue;
        int k = static_cast<int>(label) - 1;
        int *b = box + 6 * k;
        const int at[3] = {x, y, z};
        sizes[k]++;
        for (int a = 0; a < 3; a++) {
          b[2 * a] = std::min(b[2 * a], at[a]);
          b[2 * a + 1] = std::max(b[2 * a + 1], at[a]);
        }
      }
}

// The distance (page pixels at the projections' zoom) from the centre of the
// peak's pixel to the farthest corner of the cluster's box in the view: a
// ring of a larger radius around the peak leaves every voxel of the cluster
// inside it.
float cluster_extent(const Figure &f, const View &v, const int peak[3], const int *box) {
  const Axis &a = f.axis[v.across], &b = f.axis[v.up];
  float half_x = 0.5f * a.mm / f.pixel_mm * f.zoom, half_y = 0.5f * b.mm / f.pixel_mm * f.zoom;
  float px = screen_x(f, v, peak[v.across], f.zoom), py = screen_y(f, v, peak[v.up], f.zoom);
  float x0 = screen_x(f, v, box[2 * v.across], f.zoom), x1 = screen_x(f, v, box[2 * v.across + 1], f.zoom);
  float y0 = screen_y(f, v, box[2 * v.up], f.zoom), y1 = screen_y(f, v, box[2 * v.up + 1], f.zoom);
  float dx = std::max(std::fabs(std::min(x0, x1) - half_x - px), std::fabs(std::max(x0, x1) + half_x - px));
  float dy = std::max(std::fabs(std::min(y0, y1) - half_y - py), std::fabs(std::max(y0, y1) + half_y - py));
  return std::sqrt(dx * dx + dy * dy);
}

// Tick values of a colour bar from lo to hi: multiples of 1, 2 or 5 times a
// power of ten, about five of them, strictly inside the range. Returns the
// count (at most 12) and the step.
int bar_ticks(float lo, float hi, double ticks[12]) {
  double span = static_cast<double>(hi) - lo;
  if (!(span > 0.0) || !std::isfinite(span)) return 0;
  double raw = span / 5.0, power = std::pow(10.0, std::floor(std::log10(raw))), step = power;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) {
      step = m * power;
      break;
    }
  int count = 0;
  for (double t = std::ceil(lo / step) * step; t < hi && count < 12; t += step)
    if (t > lo + 1e-9 * span) ticks[count++] = t;
  return count;
}

// The legend: the colour bar from the smallest to the largest positive value,
// with ticks, its left end marked as the threshold (no smaller value is
// coloured); a map of one value is said to be drawn in one colour.
void write_legend(FILE *stream, Figure &f, int mode, const Naming &id) {
  if (!f.coloured) {
    fputs("<div class=\"zv-legend\">No positive value to show.</div>", stream);
    return;
  }
  const char *label = innerZv_statistic_label(mode);
  if (f.steps_per_unit == 0.0f) {
    const png_color &c = f.palette[kGrays];
    fprintf(stream,
            "<div class=\"zv-legend\"><span class=\"zv-label\">%s</span><span class=\"zv-swatch\" "
            "style=\"background:#%02x%02x%02x\"></span><span id=\"%s%slegend-single\">Every coloured voxel holds "
            "one value, %.3f: drawn in one colour.</span></div>",
            label, c.red, c.green, c.blue, id.name, id.dash(), innerZv_shown_value(f.lo, mode));
    return;
  }
  for (int e = 0; e < kColourSteps; e++) f.pixels[e] = static_cast<unsigned char>(kGrays + e);
  encode_png(&f.png, f.pixels, kColourSteps, 1, f.palette);
  constexpr int kWidth = 256;
  fprintf(stream, "<div class=\"zv-legend\"><span class=\"zv-label\">%s</span><span>threshold</span>"
                  "<span id=\"%s%slegend-low\">%.3f</span><span class=\"zv-bar\"><img id=\"%s%slegend-scale\" "
                  "width=\"%d\" height=\"14\" alt=\"Colour scale\" src=\"data:image/png;base64,",
          label, id.name, id.dash(), innerZv_shown_value(f.lo, mode), id.name, id.dash(), kWidth);
  write_base64(stream, f.png);
  fprintf(stream, "\"><svg id=\"%s%slegend-ticks\" width=\"%d\" height=\"26\" role=\"img\" aria-label=\"Ticks of "
                  "the colour scale; the triangle marks the threshold\"><path d=\"M1,1 L6,9 L-4,9 Z\"></path>",
          id.name, id.dash(), kWidth + 2);
  double ticks[12];
  int count = bar_ticks(f.lo, f.hi, ticks);
  for (int t = 0; t < count; t++) {
    double x = 1.0 + (ticks[t] - f.lo) / (static_cast<double>(f.hi) - f.lo) * kWidth;
    double shown = mode == 3 ? -ticks[t] : ticks[t];
    fprintf(stream, "<line x1=\"%.1f\" y1=\"0\" x2=\"%.1f\" y2=\"6\"></line><text x=\"%.1f\" y=\"19\" "
                    "text-anchor=\"middle\" data-value=\"%.6g\">%g</text>",
            x, x, x, shown, shown);
  }
  fprintf(stream, "</svg></span><span id=\"%s%slegend-high\">%.3f</span></div>", id.name, id.dash(),
          innerZv_shown_value(f.hi, mode));
}

// The figure: a skip link to the table, the marker control, three
// projections, each under a canvas on which the page's script draws the
// markers and, above that, an image of the map's coloured pixels alone, so
// that no marker hides one; the legend; then each cluster's size and, per
// view, its peak and extent, and the call that sets the figure up.
void write_figure(FILE *stream, Figure &f, int clusters, const int *top_peaks, const float *labels, int mode,
                  const Naming &id) {
  const char *p = id.name, *d = id.dash();
  fprintf(stream, "<a class=\"zv-skip\" href=\"#%s%sclusters\">Skip the figure: go to the cluster table</a>"
                  "<div id=\"%s%sfigure\" class=\"zv-figure\">"
        "<p class=\"zv-convention\">Maximum-intensity projections of the map, neurological convention: the "
        "subject's left is on the left (L) of the coronal and axial views, anterior (A) on the right of the "
        "sagittal view. A ring marks a cluster's peak, numbered as in the table; a cluster too large for a ring "
        "has a line pointing to its peak. Click a number, or step through them with the arrow keys in a view, "
        "to go to its row; the number at the start of a row leads back here.</p>"
        "<div class=\"zv-controls\" role=\"radiogroup\" aria-label=\"Markers\">Markers: "
        "<label><input type=\"radio\" name=\"%s%smarkers\" value=\"largest\" checked> the 30 largest clusters in "
        "each view</label><label><input type=\"radio\" name=\"%s%smarkers\" value=\"all\"> all</label>"
        "<label><input type=\"radio\" name=\"%s%smarkers\" value=\"none\"> none</label></div>"
        "<div class=\"zv-views\">",
          p, d, p, d, p, d, p, d, p, d);
  for (View &v : f.view) {
    int w = v.width * f.zoom, h = v.height * f.zoom;
    fprintf(stream, "<div class=\"zv-cell\" style=\"flex-grow:%d\"><div id=\"%s%sview-%s\" class=\"zv-view\" "
                    "style=\"aspect-ratio:%d/%d\" tabindex=\"0\" aria-label=\"%s projection: the arrow keys step "
                    "through its numbered markers, Enter goes to the cluster's row\">",
            v.width, p, d, v.name, w, h, v.title);
    draw_projection(f, v);
    fprintf(stream, "<img id=\"%s%sprojection-%s\" width=\"%d\" height=\"%d\" alt=\"%s maximum-intensity "
                    "projection\" src=\"data:image/png;base64,", p, d, v.name, w, h, v.title);
    encode_png(&f.png, f.pixels, v.width, v.height, f.palette);
    write_base64(stream, f.png);
    fprintf(stream, "\"><canvas id=\"%s%smarkers-%s\" width=\"%d\" height=\"%d\"></canvas>", p, d, v.name, w, h);
    write_letters(stream, v);
    fprintf(stream, "<img id=\"%s%sdata-%s\" class=\"zv-data\" width=\"%d\" height=\"%d\" alt=\"\" "
                    "src=\"data:image/png;base64,", p, d, v.name, w, h);
    encode_png(&f.png, f.pixels, v.width, v.height, f.palette, true);
    write_base64(stream, f.png);
    fprintf(stream, "\"></div><div class=\"zv-name\">%s</div></div>", v.title);
  }
  fputs("</div>", stream);
  write_legend(stream, f, mode, id);
  fprintf(stream, "<div id=\"%s%sstatus\" class=\"zv-status\" aria-live=\"polite\"></div></div>\n", p, d);

  int *sizes = Zv_malloc_int(std::max(clusters, 1));
  int *box = Zv_malloc_int(6 * std::max(clusters, 1));
  cluster_boxes(f, labels, clusters, sizes, box);
  fprintf(stream, "<script>\nvar ZvFigure%s%s = {zoom: %d, sizes: [", id.underscore(), p, f.zoom);
  for (int k = 0; k < clusters; k++) fprintf(stream, "%s%d", k ? "," : "", sizes[k]);
  fputs("],\nmarkers: [", stream);
  for (int v = 0; v < 3; v++) {
    const View &view = f.view[v];
    fputs(v ? "],\n[" : "\n[", stream);
    for (int k = 0; k < clusters; k++) {
      int peak[3];
      grid_position(f, top_peaks[k], peak);
      fprintf(stream, "%s%.1f,%.1f,%.1f", k ? "," : "", screen_x(f, view, peak[view.across], f.zoom),
              screen_y(f, view, peak[view.up], f.zoom), cluster_extent(f, view, peak, box + 6 * k));
    }
  }
  fputs("]]};\n", stream);
  fprintf(stream, "ZvFigureSetup(ZvFigure%s%s, '%s%s');\n</script>\n", id.underscore(), p, p, d);
  free(sizes);
  free(box);
}

// The data the page's script needs for the slices: each slice's size on the
// page and its view's letters; for each of the first clusters the crosshair
// positions; and for each view one sheet of those clusters' slices through
// their peaks, side by side in cluster order.
void write_slice_data(FILE *stream, Figure &f, int clusters, const int *top_peaks, const Naming &id) {
  fprintf(stream, "<script>\nZvFigure%s%s.sliceViews = [", id.underscore(), id.name);
  for (int v = 0; v < 3; v++) {
    const View &view = f.view[v];
    fprintf(stream, "%s[%d, %d, \"%s\", \"%s\", \"%s\", \"%s\"]", v ? ", " : "", view.width * f.slice_zoom,
            view.height * f.slice_zoom, view.letters[0], view.letters[1], view.letters[2], view.letters[3]);
  }
  int sliced = std::min(clusters, kSlicedClusters);
  int *peaks = Zv_malloc_int(3 * std::max(sliced, 1));
  for (int k = 0; k < sliced; k++) grid_position(f, top_peaks[k], peaks + 3 * k);
  fprintf(stream, "];\nZvFigure%s%s.slices = [", id.underscore(), id.name);
  for (int k = 0; k < sliced; k++) {
    const int *p = peaks + 3 * k;
    fputs(k ? ",\n[" : "\n[", stream);
    for (int v = 0; v < 3; v++)
      fprintf(stream, "%s%.1f, %.1f", v ? ", " : "", screen_x(f, f.view[v], p[f.view[v].across], f.slice_zoom),
              screen_y(f, f.view[v], p[f.view[v].up], f.slice_zoom));
    fputc(']', stream);
  }
  fprintf(stream, "];\nZvFigure%s%s.sheets = [", id.underscore(), id.name);
  if (sliced > 0) {
    unsigned char *planes[3];
    int largest = 1;
    for (int v = 0; v < 3; v++) {
      const View &view = f.view[v];
      planes[v] = static_cast<unsigned char *>(innerZv_malloc(sliced, f.axis[view.across].n * f.axis[view.up].n));
      largest = std::max(largest, view.width * view.height);
    }
    peak_planes(f, peaks, sliced, planes[0], planes[1], planes[2]);
    auto *sheet = static_cast<unsigned char *>(innerZv_malloc(sliced, largest));
    for (int v = 0; v < 3; v++) {
      draw_sheet(f, f.view[v], planes[v], sliced, sheet);
      fputs(v ? ",\n\"" : "\n\"", stream);
      write_base64(stream, f.png);
      fputc('"', stream);
      free(planes[v]);
    }
    free(sheet);
  }
  fputs("];\n</script>\n", stream);
  free(peaks);
}

// The page's head: its title, style sheet, the columns of each report's
// section in its mode (modes below 0 read as 1 and above 3 as 2, as the
// section reads them), and scripts; then the heading.
void write_page_head(FILE *stream, const char *title, int parts, const Zv_cluster_report_part *part) {
  fputs("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>", stream);
  write_escaped(stream, title);
  fputs("</title>\n", stream);
  fputs(innerZv_page_style, stream);
  fputs("<style>\n", stream);
  for (int i = 0; i < parts; i++) {
    Naming id{part[i].name != nullptr ? part[i].name : ""};
    int mode = part[i].mode;
    const char *columns = mode == 0 ? "4em 10em 7em 6em"
                          : mode == 1 || mode < 0 ? "4em 10em 7em 6em minmax(0, 1fr)"
                                                  : "4em 10em 7em 8em 6em minmax(0, 1fr)";
    fprintf(stream, "#%s%sclusters > div.e > div.b > table > tbody > tr { grid-template-columns: %s; }\n", id.name,
            id.dash(), columns);
  }
  fputs("</style>\n", stream);
  fputs(innerZv_page_script, stream);
  fputs("</head>\n<body>\n<h1>", stream);
  write_escaped(stream, title);
  fputs("</h1>\n", stream);
}

// The text a section writes, kept in blocks that are never moved as it grows
// (a section of many megabytes is not copied again and again), then written
// out once. A block that cannot be had is a failed write, which sets the
// stream's error flag (glibc's own memory streams return EOF then but leave
// the flag unset, so a lost write would go unseen); the write function must
// not end the process itself, as exit may flush the stream.
struct Held {
  struct Block {
    Block *next;
    size_t size, capacity;
    unsigned char *data;
  };
  Block *first = nullptr, *last = nullptr;
};

ssize_t held_write(void *cookie, const char *bytes, size_t length) {
  auto *h = static_cast<Held *>(cookie);
  size_t left = length;
  while (left > 0) {
    if (h->last == nullptr || h->last->size == h->last->capacity) {
      size_t capacity = h->last != nullptr ? std::min<size_t>(2 * h->last->capacity, size_t{1} << 24) : 1u << 16;
      auto *block = static_cast<Held::Block *>(malloc(sizeof(Held::Block)));
      auto *data = static_cast<unsigned char *>(malloc(capacity));
      if (block == nullptr || data == nullptr) {
        free(block);
        free(data);
        return -1;
      }
      *block = Held::Block{nullptr, 0, capacity, data};
      (h->last != nullptr ? h->last->next : h->first) = block;
      h->last = block;
    }
    size_t take = std::min(left, h->last->capacity - h->last->size);
    memcpy(h->last->data + h->last->size, bytes, take);
    h->last->size += take;
    bytes += take;
    left -= take;
  }
  return static_cast<ssize_t>(length);
}

// Writes what h holds into stream (when stream is not null) and releases it.
void held_release(Held *h, FILE *stream) {
  for (Held::Block *b = h->first; b != nullptr;) {
    if (stream != nullptr) fwrite(b->data, 1, b->size, stream);
    Held::Block *next = b->next;
    free(b->data);
    free(b);
    b = next;
  }
  h->first = h->last = nullptr;
}

// One report of the page: its heading, the figure, the section in its
// wrapper, and the data of its slices. Returns the number of clusters.
int write_report(FILE *stream, const Zv_cluster_report_part &part, const Naming &id, int n, float *atlas,
                 float *background, short *imgdim, float *pixdim, float *nifti0, innerZv_page_ids &ids) {
  // The section fills the labels and the peaks that the figure shows above
  // it: it is written into memory first.
  Held section;
  cookie_io_functions_t into_section = {nullptr, held_write, nullptr, nullptr};
  FILE *memory = fopencookie(&section, "w", into_section);
  if (memory == nullptr) Zv_error("Insufficient memory\n");
  int clusters = innerZv_cluster_section(n, part.map, part.probability, part.labels, part.top_peaks, atlas, imgdim,
                                         pixdim, nifti0, memory, part.mode, ids);
  bool held = ferror(memory) == 0;
  if (fclose(memory) != 0 || !held) {
    held_release(&section, nullptr);
    Zv_error("Insufficient memory\n");
  }

  if (part.heading != nullptr) {
    fprintf(stream, "<h2 id=\"%s%sreport\">", id.name, id.dash());
    write_escaped(stream, part.heading);
    fputs("</h2>\n", stream);
  }
  Figure f{};
  prepare(f, n, part.map, background, imgdim, pixdim, part.mode);
  write_figure(stream, f, clusters, part.top_peaks, part.labels, part.mode, id);
  fprintf(stream, "<div id=\"%s%sclusters\" class=\"clusters\">", id.name, id.dash());
  held_release(&section, stream);
  fputs("</div>\n", stream);
  write_slice_data(stream, f, clusters, part.top_peaks, id);
  release(f);
  return clusters;
}

// A part's name: empty, or letters, digits and underscores (it becomes part of
// element ids and of a script's variable name).
bool usable_name(const char *name) {
  for (const char *c = name; *c != '\0'; c++)
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_'))
      return false;
  return true;
}

}  // namespace

int Zv_cluster_report_page(FILE *stream, const char *title, int n, float *map, float *probability, float *labels,
                           int *top_peaks, float *atlas, float *background, short *imgdim, float *pixdim,
                           float *nifti0, int mode) {
  Zv_cluster_report_part part = {nullptr, nullptr, map, probability, labels, top_peaks, mode, 0};
  return Zv_cluster_report_page_parts(stream, title, 1, &part, n, atlas, background, imgdim, pixdim, nifti0);
}

int Zv_cluster_report_page_parts(FILE *stream, const char *title, int parts, Zv_cluster_report_part *part, int n,
                                 float *atlas, float *background, short *imgdim, float *pixdim, float *nifti0) {
  for (int i = 0; i < parts; i++) {
    const char *name = part[i].name != nullptr ? part[i].name : "";
    if (!usable_name(name))
      Zv_error("The report name '%s' may hold only letters, digits and underscores", name);
    for (int j = 0; j < i; j++)
      if (strcmp(name, part[j].name != nullptr ? part[j].name : "") == 0)
        Zv_error("Two reports of one page are named '%s': each needs a name of its own", name);
  }
  write_page_head(stream, title, parts, part);
  innerZv_page_ids ids;
  int total = 0;
  for (int i = 0; i < parts; i++) {
    Naming id{part[i].name != nullptr ? part[i].name : ""};
    part[i].clusters = write_report(stream, part[i], id, n, atlas, background, imgdim, pixdim, nifti0, ids);
    total += part[i].clusters;
  }
  return total;
}
