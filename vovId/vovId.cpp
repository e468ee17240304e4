// Runtime: fatal errors, back-trace, settings strings and the GSL error hook.
#include "vovId_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

char Zvs_ProgramDir[ZV_TEXT_SIZE];
char Zvs_HelpTopic[ZV_TEXT_SIZE];
char Zvs_HelpURL[ZV_TEXT_SIZE];
char Zvs_atlasPath[ZV_TEXT_SIZE];
int gsl_zvlmba_error_found = 0;

namespace {

// Longest message that still fits the warning buffer once Zv_error adds its
// closing sentence (66 characters) and Zv_input_warning its prefix.
constexpr int kMaxFatalMessage = ZV_TEXT_SIZE - 67;

// The tool whose fatal errors Zv_error reports in the tools' form; empty for
// the library's own form.
char Zvs_ToolName[256];

// Writes the whole text to descriptor 2, repeating writes cut by signals.
void write_stderr(const char *text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t done = write(2, text, left);
    if (done < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += done;
    left -= static_cast<size_t>(done);
  }
}

// True when the environment asks the tools for a back-trace with their fatal
// errors: VOVID_BACKTRACE set to anything but empty or 0.
bool backtrace_requested() {
  const char *setting = getenv("VOVID_BACKTRACE");
  return setting != nullptr && setting[0] != '\0' && strcmp(setting, "0") != 0;
}

// The two forms of a fatal message. Each has its buffer in a frame of its
// own that has ended before the back-trace is taken, so that only one buffer
// is on the stack (which may not be able to grow when memory has run out) and
// the back-trace starts at Zv_error.

// The tools' form: "tool: message" on standard error as one write, after what
// standard output holds so far, so that a terminal shows them in order.
__attribute__((noinline)) void write_tool_message(const char *fmt, va_list ap) {
  char line[ZV_TEXT_SIZE];
  int prefix = snprintf(line, sizeof line, "%s: ", Zvs_ToolName);
  // Cut rather than recurse, leaving room for the line feed.
  vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix) - 1, fmt, ap);
  size_t length = strlen(line);
  while (length > static_cast<size_t>(prefix) && (line[length - 1] == '\n' || line[length - 1] == ' ')) length--;
  line[length++] = '\n';
  line[length] = '\0';
  fflush(stdout);
  write_stderr(line);
}

// The library's own form: the message as a warning with the closing sentence
// on standard output.
__attribute__((noinline)) void write_library_message(const char *fmt, va_list ap) {
  char message[ZV_TEXT_SIZE];
  // Cut rather than recurse: the fatal path must always end.
  vsnprintf(message, sizeof message, fmt, ap);
  message[kMaxFatalMessage] = '\0';
  Zv_input_warning("%s.\nThe program will close as this problem could cause fatal errors.", message);
}

}  // namespace

void Zv_error_as_tool(const char *tool) {
  if (tool == nullptr) {
    Zvs_ToolName[0] = '\0';
    return;
  }
  snprintf(Zvs_ToolName, sizeof Zvs_ToolName, "%s", tool);
}

const char *innerZv_tool_name() { return Zvs_ToolName; }

const char *Zv_version() { return VOVID_VERSION_STRING; }

void Zv_vformat(char *buf, int size, const char *fmt, va_list ap) {
  int needed = vsnprintf(buf, static_cast<size_t>(size), fmt, ap);
  if (needed < 0 || needed >= size)
    Zv_error("A formatted text of %d characters does not fit in its buffer of %d bytes", needed, size);
}

void innerZv_format(char *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Zv_vformat(buf, ZV_TEXT_SIZE, fmt, ap);
  va_end(ap);
}

void Zv_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool tool = Zvs_ToolName[0] != '\0';
  if (tool)
    write_tool_message(fmt, ap);
  else
    write_library_message(fmt, ap);
  va_end(ap);
  if (!tool || backtrace_requested()) print_backtrace();
  exit(1);
}

// Never inlined: its own return address must name its caller's frame.
__attribute__((noinline)) void print_backtrace() {
  static const char start[] = "BACKTRACE ------------\n";
  static const char end[] = "----------------------\n";
  void *frames[1024];
  int count = backtrace(frames, 1024);
  char **names = backtrace_symbols(frames, count);
  // The caller's frame comes first. The frames before it are the routine's
  // own, and, where a sanitizer wraps backtrace, that wrapper's.
  void *caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < count; i++)
    if (frames[i] == caller) {
      first = i;
      break;
    }
  write_stderr(start);
  if (names != nullptr) {
    for (int i = first; i < count; i++) {
      write_stderr(names[i]);
      write_stderr("\n");
    }
  }
  write_stderr(end);
  free(names);
}

void gsl_Zvlmba_handler(const char *reason, const char *file, int line, int gsl_errno) {
  printf("GSL ERROR:\n Reason: %s\n File: %s\n Line: %d\n Gsl_errno: %d\n", reason, file, line, gsl_errno);
  gsl_zvlmba_error_found = 1;
}

char *get_zvs_programdir() { return Zvs_ProgramDir; }
char *get_zvs_helptopic() { return Zvs_HelpTopic; }
char *get_zvs_helpurl() { return Zvs_HelpURL; }
char *get_zvs_atlaspath() { return Zvs_atlasPath; }

void set_zvs_atlaspath(char *path) {
  size_t length = strlen(path);
  if (length >= sizeof Zvs_atlasPath)
    Zv_error("Atlas path of %zu characters is longer than %d characters", length, ZV_TEXT_SIZE - 1);
  memcpy(Zvs_atlasPath, path, length + 1);
}
