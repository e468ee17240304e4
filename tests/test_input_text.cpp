// Console: prompts, dialogues and time-stamped progress messages, checked as
// whole transcripts of what a person sees for answers typed on standard input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "support.h"

namespace {

// Every "HH:MM:SS - " stamp the local clock can show between two instants.
std::set<std::string> stamps_between(time_t first, time_t last) {
  std::set<std::string> stamps;
  for (time_t t = first; t <= last; ++t) {
    struct tm local;
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, "%H:%M:%S - ", &local);
    stamps.insert(text);
  }
  return stamps;
}

// Runs body in a child; the output comes back with every stamp it printed
// checked against the clock and replaced by "<stamp>".
std::string with_stamps(const std::function<void()> &body, const char *tz) {
  vt::Child child = vt::run_in_child([&] {
    setenv("TZ", tz, 1);
    tzset();
    const time_t first = time(nullptr);
    body();
    const time_t last = time(nullptr);
    std::string allowed;
    for (const std::string &s : stamps_between(first, last)) allowed += s + "\n";
    fprintf(stderr, "%s", allowed.c_str());
  });
  std::string out = child.out;
  const std::string allowed = child.err;
  for (size_t at = 0; (at = out.find(" - ", at)) != std::string::npos;) {
    if (at < 8) break;
    const std::string stamp = out.substr(at - 8, 11);
    if (allowed.find(stamp + "\n") == std::string::npos) return "unexpected stamp " + stamp + " in " + out;
    out.replace(at - 8, 11, "<stamp>");
    at = at - 8 + 7;
  }
  return out;
}

TEST(ProgressMessages, CarryTheLocalTimeAsHoursMinutesSeconds) {
  for (const char *tz : {"UTC0", "XYZ-9", "ABC+5"}) {
    const std::string out = with_stamps(
        [] {
          Zv_print_action(0, "Loading %s", "100%d");
          Zv_print_ok(0);
          Zv_print_done(0);
          Zv_print_cancelled(0);
        },
        tz);
    EXPECT_EQ(out, "<stamp>Loading 100%d... OK  \n<stamp>DONE\n\n<stamp>CANCELLED\n\n") << tz;
  }
}

TEST(ProgressMessages, StampAtNineFiveAndThreeSecondsReadsWithLeadingZeros) {
  vt::Child child = vt::run_in_child([] {
    // A zone whose local time is 09:05:03 right now: the offset is chosen
    // from the current time of day, to the second.
    const time_t now = time(nullptr);
    long ahead = (9 * 3600 + 5 * 60 + 3 - static_cast<long>(now % 86400) + 86400) % 86400;
    if (ahead > 43200) ahead -= 86400;
    const long west = -ahead;  // the zone rule counts hours west of Greenwich
    const long size = west < 0 ? -west : west;
    char tz[64];
    snprintf(tz, sizeof tz, "XYZ%c%ld:%02ld:%02ld", west < 0 ? '-' : '+', size / 3600, size / 60 % 60, size % 60);
    setenv("TZ", tz, 1);
    tzset();
    Zv_print_action(0, "Loading");
    Zv_print_ok(0);
  });
  // The clock may pass into the next second before the message is printed.
  EXPECT_TRUE(child.out == "09:05:03 - Loading... OK  \n" || child.out == "09:05:04 - Loading... OK  \n")
      << child.out;
}

TEST(ProgressMessages, WarningLineAndPlainText) {
  vt::Child child = vt::run_in_child([] {
    Zv_print_warning(0, "%d voxels %s", 3, "50%");
    Zv_print_line(0);
    Zv_print("unused", 0, "%s|%d", "a%s", 7);
  });
  EXPECT_EQ(child.out, "WARNING: 3 voxels 50%\n+" + std::string(77, '-') + "+\na%s|7");
}

}  // namespace
