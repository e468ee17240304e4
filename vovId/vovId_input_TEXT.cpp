// Console: warnings, prompts, dialogues and progress messages.
#include "vovId_private.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Prints the local time as "HH:MM:SS - " followed by tail, digit by digit.
void print_stamp(const char *tail) {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  printf("%i%i:%i%i:%i%i - %s", local.tm_hour / 10, local.tm_hour % 10, local.tm_min / 10, local.tm_min % 10,
         local.tm_sec / 10, local.tm_sec % 10, tail);
}

}  // namespace

void Zv_input_warning(const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  printf("\n\nWARNING: %s\n", text);
}

// ---------------------------------------------------------------------------
// Progress messages
// ---------------------------------------------------------------------------

void Zv_print_action(int, const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  print_stamp(text);
  fputs("...", stdout);
  fflush(stdout);
}

void Zv_print_ok(int) {
  fputs(" OK  \n", stdout);
  fflush(stdout);
}

void Zv_print_done(int) {
  print_stamp("DONE\n\n");
  fflush(stdout);
}

void Zv_print_cancelled(int) {
  print_stamp("CANCELLED\n\n");
  fflush(stdout);
}

void Zv_print_warning(int, const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  printf("WARNING: %s\n", text);
  fflush(stdout);
}

void Zv_print_line(int) {
  puts("+-----------------------------------------------------------------------------+");
}

void Zv_print(const char *, int, const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  fputs(text, stdout);
  fflush(stdout);
}
