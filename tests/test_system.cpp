// Processes: shell pipes, direct execution, start-up and the browser opener.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Waits up to ten seconds for a file that a background process writes.
bool wait_for(const std::string &path) {
  // The bound comes from 1000 polls of 10000 microseconds each, which is ten seconds; the function
  // returns true as soon as the path appears.
  for (int i = 0; i < 1000; ++i) {
    if (exists(path)) return true;
    usleep(10000);
  }
  return false;
}

std::string current_dir() {
  char buf[4096];
  // The result is empty when getcwd fails, for example when the path is longer than the 4096-byte
  // buffer.
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The "#!/bin/sh" line and the 0755 mode let the script be started directly or found through PATH,
// with no shell named by the caller.
void write_script(const std::string &path, const std::string &body) {
  vt::write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// A folder holding a stand-in desktop opener that records how many arguments
// it received and the bytes of the first one (moved into place when complete).
struct FakeOpener {
  vt::TempDir dir;
  FakeOpener() {
    mkdir(dir.file("bin").c_str(), 0755);
    const std::string record = dir.file("record");
    // The count goes out as "%s\n" and the first argument as "%s" with no newline, so one argument
    // "x" records "1\nx". The record is written to a ".part" file and renamed in the same folder,
    // so wait_for never sees a half-written record.
    write_script(dir.file("bin/xdg-open"), "{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" + record +
                                               ".part' && mv '" + record + ".part' '" + record + "'\n");
  }
  std::string path_variable() const { return dir.file("bin") + ":" + getenv("PATH"); }
  // "<argument count>\n<first argument>", or empty when the opener never ran.
  std::string received() const { return wait_for(dir.file("record")) ? vt::read_file(dir.file("record")) : ""; }
};

TEST(ShellCommandPipes, ForegroundReadPipeReadsTheCommandOutput) {
  // The first argument 1 runs the command in the foreground; the rest is a printf-style format and
  // its values.
  FILE *pipe = Zv_openr_exec(1, "echo %s", "hi");
  ASSERT_NE(pipe, nullptr);
  char line[16] = {0};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  EXPECT_STREQ(line, "hi\n");
  // pclose gives the command's wait status, which is 0 when echo exits with 0.
  EXPECT_EQ(pclose(pipe), 0);
}

TEST(ShellCommandPipes, BackgroundCommandIsTheTextFollowedByASpaceAndAnAmpersand) {
  // A command ending in a backslash shows what the shell is given after it: in
  // the foreground the backslash is printed; in the background it escapes the
  // appended space, which echo prints, and the ampersand that follows is the
  // shell's background operator.
  struct Case {
    const char *name;
    // The value 1 runs in the foreground and 0 in the background.
    char foreground;
    bool write_pipe;
    const char *seen;
  } cases[] = {
      {"read pipe, foreground", 1, false, "hi \\\n"},
      {"read pipe, background", 0, false, "hi  \n"},
      {"write pipe, foreground", 1, true, "hi \\\n"},
      {"write pipe, background", 0, true, "hi  \n"},
  };
  for (const Case &c : cases) {
    vt::TempDir tmp;
    const std::string out = tmp.file("out");
    std::string seen;
    if (c.write_pipe) {
      // On a write pipe the command's output does not come back through the pipe, so echo writes
      // to a file instead.
      FILE *pipe = Zv_openw_exec(c.foreground, "echo hi > '%s' \\", out.c_str());
      ASSERT_NE(pipe, nullptr) << c.name;
      pclose(pipe);
      // In the background the command may still be running after pclose returns, so the test waits
      // for the file.
      ASSERT_TRUE(wait_for(out)) << c.name;
      // The redirection creates the file before echo writes to it, so reading goes on until the
      // newline has arrived, for at most ten seconds.
      for (int i = 0; i < 1000 && (seen = vt::read_file(out)).find('\n') == std::string::npos; ++i) usleep(10000);
    } else {
      FILE *pipe = Zv_openr_exec(c.foreground, "echo hi \\");
      ASSERT_NE(pipe, nullptr) << c.name;
      char line[16] = {0};
      // When nothing is printed, seen stays empty and the comparison below reports the case.
      if (fgets(line, sizeof line, pipe) != nullptr) seen = line;
      pclose(pipe);
    }
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

TEST(ShellCommandPipes, WritePipeFeedsTheCommandInput) {
  vt::TempDir tmp;
  FILE *pipe = Zv_openw_exec(1, "cat > '%s'", tmp.file("fed").c_str());
  ASSERT_NE(pipe, nullptr);
  fputs("abc\n", pipe);
  // pclose closes cat's input, so cat sees the end of its input and finishes before the file is
  // read.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(vt::read_file(tmp.file("fed")), "abc\n");
}

TEST(ShellCommandPipes, ExecuteReturnsTheShellStatusOfTheExitCode) {
  // The result is the raw wait status, not the exit code: "exit 3" gives 3 << 8, which is 768, and
  // WEXITSTATUS decodes it back to 3.
  const int status = Zv_execute_r(1, "exit %d", 3);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(status, 3 << 8);
  EXPECT_EQ(Zv_execute_w(1, "true"), 0);
}

TEST(ShellCommandPipes, ExecuteWriteGivesTheCommandAnEmptyInput) {
  vt::TempDir tmp;
  // The pipe is closed without any data, so wc counts 0 bytes.
  EXPECT_EQ(Zv_execute_w(1, "wc -c > '%s'", tmp.file("count").c_str()), 0);
  EXPECT_EQ(vt::read_file(tmp.file("count")), "0\n");
}

TEST(ShellCommandPipes, FormattedCommandIsNotFormattedASecondTime) {
  vt::TempDir tmp;
  // The command holds a literal "%d %s". It is passed as the value of "%s", so the percent signs
  // must reach the shell unchanged.
  const std::string command = "echo '50%d %s' > '" + tmp.file("out") + "'";
  EXPECT_EQ(Zv_execute_r(1, "%s", command.c_str()), 0);
  EXPECT_EQ(vt::read_file(tmp.file("out")), "50%d %s\n");
}

TEST(ShellCommandPipes, BackgroundCommandKeepsRunningAfterTheCallReturns) {
  vt::TempDir tmp;
  const std::string go = tmp.file("go"), out = tmp.file("out");
  // In the foreground this would wait for "go" (at most ten seconds) before
  // returning. Only the text's last command goes to the background, hence the group.
  const int status = Zv_execute_r(0,
                                  "(i=0; while [ ! -e '%s' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done; "
                                  "echo started > '%s')",
                                  go.c_str(), out.c_str());
  // A command the shell sends to the background has status 0, so this shows only that the launch
  // worked.
  EXPECT_EQ(status, 0);
  // The group is still polling for "go", so "out" must not exist yet.
  EXPECT_FALSE(exists(out)) << "the call waited for the command";
  // Creating "go" ends the loop; without it, the group gives up after 500 sleeps of 0.02 seconds
  // and writes "out" anyway.
  vt::write_file(go, "");
  ASSERT_TRUE(wait_for(out));
}

TEST(DirectExecution, RunsTheProgramWithItsArgumentVector) {
  vt::TempDir tmp;
  // The space in the file name checks that the path reaches the system as one word.
  const std::string program = tmp.file("record args.sh");
  write_script(program, "printf '%s|' \"$0\" \"$#\" \"$@\" > '" + tmp.file("args") + "'\n");
  std::string path = program;
  // This overload takes the program, the argument count and the arguments. The second argument
  // holds characters a shell would act on, so getting it back verbatim shows that no shell is
  // involved.
  EXPECT_EQ(Zv_execute_r(path.data(), 2, "a", "b c; $(x)"), 0);
  // The format "%s|" repeats for each value: $0, then the count, then each argument.
  EXPECT_EQ(vt::read_file(tmp.file("args")), program + "|2|a|b c; $(x)|");
}

TEST(DirectExecution, FailuresReportOnStandardErrorAndEndWithMinusOne) {
  vt::TempDir tmp;
  write_script(tmp.file("fails"), "exit 2\n");
  struct Case {
    const char *name;
    std::string program;
    std::string err;
    // When this is true, the child makes standard error fully buffered, so the messages appear
    // only if they are flushed before the process ends.
    bool buffered_stderr;
  } cases[] = {
      {"exit status 2", tmp.file("fails"), tmp.file("fails") + " exection failed. Aborting...\n", false},
      {"no such program", tmp.file("missing"),
       "Failed to launch " + tmp.file("missing") + ". Aborting...\n" + tmp.file("missing") +
           " exection failed. Aborting...\n",
       false},
      {"no such program, standard error fully buffered", tmp.file("missing"),
       "Failed to launch " + tmp.file("missing") + ". Aborting...\n" + tmp.file("missing") +
           " exection failed. Aborting...\n",
       true},
  };
  for (Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      // The buffer is static so it stays valid for as long as stderr uses it, after the lambda has
      // returned.
      static char buffer[4096];
      if (c.buffered_stderr) setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
      printf("before\n");
      Zv_execute_r(c.program.data(), 1, "x");
      // This line must never run: a failed launch ends the process, so the expected output lacks
      // this text.
      printf("not reached\n");
    });
    EXPECT_TRUE(child.exited) << c.name;
    // An exit value of -1 keeps only its low 8 bits, which gives 255.
    EXPECT_EQ(child.status, 255) << c.name;
    EXPECT_EQ(child.err, c.err) << c.name;
    // Output buffered before the launch is written once, by the parent only.
    EXPECT_EQ(child.out, "before\n") << c.name;
  }
}

TEST(ZvInit, RecordsTheAbsoluteProgramFolderAndStaysWhereItWas) {
  vt::TempDir tmp;
  mkdir(tmp.file("bin").c_str(), 0755);
  struct Case {
    const char *name;
    std::string argv0;
    // This is appended to the resolved temp folder; it is empty when argv0 has no folder part,
    // which means the current folder.
    std::string relative_folder;
  } cases[] = {
      {"relative path", "bin/tool", "/bin"},
      {"no separator", "tool", ""},
      {"dot slash", "./bin/tool", "/bin"},
      {"absolute path", tmp.file("bin") + "/tool", "/bin"},
  };
  for (Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      // If chdir fails, the child exits with 3, which the status check below reports.
      if (chdir(tmp.path().c_str()) != 0) _exit(3);
      const std::string before = current_dir();
      Zv_init(c.argv0.data());
      printf("%s\n%s", get_zvs_programdir(), current_dir() == before ? "same" : "moved");
    });
    ASSERT_EQ(child.status, 0) << c.name << child.out;
    // The expected folder is taken from getcwd in a second child, because getcwd gives the
    // resolved form of the path, which can differ from tmp.path().
    std::string real = vt::run_in_child([&] {
                         if (chdir(tmp.path().c_str()) == 0) printf("%s", current_dir().c_str());
                       }).out;
    // For "./bin/tool" the expected output is the resolved folder, then "/bin", a newline and
    // "same".
    EXPECT_EQ(child.out, real + c.relative_folder + "\nsame") << c.name;
  }
}

TEST(ZvInit, SeedsTheRandomGeneratorWithTheTime) {
  vt::Child child = vt::run_in_child([] {
    const time_t before = time(nullptr);
    char argv0[] = "tool";
    Zv_init(argv0);
    const int drawn = rand();
    const time_t after = time(nullptr);
    bool matched = false;
    // The clock may tick during the call, so every second from before to after is tried as a seed,
    // and one of them must give the same first number.
    for (time_t t = before; t <= after; ++t) {
      srand(static_cast<unsigned>(t));
      matched = matched || rand() == drawn;
    }
    printf("%d", matched ? 1 : 0);
  });
  EXPECT_EQ(child.out, "1");
}

TEST(ZvInit, MissingProgramFolderIsFatal) {
  vt::Child child = vt::run_in_child([] {
    char argv0[] = "no such folder/tool";
    Zv_init(argv0);
  });
  // The program folder taken from argv0 does not exist, so the call prints the warning on standard
  // output and exits with 1.
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.out,
            "\n\nWARNING: Folder 'no such folder/' not found.\n"
            "The program will close as this problem could cause fatal errors.\n");
}

TEST(ZvInit, OverlongProgramPathEndsWithAMessageNotAnOverrun) {
  vt::Child child = vt::run_in_child([] {
    // The path is 60000 'a' bytes plus "/tool", more than the 50000-byte buffer named in the
    // message.
    std::string argv0(60000, 'a');
    argv0 += "/tool";
    Zv_init(argv0.data());
  });
  // "exited" true means a normal exit and not the end by a signal that an overrun could cause.
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 1);
  EXPECT_NE(child.out.find("does not fit in its buffer of 50000 bytes"), std::string::npos) << child.out;
}

TEST(ZvOpenBrowser, AddressReachesTheOpenerAsOneLiteralArgument) {
  struct Case {
    const char *name;
    std::string address;
    std::string received;
  } cases[] = {
      {"plain", "http://example.org/index.html", "http://example.org/index.html"},
      {"space, double quote and semicolon", "http://x.org/a b\"c;d", "http://x.org/a b\"c;d"},
      {"single quotes", "it's 'quoted'", "it's 'quoted'"},
      {"command substitution", "$(touch pwned)", "$(touch pwned)"},
      {"backticks", "`touch pwned`", "`touch pwned`"},
      {"semicolon", "a;touch pwned", "a;touch pwned"},
      {"newline", "a\ntouch pwned", "a\ntouch pwned"},
      {"variables and redirections", "$HOME&b|c>pwned<d", "$HOME&b|c>pwned<d"},
      {"percent sign", "100%d%s", "100%d%s"},
      {"leading hyphen", "--help", "./--help"},
  };
  for (Case &c : cases) {
    FakeOpener opener;
    vt::Child child = vt::run_in_child([&] {
      // Working inside the opener's folder means any file "pwned" created by shell interpretation
      // lands where the final check looks.
      if (chdir(opener.dir.path().c_str()) != 0) _exit(3);
      setenv("PATH", opener.path_variable().c_str(), 1);
      printf("%d", Zv_open_browser("%s", c.address.c_str()));
    });
    EXPECT_EQ(child.out, "0") << c.name;
    // The leading "1\n" shows that the opener got exactly one argument.
    EXPECT_EQ(opener.received(), "1\n" + c.received) << c.name;
    EXPECT_FALSE(exists(opener.dir.file("pwned"))) << c.name;
  }
}

TEST(ZvOpenBrowser, ReturnsWhileTheBrowserIsStillRunning) {
  // The stand-in opener stays until the caller releases it, giving up after
  // ten seconds, and then says which of the two ended it. A call that waited
  // for it would return only once it had given up.
  vt::TempDir dir;
  mkdir(dir.file("bin").c_str(), 0755);
  const std::string release = dir.file("release"), ended = dir.file("ended");
  write_script(dir.file("bin/xdg-open"),
               "i=0\n"
               "while [ ! -e '" + release + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done\n"
               "if [ -e '" + release + "' ]; then echo released; else echo 'gave up'; fi > '" + ended +
                   ".part'\n"
               "mv '" + ended + ".part' '" + ended + "'\n");
  const std::string path = dir.file("bin") + ":" + getenv("PATH");
  vt::Child child = vt::run_in_child([&] {
    setenv("PATH", path.c_str(), 1);
    int status = Zv_open_browser("%s", "http://example.org/");
    // The opener's state is checked before the release file exists, so an opener that had already
    // ended could only have given up.
    printf("%d, opener %s", status, exists(ended) ? "ended" : "still running");
    vt::write_file(release, "");
  });
  EXPECT_EQ(child.out, "0, opener still running");
  ASSERT_TRUE(wait_for(ended));
  // "released" shows that the opener ended through the release file and not through its timeout of
  // 200 sleeps of 0.05 seconds.
  EXPECT_EQ(vt::read_file(ended), "released\n");
}

TEST(ZvOpenBrowser, LocalFileOpensThroughAFileAddressInTheCurrentFolder) {
  FakeOpener opener;
  vt::TempDir study;
  vt::Child child = vt::run_in_child([&] {
    if (chdir(study.path().c_str()) != 0) _exit(3);
    setenv("PATH", opener.path_variable().c_str(), 1);
    // The child prints its resolved working folder, so the parent can build the file address it
    // expects.
    printf("%s", current_dir().c_str());
    // The format and its value give "report.html", which is opened as a file address under the
    // current folder.
    Zv_open_browser_local("%s.html", "report");
  });
  EXPECT_EQ(opener.received(), "1\nfile://" + child.out + "/report.html");
}

TEST(ZvProgramExists, IsOneForFilesAndFoldersAndZeroOtherwise) {
  vt::TempDir tmp;
  vt::write_file(tmp.file("100%d"), "x");
  // The file name contains "%d", so a second formatting pass would look for a different path.
  EXPECT_EQ(Zv_program_exists("%s", tmp.file("100%d").c_str()), 1);
  EXPECT_EQ(Zv_program_exists("%s", tmp.path().c_str()), 1);
  EXPECT_EQ(Zv_program_exists("%s/missing", tmp.path().c_str()), 0);
}

TEST(InnerZvShellQuote, WrapsTextAsOneShellWord) {
  struct Case {
    const char *text;
    const char *quoted;
  } cases[] = {{"", "''"}, {"a b", "'a b'"}, {"it's", "'it'\\''s'"}, {"''", "''\\'''\\'''"}};
  for (const Case &c : cases) {
    char *quoted = innerZv_shell_quote(c.text);
    EXPECT_STREQ(quoted, c.quoted) << c.text;
    // The quoted text is allocated on the heap and released with free.
    free(quoted);
  }
}

}  // namespace
