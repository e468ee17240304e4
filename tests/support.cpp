/*
 * Runs a test body, or a program through execv, in a forked child whose standard input, output and
 * error are unlinked temporary files, then returns the exit status, terminating signal and
 * captured text. It also sets resource limits for children, creates and removes temporary folders,
 * and reads and writes plain and gzip files through zlib. The NIfTI-1 fixtures are built without
 * the library: make_header fills a header, header_bytes and data_bytes serialise it and the voxels
 * in either byte order, and write_image joins them into a .nii, a .nii.gz or a .hdr/.img pair.
 */
#include "support.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace vt {

namespace {

// The parent shares each descriptor's file offset with the child, and the child's writes leave
// that offset at the end, so the read starts only after rewinding to byte 0.
std::string slurp_fd(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// The name is unlinked at once, so the file lives only as long as an open descriptor does and
// nothing is left in /tmp afterwards.
int temp_fd() {
  char name[] = "/tmp/vovid_child_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  unlink(name);
  return fd;
}

// Both streams are flushed before fork; otherwise text still buffered in the parent would be
// copied into the child and written a second time into its captured output.
Child run(const std::function<void()> &body, const std::string &input) {
  fflush(stdout);
  fflush(stderr);
  int out = temp_fd(), err = temp_fd(), in = temp_fd();
  if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("write failed");
  // Rewinding is needed because the write above left the offset at the end, and the child would
  // otherwise read nothing.
  lseek(in, 0, SEEK_SET);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The child's stdin FILE is inherited from the parent and may already carry an end-of-file or
    // error flag, which would hide the new input.
    clearerr(stdin);
    body();
    // _exit does not flush stdio buffers, so standard output is flushed first; an exit inside body
    // ends the child before this point and reports its own status.
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Child c;
  c.exited = WIFEXITED(status);
  c.status = c.exited ? WEXITSTATUS(status) : -1;
  c.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  c.out = slurp_fd(out);
  c.err = slurp_fd(err);
  close(out);
  close(err);
  close(in);
  return c;
}

// Copies the value into s at byte offset at, swapping its bytes first when big; s must already
// hold at least at + 2 bytes.
void put16(std::string &s, size_t at, uint16_t v, bool big) {
  if (big) v = __builtin_bswap16(v);
  memcpy(&s[at], &v, 2);
}
void put32(std::string &s, size_t at, uint32_t v, bool big) {
  if (big) v = __builtin_bswap32(v);
  memcpy(&s[at], &v, 4);
}

void put64(std::string &s, size_t at, uint64_t v, bool big) {
  if (big) v = __builtin_bswap64(v);
  memcpy(&s[at], &v, 8);
}

}  // namespace

Child run_in_child(const std::function<void()> &body, const std::string &input) {
  return run(body, input);
}

// execv does not search PATH, so argv[0] must be a path; the child exits 127 when the program
// cannot be started.
Child run_program(const std::vector<std::string> &argv, const std::string &input) {
  return run(
      [&argv]() {
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
      },
      input);
}

// The first field of /proc/self/statm is the process's total size in pages. For example, 10000
// pages of 4096 bytes plus 64 MiB gives a limit of about 104 MB. When the file cannot be read, the
// limit is extra alone.
void limit_address_space_to_current_plus(long extra) {
  long pages = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (fscanf(f, "%ld", &pages) != 1) pages = 0;
    fclose(f);
  }
  rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extra;
  struct rlimit limit = {size, size};
  setrlimit(RLIMIT_AS, &limit);
}

void limit_file_size(long bytes) {
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  setrlimit(RLIMIT_FSIZE, &limit);
}

TempDir::TempDir() {
  char name[] = "/tmp/vovid_test_XXXXXX";
  // mkdtemp replaces the XXXXXX in name in place, so name holds the created path afterwards.
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

// A destructor must not throw, so a failed removal is only reported on standard error.
TempDir::~TempDir() {
  std::string command = "rm -rf '" + path_ + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::vector<std::string> folder_entries(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (dirent *e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
  }
  // readdir returns entries in no fixed order, so they are sorted to make comparisons
  // reproducible.
  std::sort(names.begin(), names.end());
  return names;
}

std::string stream_text(const std::function<void(FILE *)> &write) {
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  if (f == nullptr) throw std::runtime_error("open_memstream failed");
  write(f);
  // data and size are valid only after fclose, and the buffer belongs to the caller, hence the
  // free.
  fclose(f);
  std::string text(data, size);
  free(data);
  return text;
}

std::string r_vector(const std::vector<double> &values) {
  std::string s = "c(";
  char buf[40];
  for (size_t i = 0; i < values.size(); i++) {
    // R's own words for what printf writes as nan and inf.
    if (std::isnan(values[i]))
      snprintf(buf, sizeof buf, "%sNaN", i ? ", " : "");
    else if (std::isinf(values[i]))
      snprintf(buf, sizeof buf, "%s%sInf", i ? ", " : "", values[i] < 0 ? "-" : "");
    else
      snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", values[i]);
    s += buf;
  }
  return s + ")";
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_gz(const std::string &path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string text;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return text;
}

void write_gz(const std::string &path, const std::string &bytes) {
  gzFile f = gzopen(path.c_str(), "wb6");
  gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(f);
}

// A window-bits value of MAX_WBITS + 16 makes deflate write a gzip header and trailer instead of a
// zlib wrapper. The output is sized from deflateBound with a margin so that one Z_FINISH call
// completes the stream. Anything other than Z_STREAM_END is an error.
std::string gzip_with_zlib(const std::string &bytes, int level, int strategy) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (deflateInit2(&z, level, Z_DEFLATED, MAX_WBITS + 16, 8, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

// A gzip file may hold several members back to back. Each one gets a fresh inflate stream (15 + 16
// accepts only gzip), and total_in tells how many bytes that member used, which moves at to the
// next member. A truncated member, or trailing bytes that are no gzip header, end with a code
// other than Z_STREAM_END, and then the whole result is empty.
std::vector<std::string> gzip_members(const std::string &file_bytes) {
  std::vector<std::string> members;
  size_t at = 0;
  while (at < file_bytes.size()) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(file_bytes.data() + at));
    z.avail_in = static_cast<uInt>(file_bytes.size() - at);
    std::string content;
    char buf[65536];
    int ret;
    do {
      z.next_out = reinterpret_cast<Bytef *>(buf);
      z.avail_out = sizeof buf;
      ret = inflate(&z, Z_NO_FLUSH);
      content.append(buf, sizeof buf - z.avail_out);
    } while (ret == Z_OK);
    at += z.total_in;
    inflateEnd(&z);
    if (ret != Z_STREAM_END) return {};
    members.push_back(content);
  }
  return members;
}

std::string with_header_crc(const std::string &gz, bool wrong) {
  std::string head = gz.substr(0, 10);
  // Bit 0x02 of the flags byte at offset 3 is FHCRC. It is set before the CRC is taken, so the
  // check covers the modified header. The two bytes go right after the fixed 10 bytes, which
  // matches the gzip layout only when no extra, name or comment field follows, as in the bare
  // headers that gzip_with_zlib writes.
  head[3] = static_cast<char>(head[3] | 0x02);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(head.data()), 10);
  if (wrong) crc ^= 1;
  const char check[2] = {static_cast<char>(crc & 0xff), static_cast<char>((crc >> 8) & 0xff)};
  return head + std::string(check, 2) + gz.substr(10);
}

// The datatype chooses bitpix: 2 and 256 give 8, 4 and 512 give 16, 64, 1024 and 1280 give 64, and
// every other code gives 32. dim[0] is 4 only when nt > 1. pixdim holds the absolute steps, while
// the sform keeps their signs.
nifti_1_header make_header(int nx, int ny, int nz, int nt, short datatype, const float step[3],
                           const float origin[3]) {
  static const float unit[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
  if (step == nullptr) step = unit;
  if (origin == nullptr) origin = zero;
  nifti_1_header h;
  memset(&h, 0, sizeof h);
  h.sizeof_hdr = 348;
  h.dim[0] = nt > 1 ? 4 : 3;
  h.dim[1] = static_cast<short>(nx);
  h.dim[2] = static_cast<short>(ny);
  h.dim[3] = static_cast<short>(nz);
  for (int d = 4; d < 8; d++) h.dim[d] = 1;
  h.dim[4] = static_cast<short>(nt);
  h.datatype = datatype;
  switch (datatype) {
    case 2: case 256: h.bitpix = 8; break;
    case 4: case 512: h.bitpix = 16; break;
    case 64: case 1024: case 1280: h.bitpix = 64; break;
    default: h.bitpix = 32;
  }
  h.pixdim[0] = 1;
  for (int a = 0; a < 3; a++) h.pixdim[a + 1] = step[a] < 0 ? -step[a] : step[a];
  // The 348-byte header plus a 4-byte extension field puts the voxels at byte 352; write_image
  // pads up to this offset.
  h.vox_offset = 352;
  h.scl_slope = 1;
  h.scl_inter = 0;
  h.qform_code = 4;
  h.sform_code = 4;
  h.srow_x[0] = step[0];
  h.srow_x[3] = origin[0];
  h.srow_y[1] = step[1];
  h.srow_y[3] = origin[1];
  h.srow_z[2] = step[2];
  h.srow_z[3] = origin[2];
  // Four bytes are copied, so the magic also gets its terminating NUL.
  memcpy(h.magic, "n+1", 4);
  return h;
}

// On a little-endian host the raw copy is already the little-endian form. For big, each numeric
// field is rewritten byte-swapped at its NIfTI-1 offset, and character fields stay as they are.
std::string header_bytes(const nifti_1_header &h, bool big) {
  std::string s(reinterpret_cast<const char *>(&h), sizeof h);
  if (!big) return s;
  // Every numeric field of the standard header, by offset and width.
  put32(s, 0, static_cast<uint32_t>(h.sizeof_hdr), true);
  put32(s, 32, static_cast<uint32_t>(h.extents), true);
  put16(s, 36, static_cast<uint16_t>(h.session_error), true);
  for (int d = 0; d < 8; d++) put16(s, 40 + 2 * d, static_cast<uint16_t>(h.dim[d]), true);
  auto f32 = [&s](size_t at, float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    put32(s, at, u, true);
  };
  f32(56, h.intent_p1);
  f32(60, h.intent_p2);
  f32(64, h.intent_p3);
  put16(s, 68, static_cast<uint16_t>(h.intent_code), true);
  put16(s, 70, static_cast<uint16_t>(h.datatype), true);
  put16(s, 72, static_cast<uint16_t>(h.bitpix), true);
  put16(s, 74, static_cast<uint16_t>(h.slice_start), true);
  for (int d = 0; d < 8; d++) f32(76 + 4 * d, h.pixdim[d]);
  f32(108, h.vox_offset);
  f32(112, h.scl_slope);
  f32(116, h.scl_inter);
  put16(s, 120, static_cast<uint16_t>(h.slice_end), true);
  f32(124, h.cal_max);
  f32(128, h.cal_min);
  f32(132, h.slice_duration);
  f32(136, h.toffset);
  put32(s, 140, static_cast<uint32_t>(h.glmax), true);
  put32(s, 144, static_cast<uint32_t>(h.glmin), true);
  put16(s, 252, static_cast<uint16_t>(h.qform_code), true);
  put16(s, 254, static_cast<uint16_t>(h.sform_code), true);
  const float quat[6] = {h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x, h.qoffset_y, h.qoffset_z};
  for (int i = 0; i < 6; i++) f32(256 + 4 * i, quat[i]);
  for (int i = 0; i < 4; i++) {
    f32(280 + 4 * i, h.srow_x[i]);
    f32(296 + 4 * i, h.srow_y[i]);
    f32(312 + 4 * i, h.srow_z[i]);
  }
  return s;
}

// The element width comes from bitpix, so the header must have been made for the same datatype.
// Signed types pass through the signed integer of their width, which stores a negative value in
// two's complement. Datatype 64 copies the double's bits, and the default stores a float32.
std::string data_bytes(const nifti_1_header &h, const std::vector<double> &values, bool big) {
  int width = h.bitpix / 8;
  std::string s(values.size() * static_cast<size_t>(width), '\0');
  for (size_t i = 0; i < values.size(); i++) {
    size_t at = i * static_cast<size_t>(width);
    switch (h.datatype) {
      case 2: s[at] = static_cast<char>(static_cast<unsigned char>(values[i])); break;
      case 4: put16(s, at, static_cast<uint16_t>(static_cast<int16_t>(values[i])), big); break;
      case 8: put32(s, at, static_cast<uint32_t>(static_cast<int32_t>(values[i])), big); break;
      case 256: s[at] = static_cast<char>(static_cast<int8_t>(values[i])); break;
      case 512: put16(s, at, static_cast<uint16_t>(values[i]), big); break;
      case 768: put32(s, at, static_cast<uint32_t>(values[i]), big); break;
      case 1024: put64(s, at, static_cast<uint64_t>(static_cast<int64_t>(values[i])), big); break;
      case 1280: put64(s, at, static_cast<uint64_t>(values[i]), big); break;
      case 64: {
        uint64_t u;
        memcpy(&u, &values[i], 8);
        put64(s, at, u, big);
        break;
      }
      default: {
        float f = static_cast<float>(values[i]);
        uint32_t u;
        memcpy(&u, &f, 4);
        put32(s, at, u, big);
      }
    }
  }
  return s;
}

std::string write_image(const std::string &base, Form form, const nifti_1_header &h,
                        const std::vector<double> &values, bool big) {
  std::string header = header_bytes(h, big), data = data_bytes(h, values, big);
  // In a pair the data starts the separate .img file, so the header gets vox_offset 0 and the pair
  // magic.
  if (form == Form::Pair) {
    nifti_1_header pair = h;
    memcpy(pair.magic, "ni1", 4);
    pair.vox_offset = 0;
    write_file(base + ".hdr", header_bytes(pair, big));
    write_file(base + ".img", data);
    return base + ".hdr";
  }
  // The gap between the header and vox_offset is filled with zeros; with make_header's 352 and a
  // 348-byte header, that is 4 bytes.
  std::string whole = header + std::string(static_cast<size_t>(h.vox_offset) - header.size(), '\0') + data;
  if (form == Form::Nii) {
    write_file(base + ".nii", whole);
    return base + ".nii";
  }
  write_gz(base + ".nii.gz", whole);
  return base + ".nii.gz";
}

}  // namespace vt
