// gzip streams of .nii.gz images through ISA-L: reading members in turn as
// zlib's gzread reads them, and writing independent members compressed in
// parallel.
#include "vovId_private.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Calls into ISA-L
// ---------------------------------------------------------------------------

namespace {

// ISA-L's AVX2 and AVX-512 kernels return with the upper halves of the vector
// registers in use. Until they are cleared, the processor runs every SSE
// instruction that follows at a penalty (smoothing a volume after loading it
// took five times as long), so each call into a kernel is followed by
// vzeroupper where the processor has AVX. The wrappers are not inlined, so
// that no value of the caller can be live in a vector register across them.
#if defined(__x86_64__)
bool processor_has_avx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}
const bool kHasAvx = processor_has_avx();
inline void clear_upper_vector_halves() {
  if (kHasAvx) asm volatile("vzeroupper" ::: "memory");
}
#else
inline void clear_upper_vector_halves() {}
#endif

__attribute__((noinline)) int inflate_call(inflate_state *s) {
  int ret = isal_inflate(s);
  clear_upper_vector_halves();
  return ret;
}

__attribute__((noinline)) int deflate_call(isal_zstream *z) {
  int ret = isal_deflate_stateless(z);
  clear_upper_vector_halves();
  return ret;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

namespace {

// Compressed bytes read from the file at a time (less for a smaller file).
constexpr int64_t kInputBytes = 256 << 10;
// Output handed to one isal_inflate call: the caller's memory is made ready
// this much at a time (see ready_memory).
constexpr int64_t kCallBytes = 4 << 20;
// Bytes discarded at a time when moving forward.
constexpr int kSkipBytes = 16384;

enum class Mode { kUndecided, kGzip, kPlain };

// gzip's first two bytes, and the flag bits that no version of the format
// defines (zlib refuses a member that sets them; ISA-L would not).
constexpr uint8_t kMagic0 = 0x1f, kMagic1 = 0x8b;
constexpr uint8_t kReservedFlags = 0xe0;

}  // namespace

struct innerZv_gzip_reader {
  FILE *file;
  inflate_state *state;  // its next_in and avail_in hold the buffered input
  uint8_t *input;
  int64_t capacity;
  Mode mode;
  bool in_member;   // inside a gzip member, else at the start of the next
  bool input_done;  // the file has given its last byte
  bool ended;       // nothing more will be delivered
  bool empty;       // the file has no byte at all
  const char *fault;  // what ended the stream early, null when nothing did
  int64_t position; // uncompressed bytes delivered or skipped
};

namespace {

// Moves the unread input to the front of the buffer and reads more behind
// it; false when nothing more came.
bool fill(innerZv_gzip_reader *r) {
  inflate_state *s = r->state;
  if (r->input_done || s->avail_in >= r->capacity) return false;
  if (s->avail_in > 0 && s->next_in != r->input) memmove(r->input, s->next_in, s->avail_in);
  s->next_in = r->input;
  size_t want = static_cast<size_t>(r->capacity - s->avail_in);
  size_t got = fread(r->input + s->avail_in, 1, want, r->file);
  if (got < want) r->input_done = true;
  s->avail_in += static_cast<uint32_t>(got);
  return got > 0;
}

// Buffers at least n input bytes if the file has them.
void need_input(innerZv_gzip_reader *r, uint32_t n) {
  while (r->state->avail_in < n && fill(r)) {
  }
}

bool at_magic(const inflate_state *s) {
  return s->avail_in >= 2 && s->next_in[0] == kMagic0 && s->next_in[1] == kMagic1;
}

// Ends the stream; fault says what is damaged (null for a clean end).
void end(innerZv_gzip_reader *r, const char *fault) {
  r->ended = true;
  if (r->fault == nullptr) r->fault = fault;
}

// What an inflate error says about the stream.
const char *inflate_fault(const inflate_state *s, int ret) {
  switch (ret) {
    case ISAL_INVALID_WRAPPER: return "its gzip header is invalid";
    case ISAL_UNSUPPORTED_METHOD: return "it is compressed by a method other than deflate";
    case ISAL_INCORRECT_CHECKSUM:
      // Before the header is through, the check that failed is the header's.
      return s->wrapper_flag == 0 ? "its gzip header's CRC does not match"
                                  : "a member's CRC or length does not match its data";
    default: return "its compressed data are invalid";
  }
}

// A file that does not start with gzip's magic bytes is read as it is.
void decide_mode(innerZv_gzip_reader *r) {
  need_input(r, 2);
  if (r->state->avail_in == 0) {
    r->empty = ferror(r->file) == 0;
    end(r, nullptr);
  } else {
    r->mode = at_magic(r->state) ? Mode::kGzip : Mode::kPlain;
  }
}

// Starts the member that follows, if one does: anything else after a member
// is ignored, as trailing garbage.
void start_member(innerZv_gzip_reader *r) {
  inflate_state *s = r->state;
  need_input(r, 4);
  if (!at_magic(s)) return end(r, nullptr);
  if (s->avail_in >= 4 && (s->next_in[3] & kReservedFlags) != 0)
    return end(r, "its gzip header sets flags that gzip does not define");
  uint8_t *next = s->next_in;
  uint32_t have = s->avail_in;
  isal_inflate_reset(s);
  s->next_in = next;
  s->avail_in = have;
  s->crc_flag = ISAL_GZIP;
  r->in_member = true;
}

// Makes the whole pages of [out, out + size) present and writable with one
// call before the inflater writes them: cheaper than a fault per page as it
// first writes each (markedly so on virtual machines). Done a piece at a time,
// so that a stream that ends early leaves little memory committed. A kernel
// without this advice refuses it, and the pages fault in as they are written.
void ready_memory(uint8_t *out, int64_t size) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = (reinterpret_cast<uintptr_t>(out) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(out) + static_cast<uintptr_t>(size)) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
}

// Bytes ISA-L has decoded into its own buffer and not yet handed out.
int64_t held_back(const inflate_state *s) { return s->tmp_out_valid - s->tmp_out_processed; }

// Inflates from the current member into out, up to size bytes.
int64_t inflate_some(innerZv_gzip_reader *r, uint8_t *out, int64_t size) {
  inflate_state *s = r->state;
  s->next_out = out;
  s->avail_out = static_cast<uint32_t>(std::min(size, kCallBytes));
  for (;;) {
    if (s->avail_in == 0) fill(r);
    const uint8_t *out_before = s->next_out;
    uint32_t in_before = s->avail_in;
    int ret = inflate_call(s);
    int64_t produced = s->next_out - out;
    if (ret < 0) {
      // A wrong CRC or length is found once the member's last byte is out:
      // when ISA-L holds nothing back, that byte is the last one produced.
      if (ret == ISAL_INCORRECT_CHECKSUM && produced > 0 && held_back(s) == 0) produced--;
      end(r, inflate_fault(s, ret));
      return produced;
    }
    if (s->block_state == ISAL_BLOCK_FINISH) {
      r->in_member = false;
      return produced;
    }
    if (s->avail_out == 0) return produced;
    if (s->next_out == out_before && s->avail_in == in_before && !fill(r)) {
      // No progress and no more input: the stream is cut inside a member,
      // whose CRC can then never vouch for what it delivered.
      end(r, "it is cut short inside a gzip member");
      return produced;
    }
  }
}

// Copies from a plain file: buffered input first, then straight from the file.
int64_t read_plain(innerZv_gzip_reader *r, uint8_t *out, int64_t size) {
  inflate_state *s = r->state;
  if (s->avail_in == 0 && size < r->capacity) fill(r);
  int64_t got = std::min<int64_t>(size, s->avail_in);
  memcpy(out, s->next_in, static_cast<size_t>(got));
  s->next_in += got;
  s->avail_in -= static_cast<uint32_t>(got);
  if (got < size && !r->input_done) {
    size_t want = static_cast<size_t>(size - got);
    size_t more = fread(out + got, 1, want, r->file);
    if (more < want) r->input_done = true;
    got += static_cast<int64_t>(more);
  }
  if (got == 0 && s->avail_in == 0 && r->input_done) end(r, nullptr);
  return got;
}

void restart(innerZv_gzip_reader *r) {
  isal_inflate_init(r->state);
  r->state->next_in = r->input;
  r->state->avail_in = 0;
  r->mode = Mode::kUndecided;
  r->in_member = false;
  r->input_done = false;
  r->ended = false;
  r->empty = false;
  r->fault = nullptr;
  r->position = 0;
}

}  // namespace

innerZv_gzip_reader *innerZv_gzip_open(const char *path) {
  // Nothing here ends the process: a reader may be opened on any thread.
  auto *r = static_cast<innerZv_gzip_reader *>(calloc(1, sizeof(innerZv_gzip_reader)));
  if (r != nullptr) r->state = static_cast<inflate_state *>(malloc(sizeof(inflate_state)));
  if (r == nullptr || r->state == nullptr) {
    free(r);
    errno = ENOMEM;
    return nullptr;
  }
  r->file = fopen(path, "rb");
  if (r->file == nullptr) {
    int error = errno;
    free(r->state);
    free(r);
    errno = error;
    return nullptr;
  }
  // Reads are large and go straight into the reader's own buffer.
  setvbuf(r->file, nullptr, _IONBF, 0);
  struct stat st;
  r->capacity = kInputBytes;
  if (fstat(fileno(r->file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kInputBytes)
    r->capacity = std::max<int64_t>(st.st_size, 64);
  r->input = static_cast<uint8_t *>(malloc(static_cast<size_t>(r->capacity)));
  if (r->input == nullptr) {
    innerZv_gzip_close(r);
    errno = ENOMEM;
    return nullptr;
  }
  restart(r);
  return r;
}

int64_t innerZv_gzip_read(innerZv_gzip_reader *r, void *dest, int64_t size) {
  uint8_t *out = static_cast<uint8_t *>(dest);
  int64_t got = 0, ready = 0;  // ready: bytes of dest made present
  while (got < size && !r->ended) {
    if (r->mode == Mode::kUndecided) {
      decide_mode(r);
    } else if (r->mode == Mode::kPlain) {
      got += read_plain(r, out + got, size - got);
    } else if (!r->in_member) {
      start_member(r);
    } else {
      if (ready < std::min(size, got + kCallBytes)) {
        int64_t until = std::min(size, ready + kCallBytes);
        ready_memory(out + ready, until - ready);
        ready = until;
      }
      got += inflate_some(r, out + got, size - got);
    }
  }
  r->position += got;
  return got;
}

bool innerZv_gzip_seek(innerZv_gzip_reader *r, int64_t offset) {
  if (offset < r->position) {
    if (fseeko(r->file, 0, SEEK_SET) != 0) return false;
    clearerr(r->file);
    restart(r);
  }
  uint8_t scratch[kSkipBytes];
  while (r->position < offset && !r->ended)
    innerZv_gzip_read(r, scratch, std::min<int64_t>(offset - r->position, kSkipBytes));
  return true;
}

bool innerZv_gzip_finish(innerZv_gzip_reader *r) {
  uint8_t scratch[kSkipBytes];
  while (r->mode == Mode::kGzip && r->in_member && !r->ended) inflate_some(r, scratch, kSkipBytes);
  return r->fault == nullptr;
}

const char *innerZv_gzip_damage(const innerZv_gzip_reader *r) {
  if (r->fault != nullptr) return r->fault;
  return r->empty ? "the file is empty" : nullptr;
}

void innerZv_gzip_close(innerZv_gzip_reader *r) {
  fclose(r->file);
  free(r->input);
  free(r->state);
  free(r);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

constexpr int kMostThreads = 8;
// The file's buffer: members, tens of kilobytes each, reach the file in
// writes of this size, which the file system takes in far less time.
constexpr int kFileBuffer = 256 << 10;
// Stack of a compressor thread, which needs little: ISA-L's stateless
// deflate keeps its state in the stream and the level buffer.
constexpr size_t kStackBytes = 1 << 20;
// Room for one compressed member: ISA-L falls back to stored blocks (5 bytes
// per 65,535) when compressing does not pay, plus the gzip wrapper; with a
// wide margin.
constexpr int64_t kMemberRoom = innerZv_gzip_member_bytes + innerZv_gzip_member_bytes / 64 + 1024;

// One thread's compressor: its stream and ISA-L's working memory for level 1
// (the small size compresses members of this size as well as the large one).
struct Compressor {
  isal_zstream *stream;
  uint8_t *level_buf;
};

// A compressed member waiting to be written.
struct Slot {
  uint8_t *bytes;
  int64_t size;   // -1 when the member could not be compressed
  int64_t chunk;  // the member it holds, -1 when free
};

// The members of a save, compressed by several threads into a ring of slots
// and written in order by the calling thread. Chunk k goes to slot k mod the
// slot count, and is taken only once chunk k - slots has been written.
struct Pipeline {
  std::mutex lock;
  std::condition_variable slot_freed;   // compressors wait here for room
  std::condition_variable member_done;  // the writing thread waits here
  int idle = 0;                         // compressors waiting for room
  bool writer_waits = false;
  const innerZv_gzip_span *spans;
  int count;
  int span = 0;         // where the next chunk starts
  int64_t offset = 0;
  int64_t chunks = 0;   // members in the whole file
  int64_t taken = 0;    // chunks handed to a compressor
  int64_t written = 0;  // chunks written to the file
  bool stop = false;    // a write failed: no more work
  Slot *slots;
  int slot_count;
};

struct Chunk {
  const uint8_t *bytes;
  int64_t size;
  int64_t index;
};

int64_t chunks_in(const innerZv_gzip_span *spans, int count) {
  int64_t n = 0;
  for (int i = 0; i < count; i++)
    n += (std::max<int64_t>(spans[i].size, 0) + innerZv_gzip_member_bytes - 1) / innerZv_gzip_member_bytes;
  return n;
}

bool can_take(const Pipeline &p) { return !p.stop && p.taken < p.chunks && p.taken < p.written + p.slot_count; }

// The next chunk in file order; the lock is held.
Chunk take(Pipeline &p) {
  while (p.offset >= p.spans[p.span].size) {
    p.span++;
    p.offset = 0;
  }
  const innerZv_gzip_span &s = p.spans[p.span];
  Chunk c = {static_cast<const uint8_t *>(s.bytes) + p.offset, std::min(innerZv_gzip_member_bytes, s.size - p.offset),
             p.taken++};
  p.offset += c.size;
  return c;
}

// One gzip member per chunk, with ISA-L's plain gzip header.
void compress(const Compressor &c, const Chunk &chunk, Slot &slot) {
  isal_zstream *z = c.stream;
  // The initialisation leaves fields that the compressor reads (the flush
  // mode, the history size) as they were: cleared first, every member's bytes
  // depend on its data alone.
  memset(z, 0, sizeof *z);
  isal_deflate_stateless_init(z);
  z->level = 1;
  z->level_buf = c.level_buf;
  z->level_buf_size = ISAL_DEF_LVL1_SMALL;
  z->gzip_flag = IGZIP_GZIP;
  z->end_of_stream = 1;
  z->next_in = const_cast<uint8_t *>(chunk.bytes);
  z->avail_in = static_cast<uint32_t>(chunk.size);
  z->next_out = slot.bytes;
  z->avail_out = static_cast<uint32_t>(kMemberRoom);
  slot.size = deflate_call(z) == COMP_OK ? z->next_out - slot.bytes : -1;
}

// Takes the next chunk and compresses it into its slot with the lock
// released, then marks the slot as holding it, the lock held again; returns
// the chunk's index.
int64_t compress_next(Pipeline &p, const Compressor &c, std::unique_lock<std::mutex> &hold) {
  Chunk chunk = take(p);
  Slot &slot = p.slots[chunk.index % p.slot_count];
  hold.unlock();
  compress(c, chunk, slot);
  hold.lock();
  slot.chunk = chunk.index;
  return chunk.index;
}

// A compressor thread. Wake-ups are kept to the one thread that can act: a
// freed slot wakes one compressor, and the writer is woken only for the
// member it waits for.
void work(Pipeline &p, const Compressor &c) {
  std::unique_lock<std::mutex> hold(p.lock);
  for (;;) {
    while (!can_take(p) && !p.stop && p.taken < p.chunks) {
      p.idle++;
      p.slot_freed.wait(hold);
      p.idle--;
    }
    if (!can_take(p)) return;
    int64_t index = compress_next(p, c, hold);
    if (p.writer_waits && index == p.written) p.member_done.notify_one();
  }
}

// Ends the work: compressors finish the member in hand and return.
void stop(Pipeline &p) {
  std::lock_guard<std::mutex> hold(p.lock);
  p.stop = true;
  p.slot_freed.notify_all();
}

// Writes every chunk in order, compressing on this thread whenever the next
// member to write is not ready yet; false when a member could not be
// compressed or written (errno says why).
bool write_in_order(Pipeline &p, const Compressor &c, FILE *f) {
  std::unique_lock<std::mutex> hold(p.lock);
  bool ok = true;
  int error = 0;
  while (ok && p.written < p.chunks) {
    Slot &next = p.slots[p.written % p.slot_count];
    if (next.chunk == p.written) {
      hold.unlock();
      errno = 0;
      ok = next.size >= 0 && fwrite(next.bytes, 1, static_cast<size_t>(next.size), f) == static_cast<size_t>(next.size);
      error = errno;
      hold.lock();
      next.chunk = -1;
      p.written++;
      if (p.idle > 0) p.slot_freed.notify_one();
    } else if (can_take(p)) {
      compress_next(p, c, hold);
    } else {
      p.writer_waits = true;
      p.member_done.wait(hold);
      p.writer_waits = false;
    }
  }
  hold.unlock();
  stop(p);
  errno = error;
  return ok;
}

// A compressor thread's start: plain POSIX threads, so that nothing is
// allocated for them on the heap (a thread that frees or allocates makes the
// C library set up a memory arena for it, which outlives the save).
struct Helper {
  Pipeline *pipeline;
  const Compressor *compressor;
};

void *help(void *role) {
  const Helper *h = static_cast<const Helper *>(role);
  work(*h->pipeline, *h->compressor);
  return nullptr;
}

Compressor new_compressor() {
  Compressor c;
  c.stream = static_cast<isal_zstream *>(innerZv_malloc(1, sizeof(isal_zstream)));
  c.level_buf = static_cast<uint8_t *>(innerZv_malloc(ISAL_DEF_LVL1_SMALL, 1));
  return c;
}

}  // namespace

int innerZv_gzip_save(const char *path, const innerZv_gzip_span *spans, int count, int threads) {
  Pipeline p;
  p.spans = spans;
  p.count = count;
  p.chunks = chunks_in(spans, count);
  if (threads <= 0) threads = static_cast<int>(std::min<long>(kMostThreads, std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))));
  threads = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, p.chunks)));
  threads = std::min(threads, kMostThreads);

  // All memory before the file exists: two slots per thread keep every
  // compressor busy while the file is written.
  Compressor compressors[kMostThreads];
  for (int t = 0; t < threads; t++) compressors[t] = new_compressor();
  p.slot_count = 2 * threads;
  p.slots = static_cast<Slot *>(innerZv_malloc(p.slot_count, sizeof(Slot)));
  for (int s = 0; s < p.slot_count; s++) {
    p.slots[s].bytes = static_cast<uint8_t *>(innerZv_malloc(static_cast<int>(kMemberRoom), 1));
    p.slots[s].chunk = -1;
  }
  char *file_buffer = static_cast<char *>(innerZv_malloc(kFileBuffer, 1));

  // The helpers start compressing while this thread creates the file (which
  // may have to truncate an old one). A thread that cannot be started leaves
  // its share to the others.
  pthread_t helpers[kMostThreads];
  Helper roles[kMostThreads];
  pthread_attr_t attributes;
  bool made = pthread_attr_init(&attributes) == 0;
  bool sized = made && pthread_attr_setstacksize(&attributes, kStackBytes) == 0;
  int started = 0;
  for (int t = 1; t < threads; t++) {
    roles[started] = {&p, &compressors[t]};
    if (pthread_create(&helpers[started], sized ? &attributes : nullptr, help, &roles[started]) != 0) break;
    started++;
  }
  if (made) pthread_attr_destroy(&attributes);

  int result;
  FILE *f = innerZv_fopen_wb(path);
  int error = errno;
  if (f == nullptr) {
    stop(p);
    result = -1;
  } else {
    setvbuf(f, file_buffer, _IOFBF, kFileBuffer);
    bool ok = write_in_order(p, compressors[0], f);
    error = errno;
    errno = 0;
    bool closed = fclose(f) == 0;
    if (ok) error = errno;
    result = ok && closed ? 0 : -2;
  }
  for (int t = 0; t < started; t++) pthread_join(helpers[t], nullptr);

  for (int s = 0; s < p.slot_count; s++) free(p.slots[s].bytes);
  free(p.slots);
  free(file_buffer);
  for (int t = 0; t < threads; t++) {
    free(compressors[t].stream);
    free(compressors[t].level_buf);
  }
  errno = error;
  return result;
}
