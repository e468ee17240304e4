// Failure reporting, allocation, byte order and file opening.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";

TEST(ZvError, PrintsWarningAndBacktraceThenExitsWithOne) {
  vt::Child c = vt::run_in_child([] { Zv_error("File '%s' not found", "a.nii"); });
  EXPECT_TRUE(c.exited);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, std::string("\n\nWARNING: File 'a.nii' not found") + kClosing);
  ASSERT_EQ(c.err.rfind("BACKTRACE ------------\n", 0), 0u) << c.err;
  EXPECT_GE(c.err.size(), 46u);
  EXPECT_EQ(c.err.substr(c.err.size() - 23), "----------------------\n");
  // The frame lines name the routine that failed.
  EXPECT_NE(c.err.find("Zv_error"), std::string::npos) << c.err;
}

TEST(ZvError, AllocationFailureLeavesTheFullStopOnItsOwnLine) {
  vt::Child c = vt::run_in_child([] { innerZv_malloc(-1, 4); });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, std::string("\n\nWARNING: Insufficient memory\n") + kClosing);
}

}  // namespace
