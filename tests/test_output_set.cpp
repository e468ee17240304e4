// Output sets: all or nothing through every failure, signal and crash; a set
// replaces its predecessor as a whole; staging folders of dead runs go, those
// of live runs stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support.h"

// What the next renames of this process do: the rename numbered `at` (from 1,
// counted since the setting) fails, or the process is killed before or after
// making it, or interrupted after it. Every other rename is the system's.
enum class RenameAct { kNone, kFail, kKillBefore, kKillAfter, kInterruptAfter };
static RenameAct rename_act = RenameAct::kNone;
static int rename_at = 0, renames_seen = 0;

extern "C" int rename(const char *from, const char *to) {
  const int n = ++renames_seen;
  const bool acts = rename_act != RenameAct::kNone && n == rename_at;
  if (acts && rename_act == RenameAct::kFail) {
    errno = EIO;
    return -1;
  }
  if (acts && rename_act == RenameAct::kKillBefore) raise(SIGKILL);
  const int result = static_cast<int>(syscall(SYS_rename, from, to));
  if (acts && rename_act == RenameAct::kKillAfter) raise(SIGKILL);
  if (acts && rename_act == RenameAct::kInterruptAfter) raise(SIGINT);
  return result;
}

namespace {

void act_at_rename(RenameAct act, int at) {
  rename_act = act;
  rename_at = at;
  renames_seen = 0;
}

// A folder's entries and what each file holds (a folder: "<folder>").
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::string &folder) {
  Snapshot s;
  for (const std::string &name : vt::folder_entries(folder)) {
    struct stat st;
    const std::string path = folder + "/" + name;
    s[name] = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "<folder>" : vt::read_file(path);
  }
  return s;
}

std::string names_of(const Snapshot &s) {
  std::string text;
  for (const auto &entry : s) text += entry.first + " ";
  return text;
}

// The set's files without its record.
Snapshot without_record(Snapshot s, const std::string &record) {
  s.erase(record);
  return s;
}

// Writes a set of files (name, content) into folder through an output set
// with the given record; returns the commit's result and reason.
int write_set(const std::string &folder, const std::string &record,
              const std::vector<std::pair<std::string, std::string>> &files, std::string *reason = nullptr) {
  char why[4096] = "";
  Zv_output_set *set = Zv_output_set_begin(folder.c_str(), record.c_str(), why, sizeof why);
  if (set == nullptr) {
    if (reason != nullptr) *reason = why;
    return -2;
  }
  for (const auto &f : files) {
    const char *path = Zv_output_set_add(set, f.first.c_str(), why, sizeof why);
    if (path == nullptr) {
      Zv_output_set_free(set);
      if (reason != nullptr) *reason = why;
      return -3;
    }
    vt::write_file(path, f.second);
  }
  const int result = Zv_output_set_commit(set, why, sizeof why);
  if (reason != nullptr) *reason = why;
  Zv_output_set_free(set);
  return result;
}

// Begins and frees a set in folder: what a later run does before writing.
void later_run(const std::string &folder) {
  char why[1024] = "";
  Zv_output_set *set = Zv_output_set_begin(folder.c_str(), "later.txt", why, sizeof why);
  ASSERT_NE(set, nullptr) << why;
  Zv_output_set_free(set);
}

// Signals at their default action, whatever the test runner left.
void default_signals() {
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(s, SIG_DFL);
}

const std::vector<std::pair<std::string, std::string>> kOld = {
    {"m_tau2", "old tau2"}, {"m_beta0", "old beta0"}, {"m_beta1", "old beta1"}, {"m_beta2", "old beta2"}};
const std::vector<std::pair<std::string, std::string>> kNew = {
    {"m_tau2", "new tau2"}, {"m_beta0", "new beta0"}, {"m_beta1", "new beta1"}, {"m_report", "new report"}};

Snapshot expected(const std::vector<std::pair<std::string, std::string>> &files, const Snapshot &others) {
  Snapshot s = others;
  for (const auto &f : files) s[f.first] = f.second;
  return s;
}

TEST(OutputSets, CommitGivesEveryOutputItsNameWithARecordOfThem) {
  vt::TempDir dir;
  vt::write_file(dir.file("unrelated"), "someone else's");
  std::string why;
  ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", kOld, &why), 0) << why;
  Snapshot s = snapshot(dir.path());
  EXPECT_EQ(without_record(s, "m_outputs.txt"), expected(kOld, {{"unrelated", "someone else's"}})) << names_of(s);
  const std::string record = s["m_outputs.txt"];
  for (const auto &f : kOld) EXPECT_NE(record.find("\t" + f.first + "\t"), std::string::npos) << record;
}

// The earlier set had more members (m_beta2): after the commit the folder
// holds exactly the new set, and whatever was not the earlier set's.
TEST(OutputSets, ANewSetReplacesTheEarlierOneAsAWhole) {
  vt::TempDir dir;
  vt::write_file(dir.file("unrelated"), "someone else's");
  ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", kOld), 0);
  std::string why;
  ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", kNew, &why), 0) << why;
  Snapshot s = snapshot(dir.path());
  EXPECT_EQ(without_record(s, "m_outputs.txt"), expected(kNew, {{"unrelated", "someone else's"}})) << names_of(s);
  // Another prefix's set in the same folder is its own.
  ASSERT_EQ(write_set(dir.path(), "n_outputs.txt", {{"n_tau2", "n"}}), 0);
  ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", {{"m_tau2", "third"}}), 0);
  s = snapshot(dir.path());
  s.erase("m_outputs.txt");
  s.erase("n_outputs.txt");
  EXPECT_EQ(s, Snapshot({{"unrelated", "someone else's"}, {"n_tau2", "n"}, {"m_tau2", "third"}})) << names_of(s);
}

// A member of the earlier set that someone replaced or changed since is no
// longer the set's file: it stays.
TEST(OutputSets, FilesTheSetDidNotWriteAreNeverRemoved) {
  vt::TempDir dir;
  ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", kOld), 0);
  unlink(dir.file("m_beta2").c_str());
  vt::write_file(dir.file("m_beta2"), "replaced by hand");
  // Changed in place, with a later time: the same inode.
  {
    int fd = open(dir.file("m_beta1").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(write(fd, "+", 1), 1);
    ASSERT_EQ(futimens(fd, later), 0);
    close(fd);
  }
  ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", {{"m_tau2", "new tau2"}}), 0);
  EXPECT_EQ(without_record(snapshot(dir.path()), "m_outputs.txt"),
            Snapshot({{"m_tau2", "new tau2"}, {"m_beta1", "old beta1+"}, {"m_beta2", "replaced by hand"}}));
}

// A rename of the commit that fails, at each point in turn: the folder then
// holds exactly what it held before, byte for byte, and the reason is told.
TEST(OutputSets, AFailedCommitLeavesThePreviousSetAsItWas) {
  vt::TempDir dir;
  ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", kOld), 0);
  vt::write_file(dir.file("unrelated"), "someone else's");
  const Snapshot before = snapshot(dir.path());
  // Moves aside: 4 old members and the record; then 4 new outputs and the record.
  const int renames = 4 + 1 + 4 + 1;
  for (int at = 1; at <= renames; at++) {
    act_at_rename(RenameAct::kFail, at);
    std::string why;
    EXPECT_EQ(write_set(dir.path(), "m_outputs.txt", kNew, &why), -1) << "rename " << at;
    act_at_rename(RenameAct::kNone, 0);
    EXPECT_NE(why.find("(Input/output error): no new output was kept, and the previous ones are as they were"),
              std::string::npos)
        << "rename " << at << ": " << why;
    EXPECT_EQ(snapshot(dir.path()), before) << "rename " << at << ": " << names_of(snapshot(dir.path()));
  }
  // Past the last rename the commit succeeds.
  act_at_rename(RenameAct::kFail, renames + 1);
  EXPECT_EQ(write_set(dir.path(), "m_outputs.txt", kNew), 0);
  act_at_rename(RenameAct::kNone, 0);
}

// One final name is taken by a folder with files in it: the commit fails
// after some outputs took their names, and every one of them goes back.
TEST(OutputSets, ANameTakenByAFolderFailsTheCommitAndLeavesNothingNew) {
  vt::TempDir dir;
  ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", kOld), 0);
  ASSERT_EQ(mkdir(dir.file("m_report").c_str(), 0755), 0);
  vt::write_file(dir.file("m_report/inside"), "x");
  const Snapshot before = snapshot(dir.path());
  std::string why;
  EXPECT_EQ(write_set(dir.path(), "m_outputs.txt", kNew, &why), -1);
  EXPECT_NE(why.find("could not be renamed to '" + dir.file("m_report") + "' (Is a directory)"), std::string::npos)
      << why;
  EXPECT_EQ(snapshot(dir.path()), before) << names_of(snapshot(dir.path()));
  EXPECT_EQ(vt::read_file(dir.file("m_report/inside")), "x");

  // Once the folder is gone, the same set commits.
  char reason[4096];
  Zv_output_set *set = Zv_output_set_begin(dir.path().c_str(), "m_outputs.txt", reason, sizeof reason);
  ASSERT_NE(set, nullptr) << reason;
  for (const auto &f : kNew) vt::write_file(Zv_output_set_add(set, f.first.c_str(), nullptr, 0), f.second);
  EXPECT_EQ(Zv_output_set_commit(set, reason, sizeof reason), -1);
  ASSERT_EQ(unlink(dir.file("m_report/inside").c_str()), 0);
  ASSERT_EQ(rmdir(dir.file("m_report").c_str()), 0);
  EXPECT_EQ(Zv_output_set_commit(set, reason, sizeof reason), 0) << reason;
  Zv_output_set_free(set);
  EXPECT_EQ(without_record(snapshot(dir.path()), "m_outputs.txt"), expected(kNew, {}));
}

// The process is killed at each rename of its commit, before or after making
// it. The next run in the folder rolls the commit back (or, past the commit
// point, completes it): the folder holds exactly the previous set, or exactly
// the new one, and no staging folder.
TEST(OutputSets, ARunKilledDuringItsCommitIsRolledBackByTheNextRun) {
  const int renames = 4 + 1 + 4 + 1;
  for (RenameAct act : {RenameAct::kKillBefore, RenameAct::kKillAfter}) {
    for (int at = 1; at <= renames; at++) {
      const std::string name =
          std::string(act == RenameAct::kKillBefore ? "before" : "after") + " rename " + std::to_string(at);
      vt::TempDir dir;
      ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", kOld), 0);
      vt::write_file(dir.file("unrelated"), "someone else's");
      const Snapshot before = snapshot(dir.path());
      vt::Child killed = vt::run_in_child([&] {
        act_at_rename(act, at);
        write_set(dir.path(), "m_outputs.txt", kNew);
      });
      ASSERT_FALSE(killed.exited) << name;
      ASSERT_EQ(killed.signal, SIGKILL) << name;
      later_run(dir.path());
      const Snapshot after = snapshot(dir.path());
      if (act == RenameAct::kKillAfter && at == renames) {
        EXPECT_EQ(without_record(after, "m_outputs.txt"), expected(kNew, {{"unrelated", "someone else's"}}))
            << name << ": " << names_of(after);
      } else {
        EXPECT_EQ(after, before) << name << ": " << names_of(after);
      }
    }
  }
}

// A SIGINT during the commit waits for its end: the set is whole, and then
// the signal ends the process.
TEST(OutputSets, ASignalDuringTheCommitTakesEffectAfterIt) {
  for (int at : {1, 5, 7, 10}) {
    vt::TempDir dir;
    ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", kOld), 0);
    vt::Child interrupted = vt::run_in_child([&] {
      default_signals();
      act_at_rename(RenameAct::kInterruptAfter, at);
      write_set(dir.path(), "m_outputs.txt", kNew);
      _exit(3);  // not reached: the signal ends the process first
    });
    EXPECT_FALSE(interrupted.exited) << "rename " << at << ", status " << interrupted.status;
    EXPECT_EQ(interrupted.signal, SIGINT) << "rename " << at;
    EXPECT_EQ(without_record(snapshot(dir.path()), "m_outputs.txt"), expected(kNew, {}))
        << "rename " << at << ": " << names_of(snapshot(dir.path()));
  }
}

// A run that ends (exit, or a signal left to its default action) before its
// commit leaves no staging folder and the previous set as it was; a signal
// handler of the program's own stays its own.
TEST(OutputSets, AnEndBeforeTheCommitLeavesThePreviousSet) {
  struct Case {
    const char *name;
    std::function<void()> end;
    int signal;  // 0: exits with status 1
  } cases[] = {
      {"exit", [] { exit(1); }, 0},
      {"SIGTERM", [] { raise(SIGTERM); }, SIGTERM},
      {"SIGINT", [] { raise(SIGINT); }, SIGINT},
      {"SIGHUP", [] { raise(SIGHUP); }, SIGHUP},
  };
  for (const Case &c : cases) {
    vt::TempDir dir;
    ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", kOld), 0);
    const Snapshot before = snapshot(dir.path());
    vt::Child ended = vt::run_in_child([&] {
      default_signals();
      Zv_output_set *set = Zv_output_set_begin(dir.path().c_str(), "m_outputs.txt", nullptr, 0);
      if (set == nullptr) _exit(9);
      vt::write_file(Zv_output_set_add(set, "m_tau2", nullptr, 0), "new");
      c.end();
      _exit(8);
    });
    if (c.signal == 0) {
      EXPECT_TRUE(ended.exited && ended.status == 1) << c.name;
    } else {
      EXPECT_EQ(ended.signal, c.signal) << c.name;
    }
    EXPECT_EQ(snapshot(dir.path()), before) << c.name << ": " << names_of(snapshot(dir.path()));
  }

  vt::TempDir dir;
  vt::Child own = vt::run_in_child([&] {
    signal(SIGTERM, [](int) { _exit(42); });
    Zv_output_set *set = Zv_output_set_begin(dir.path().c_str(), "m_outputs.txt", nullptr, 0);
    if (set == nullptr) _exit(9);
    raise(SIGTERM);
    _exit(8);
  });
  EXPECT_TRUE(own.exited && own.status == 42) << "the program's handler ran, status " << own.status;
}

// A run killed while it writes leaves its staging folder; a later run clears
// it once its owner is gone, but never the folder of a live run.
TEST(OutputSets, StagingFoldersOfDeadRunsAreClearedAndOfLiveRunsKept) {
  vt::TempDir dir;
  ASSERT_EQ(write_set(dir.path(), "m_outputs.txt", kOld), 0);
  const Snapshot before = snapshot(dir.path());
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const pid_t live = fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    Zv_output_set *set = Zv_output_set_begin(dir.path().c_str(), "m_outputs.txt", nullptr, 0);
    if (set == nullptr) _exit(9);
    vt::write_file(Zv_output_set_add(set, "m_tau2", nullptr, 0), "being written");
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(9);
    if (read(hold[0], &c, 1) < 0) _exit(9);  // waits until killed
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const Snapshot while_live = snapshot(dir.path());
  ASSERT_EQ(while_live.size(), before.size() + 1) << "the live run's staging folder: " << names_of(while_live);

  // Another run meanwhile: the live run's folder and its content stay.
  std::string why;
  ASSERT_EQ(write_set(dir.path(), "n_outputs.txt", {{"n_tau2", "n"}}, &why), 0) << why;
  Snapshot now = snapshot(dir.path());
  for (const auto &entry : while_live) EXPECT_EQ(now.count(entry.first), 1u) << entry.first << " of the live run";

  kill(live, SIGKILL);
  int status;
  waitpid(live, &status, 0);
  later_run(dir.path());
  now = snapshot(dir.path());
  now.erase("n_tau2");
  now.erase("n_outputs.txt");
  EXPECT_EQ(now, before) << names_of(now);
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);
}

// Zv_output_set_write: every output by its writer in a process of its own;
// a failure is told by the output's final name, with the writer's reason.
int write_text(const char *path, const void *context) {
  vt::write_file(path, static_cast<const char *>(context));
  printf("a writer's chatter\n");
  return 0;
}
int refuse(const char *, const void *) { return 1; }
int fail_fatally(const char *path, const void *) {
  Zv_error("Compressed file '%s' could not be written (No space left on device)", path);
  return 1;
}

TEST(OutputSets, WritersRunApartAndTheirFailuresNameTheFinalPath) {
  vt::TempDir dir;
  const Zv_output good[] = {
      {"a", "map", write_text, "A"}, {"b", "map", write_text, "B"}, {"c", "map", write_text, "C"}};
  for (int parallel : {1, 2, 8}) {
    vt::Child c = vt::run_in_child([&] {
      char why[1024];
      Zv_output_set *set = Zv_output_set_begin(dir.path().c_str(), "m_outputs.txt", why, sizeof why);
      if (set == nullptr || Zv_output_set_write(set, good, 3, parallel, why, sizeof why) != 0 ||
          Zv_output_set_commit(set, why, sizeof why) != 0) {
        printf("%s\n", why);
        fflush(stdout);
        _exit(1);
      }
      Zv_output_set_free(set);
    });
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, "") << "the writers' standard output is set aside";
    EXPECT_EQ(without_record(snapshot(dir.path()), "m_outputs.txt"), Snapshot({{"a", "A"}, {"b", "B"}, {"c", "C"}}))
        << "parallel " << parallel;
  }
  const Snapshot before = snapshot(dir.path());

  struct Case {
    const char *name;
    std::vector<Zv_output> outputs;
    std::string message;
  } cases[] = {
      {"a writer that fails",
       {{"a", "map", write_text, "A"}, {"b", "map", refuse, nullptr}},
       "The map '" + dir.path() + "/b' could not be written; no output was kept"},
      {"a writer that ends its process with a message naming the file",
       {{"a", "report", fail_fatally, nullptr}, {"b", "map", write_text, "B"}},
       "Compressed file '" + dir.path() + "/a' could not be written (No space left on device); no output was kept"},
      {"two writers that fail",
       {{"a", "map", refuse, nullptr}, {"b", "map", refuse, nullptr}},
       "The map '" + dir.path() +
           "/a' could not be written, and 1 other output could not be written; no output "
           "was kept"},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      char why[1024] = "";
      Zv_output_set *set = Zv_output_set_begin(dir.path().c_str(), "m_outputs.txt", why, sizeof why);
      if (set == nullptr) _exit(9);
      const int parallel = std::string(c.name) == "two writers that fail" ? 2 : 1;
      const int result =
          Zv_output_set_write(set, c.outputs.data(), static_cast<int>(c.outputs.size()), parallel, why, sizeof why);
      printf("%s", why);
      fflush(stdout);
      Zv_output_set_free(set);
      _exit(result == -1 ? 0 : 1);
    });
    EXPECT_EQ(child.status, 0) << c.name;
    EXPECT_EQ(child.out, c.message) << c.name;
    EXPECT_EQ(snapshot(dir.path()), before) << c.name;
  }
}

TEST(OutputSets, NamesThatCannotBeOutputsAndFoldersThatCannotHoldThemAreRefused) {
  vt::TempDir dir;
  char why[1024] = "";
  Zv_output_set *set = Zv_output_set_begin(dir.path().c_str(), "m_outputs.txt", why, sizeof why);
  ASSERT_NE(set, nullptr) << why;
  for (const char *name : {"", ".", "..", "a/b", ".vovId-outputs-1", "m_outputs.txt", "tab\there", "line\nend"}) {
    EXPECT_EQ(Zv_output_set_add(set, name, why, sizeof why), nullptr) << "'" << name << "'";
    EXPECT_EQ(std::string(why), "'" + std::string(name) + "' cannot name an output of the set in '" + dir.path() + "'");
  }
  const char *first = Zv_output_set_add(set, "m_z0", why, sizeof why);
  EXPECT_EQ(Zv_output_set_add(set, "m_z0", why, sizeof why), first) << "the same name, the same path";
  EXPECT_EQ(Zv_output_set_commit(set, why, sizeof why), -1) << "an output added but never written";
  EXPECT_EQ(std::string(why), "The output '" + dir.path() + "/m_z0' was not written; no output was kept");
  Zv_output_set_free(set);
  EXPECT_TRUE(vt::folder_entries(dir.path()).empty());

  vt::write_file(dir.file("file"), "x");
  struct Case {
    const char *name;
    std::string folder;
  } cases[] = {{"missing", dir.file("nowhere")}, {"a file", dir.file("file")}};
  for (const Case &c : cases) {
    EXPECT_EQ(Zv_output_set_begin(c.folder.c_str(), "m_outputs.txt", why, sizeof why), nullptr) << c.name;
    EXPECT_EQ(std::string(why), "The output folder '" + c.folder + "' does not exist or is not writable") << c.name;
  }
  EXPECT_EQ(Zv_output_set_begin(dir.path().c_str(), "a/b", why, sizeof why), nullptr);
}

}  // namespace
