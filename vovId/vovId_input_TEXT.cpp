// Console: warnings, prompts, dialogues and progress messages.
#include "vovId_private.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Prints the local time as "HH:MM:SS - " followed by tail, digit by digit.
void print_stamp(const char *tail) {
  // localtime reads the time zone afresh, so a zone the program sets later counts.
  const time_t now = time(nullptr);
  const struct tm local = *localtime(&now);
  // Each field is split into tens and units so that single digits get a leading zero, for example
  // 9:05:03 prints as "09:05:03 - ".
  printf("%i%i:%i%i:%i%i - %s", local.tm_hour / 10, local.tm_hour % 10, local.tm_min / 10, local.tm_min % 10,
         local.tm_sec / 10, local.tm_sec % 10, tail);
}

}  // namespace

// The two leading line breaks keep the warning off a line that a progress message left open.
void Zv_input_warning(const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  printf("\n\nWARNING: %s\n", text);
}

// ---------------------------------------------------------------------------
// Prompts
// ---------------------------------------------------------------------------

namespace {

// Prompts end without a line break; flushing makes them visible before the
// answer is read, whatever kind of stream standard output is.
void show(const char *text) {
  fputs(text, stdout);
  fflush(stdout);
}

// Prompt of a number question by decimals shown; null for other precisions.
const char *number_prompt(int precision) {
  // The precision is minus the number of decimals. For -2 with min 0, max 1 and default 0.5, the
  // prompt reads "Enter a number between 0.00 and 1.00: [0.50] ". Any positive precision, or one
  // below -6, gives null, and Zv_input_get_num then reads its answers with no prompt.
  switch (precision) {
    case 0: return "Enter a number between %.0f and %.0f%s: [%.0f] ";
    case -1: return "Enter a number between %.1f and %.1f%s: [%.1f] ";
    case -2: return "Enter a number between %.2f and %.2f%s: [%.2f] ";
    case -3: return "Enter a number between %.3f and %.3f%s: [%.3f] ";
    case -4: return "Enter a number between %.4f and %.4f%s: [%.4f] ";
    case -5: return "Enter a number between %.5f and %.5f%s: [%.5f] ";
    case -6: return "Enter a number between %.6f and %.6f%s: [%.6f] ";
    default: return nullptr;
  }
}

// Asks with prompt until the answer is empty (0) or names an existing path (1).
int ask_existing_path(const char *prompt, char *path) {
  // A name that does not exist is met with the same prompt again; path keeps the last answer
  // either way.
  for (;;) {
    show(prompt);
    Zv_scan(stdin, path);
    if (path[0] == '\0') return 0;
    if (Zv_file_exists("%s", path)) return 1;
  }
}

}  // namespace

char Zv_input_get_boolean(char def) {
  printf("Enter 'y' or 'n': [%c] ", def ? 'y' : 'n');
  fflush(stdout);
  char line[ZV_TEXT_SIZE];
  Zv_scan(stdin, line);
  // Only the first character counts, so "yes" gives 1 and "x" keeps def unchanged.
  if (line[0] == 'y' || line[0] == 'Y') return 1;
  if (line[0] == 'n' || line[0] == 'N') return 0;
  return def;
}

float Zv_input_get_num(float def, float min, float max, int precision, char cancel) {
  const char *prompt = number_prompt(precision);
  const char *suffix = cancel ? " (0 to cancel)" : "";
  char line[ZV_TEXT_SIZE];
  for (;;) {
    if (prompt != nullptr) {
      printf(prompt, min, max, suffix, def);
      fflush(stdout);
    }
    Zv_scan(stdin, line);
    // An empty answer returns def without any range check.
    if (line[0] == '\0') return def;
    // Text that strtod cannot read counts as 0. With cancel set, "abc" therefore cancels, while
    // "7" for a range of 1 to 5 asks again.
    const float value = static_cast<float>(strtod(line, nullptr));
    if (min <= value && value <= max) return value;
    if (cancel && value == 0) return 0;
  }
}

int Zv_input_get_opt(int n, char **options, int def) {
  for (int i = 1; i <= n; ++i) printf("  %i - %s\n", i, options[i - 1]);
  show("  0 - Cancel / Quit\nChoose one option\n");
  // The range 1..n together with cancel means that 0 is the only answer outside the options that
  // gets through. An answer such as 2.7 is accepted and passed to innerZv_trunc_int.
  const float answer = Zv_input_get_num(static_cast<float>(def), 1, static_cast<float>(n), 0, 1);
  show("\n");
  return innerZv_trunc_int(answer);
}

int Zv_input_get_file(char *path) { return ask_existing_path("Enter a file (type nothing to cancel): ", path); }

int Zv_input_get_folder(char *path) {
  return ask_existing_path("Enter a folder (type nothing to cancel): ", path);
}

void Zv_input_get_str(char *text) {
  show("Type a name (nothing to cancel): ");
  Zv_scan(stdin, text);
  Zv_trim(text);
}

voxel Zv_input_get_voxel(voxel def) {
  voxel v;
  show("X coordinate:\n");
  // Each axis has its own fixed bounds and offers no cancel, so 0 is an ordinary coordinate here.
  v.x = static_cast<short>(innerZv_trunc_int(Zv_input_get_num(def.x, -70, 70, 0, 0)));
  show("Y coordinate:\n");
  v.y = static_cast<short>(innerZv_trunc_int(Zv_input_get_num(def.y, -102, 68, 0, 0)));
  show("Z coordinate:\n");
  v.z = static_cast<short>(innerZv_trunc_int(Zv_input_get_num(def.z, -42, 66, 0, 0)));
  return v;
}

// ---------------------------------------------------------------------------
// Dialogues
// ---------------------------------------------------------------------------

int Zv_input(const char *title, int n, input *items) {
  printf("%s\n", title);
  fflush(stdout);
  // With no items, only the title is printed and the dialogue counts as completed.
  if (n <= 0) return 1;
  bool cancelled = false;
  // Once a number or option item yields 0, the loop stops and the later items keep their current
  // values.
  for (int i = 0; i < n && !cancelled; ++i) {
    input &item = items[i];
    if (item.label[0] != '\0') printf("Now enter the following: [%s]\n", item.label);
    switch (item.type) {
      case 'b':
        item.value = Zv_input_get_boolean(static_cast<char>(innerZv_trunc_int(item.value)));
        break;
      case 'f':
        // The result of the file question is not kept; an empty answer simply leaves item.text
        // empty.
        Zv_input_get_file(item.text);
        break;
      case 'n':
        item.value = Zv_input_get_num(item.value, item.min, item.max, item.precision, 0);
        // No cancel hint is shown for this question, yet a 0 answer still ends the dialogue. That
        // answer can be typed when the range holds 0, or returned when the default is 0 and the
        // line is left empty.
        cancelled = item.value == 0;
        break;
      case 't':
      case 'o':
        item.value = static_cast<float>(Zv_input_get_opt(item.n_options, item.options, innerZv_trunc_int(item.value)));
        cancelled = item.value == 0;
        break;
      case 's':
        Zv_input_get_str(item.text);
        break;
      case 'v':
        item.coordinates = Zv_input_get_voxel(item.coordinates);
        break;
      default:
        fflush(stdout);
        break;
    }
  }
  // The option strings of 't' items are handed to Zv_free_vs_string after the dialogue, even when
  // it was cancelled. The option strings of 'o' items are left to the caller.
  for (int i = 0; i < n; ++i)
    if (items[i].type == 't') Zv_free_vs_string(items[i].n_options, items[i].options);
  return cancelled ? 0 : 1;
}

char Zv_input_boolean(const char *question, char def) {
  printf("\n%s\n", question);
  return Zv_input_get_boolean(def);
}

int Zv_input_folder(char *path, const char *title) {
  printf("%s\n", title);
  return Zv_input_get_folder(path);
}

int Zv_input_file(char **out, const char *title, char mode, int n_ext, char **exts) {
  printf("%s\n", title);
  // The kinds read "(.nii, .img)"; the list is built in a 50,000-byte buffer
  // and a list that would not fit there is refused rather than overrun it.
  char kinds[ZV_TEXT_SIZE] = "";
  if (n_ext > 0) {
    strcpy(kinds, "(");
    size_t length = 1;
    for (int i = 0; i < n_ext; ++i) {
      length += strlen(exts[i]) + 2;
      if (length >= sizeof kinds)
        Zv_error("The list of file kinds is longer than %d characters", ZV_TEXT_SIZE - 1);
      Zv_strcat(kinds, "%s, ", exts[i]);
    }
    // With ".nii" and ".img", length reaches 1 + 6 + 6 = 13 and kinds holds "(.nii, .img, ".
    // Writing at offset 11 replaces the final ", " and gives "(.nii, .img)".
    strcpy(kinds + length - 2, ")");
  }
  char line[ZV_TEXT_SIZE];
  for (;;) {
    printf("Enter a file %s (type nothing to cancel): ", kinds);
    fflush(stdout);
    Zv_scan(stdin, line);
    // Mode 's' accepts any name, even one that does not exist; every other mode asks until the
    // file exists or the answer is empty.
    if (line[0] == '\0' || mode == 's' || Zv_file_exists("%s", line)) break;
  }
  // out[0] is allocated even for an empty answer, so the caller owns it whatever is returned.
  out[0] = Zv_malloc_string("%s", line);
  if (line[0] == '\0') return 0;
  // Only mode 'm' asks for more files. out must have room for every extra file the user names, and
  // the count returned includes the first file.
  if (mode != 'm') return 1;
  int count = 1;
  for (;;) {
    printf("If you wish, enter another file %s (type nothing to stop): ", kinds);
    fflush(stdout);
    Zv_scan(stdin, line);
    if (line[0] == '\0') return count;
    if (Zv_file_exists("%s", line)) out[count++] = Zv_malloc_string("%s", line);
  }
}

int Zv_input_opt(const char *title, int def, int n, const char *first, ...) {
  // At least one slot is allocated, so the array is valid when n <= 0.
  char **copies = Zv_malloc_pchar(n > 0 ? n : 1);
  if (n > 0) {
    copies[0] = Zv_malloc_string("%s", first);
    va_list ap;
    va_start(ap, first);
    // The variable arguments must be n - 1 further strings after first.
    for (int i = 1; i < n; ++i) copies[i] = Zv_malloc_string("%s", va_arg(ap, const char *));
    va_end(ap);
  }
  printf("%s\n", title);
  const int choice = Zv_input_get_opt(n, copies, def);
  Zv_free_vs_string(n, copies);
  free(copies);
  return choice;
}

// ---------------------------------------------------------------------------
// Progress messages
// ---------------------------------------------------------------------------

void Zv_print_action(int, const char *fmt, ...) {
  // The line is left open with "..." so that Zv_print_ok can complete it, as in "12:00:01 -
  // Loading... OK". The int argument is ignored.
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
  // DONE and CANCELLED carry a fresh time stamp and end with a blank line.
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

// The first two arguments are ignored, and the text is printed without any added line break.
void Zv_print(const char *, int, const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  fputs(text, stdout);
  fflush(stdout);
}
