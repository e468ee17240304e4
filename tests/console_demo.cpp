// A small interactive program for the terminal test: progress lines, a
// yes/no question, a number, a menu and a name, then the answers. The
// argument names a file whose appearance ends the long step.
#include <cstdio>
#include <unistd.h>

#include "vovId.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: console_demo <gate file>\n");
    return 2;
  }
  Zv_print_line(0);
  Zv_print_action(0, "Loading the template");
  Zv_print_ok(0);
  const char go = Zv_input_boolean("Run the analysis?", 0);
  const float threshold = Zv_input_get_num(0.05f, 0, 1, -2, 1);
  const int method = Zv_input_opt("Correction", 1, 2, "FDR", "FWE");
  char name[ZV_TEXT_SIZE];
  Zv_input_get_str(name);
  // A step that lasts until the gate file appears: its progress line must be
  // on the screen while it runs.
  Zv_print_action(0, "Analysing %s", name);
  while (!Zv_file_exists("%s", argv[1])) usleep(20000);
  Zv_print_ok(0);
  printf("answers: %d %.2f %d [%s]\n", go, threshold, method, name);
  Zv_print_done(0);
  return 0;
}
