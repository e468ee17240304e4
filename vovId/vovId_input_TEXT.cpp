// Console: warnings, prompts, dialogues and progress messages.
#include "vovId_private.h"

void Zv_input_warning(const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  printf("\n\nWARNING: %s\n", text);
}
