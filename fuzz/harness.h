// Shared harness of the fuzz targets: runs one input's work so that a fatal
// report of the library ends that input instead of the process, and gives
// each target a private folder for the files it hands to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vf {

// Runs fn(arg). Returns true when it returned, false when the library ended
// it with a fatal report (exit). After a fatal report the files the library
// opened during the call are closed and the blocks allocated during it are
// released, as the end of the process would have done.
bool run(void (*fn)(void *), void *arg);

// Typed form of run for a lambda or other callable.
template <class F>
bool run(F &f) {
  return run([](void *p) { (*static_cast<F *>(p))(); }, &f);
}

// Path of name inside this process's private folder.
std::string path(const char *name);

// Writes size bytes to the file at path (replacing it).
void write_file(const std::string &path, const uint8_t *data, size_t size);

// Compresses the bytes as one gzip file at path.
void write_gzip(const std::string &path, const uint8_t *data, size_t size);

// Compresses the bytes as one zlib stream at path.
void write_zlib(const std::string &path, const uint8_t *data, size_t size);

// Status passed to exit by the last fatal report.
int last_status();

}  // namespace vf
