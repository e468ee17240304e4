// Processes: shell commands, direct execution, the browser and start-up.
#include "vovId_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Starts the command text, used as it is, through the shell with a pipe in the
// given mode. Standard output is flushed first so that what the program printed
// stays ahead of what the command prints.
FILE *open_pipe(char foreground, const char *command, const char *mode) {
  fflush(stdout);
  if (foreground) return popen(command, mode);
  char background[ZV_TEXT_SIZE];
  innerZv_format(background, "%s &", command);
  return popen(background, mode);
}

int run_and_close(char foreground, const char *command, const char *mode) {
  FILE *pipe = open_pipe(foreground, command, mode);
  if (pipe == nullptr) return -1;
  return pclose(pipe);
}

}  // namespace

char *innerZv_shell_quote(const char *text) {
  size_t quotes = 0;
  for (const char *c = text; *c != '\0'; ++c)
    if (*c == '\'') ++quotes;
  const size_t length = strlen(text) + 3 * quotes + 2;
  char *quoted = static_cast<char *>(malloc(length + 1));
  if (quoted == nullptr) innerZv_no_memory();
  char *out = quoted;
  *out++ = '\'';
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c == '\'') {
      memcpy(out, "'\\''", 4);
      out += 4;
    } else {
      *out++ = *c;
    }
  }
  *out++ = '\'';
  *out = '\0';
  return quoted;
}

FILE *Zv_openr_exec(char foreground, const char *fmt, ...) {
  ZV_FORMAT(command, fmt);
  return open_pipe(foreground, command, "r");
}

FILE *Zv_openw_exec(char foreground, const char *fmt, ...) {
  ZV_FORMAT(command, fmt);
  return open_pipe(foreground, command, "w");
}

int Zv_execute_r(char foreground, const char *fmt, ...) {
  ZV_FORMAT(command, fmt);
  return run_and_close(foreground, command, "r");
}

int Zv_execute_w(char foreground, const char *fmt, ...) {
  ZV_FORMAT(command, fmt);
  return run_and_close(foreground, command, "w");
}

int Zv_execute_r(char *path, int n, ...) {
  if (n < 0) n = 0;
  std::vector<char *> arguments;
  innerZv_or_no_memory([&] { arguments.resize(static_cast<size_t>(n) + 2); });
  arguments[0] = path;
  va_list ap;
  va_start(ap, n);
  for (int i = 0; i < n; ++i) arguments[static_cast<size_t>(i) + 1] = va_arg(ap, char *);
  va_end(ap);
  arguments[static_cast<size_t>(n) + 1] = nullptr;

  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "Failed to launch fork for %s. Aborting...\n", path);
    exit(-1);
  }
  if (child == 0) {
    execv(path, arguments.data());
    fprintf(stderr, "Failed to launch %s. Aborting...\n", path);
    // Only standard error is flushed, in case the program buffered it; _exit
    // keeps the parent's buffered output from being written a second time.
    fflush(stderr);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  if (status == 0) return 0;
  fprintf(stderr, "%s exection failed. Aborting...\n", path);
  exit(-1);
}

void Zv_init(char *argv0) {
  // Halves sized from argv0 itself, which comes from outside and has no bound.
  const size_t size = strlen(argv0) + 2;
  std::vector<char> folder, name;
  innerZv_or_no_memory([&] {
    folder.resize(size);
    name.resize(size);
  });
  Zv_explode_path(argv0, folder.data(), name.data());
  char here[ZV_TEXT_SIZE];
  Zv_getdir(here);
  fflush(stdout);
  Zv_chdir_or_die("%s", folder.data());
  Zv_getdir(get_zvs_programdir());
  Zv_chdir_or_die("%s", here);
  fflush(stdout);
  srand(static_cast<unsigned>(time(nullptr)));
}

int Zv_open_browser(const char *fmt, ...) {
  ZV_FORMAT(address, fmt);
  // The opener takes no "--": a relative path that begins with a hyphen is
  // given as ./path, which names the same file and cannot read as an option.
  std::string argument = innerZv_or_no_memory(
      [&] { return address[0] == '-' ? std::string("./") + address : std::string(address); });
  char *quoted = innerZv_shell_quote(argument.c_str());
  // Built without a fixed bound; run in the background through a write pipe so
  // that the opener never writes into a pipe that is already closed.
  const std::string command = innerZv_or_no_memory([&] { return std::string("xdg-open ") + quoted + " &"; });
  free(quoted);
  return run_and_close(1, command.c_str(), "w");
}

int Zv_open_browser_local(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  char here[ZV_TEXT_SIZE];
  Zv_getdir(here);
  return Zv_open_browser("file://%s/%s", here, path);
}

int Zv_program_exists(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return Zv_file_exists("%s", path) ? 1 : 0;
}
