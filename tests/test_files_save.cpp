// Saving whole files: atomic replacement of a target, for the library's
// savers and through the replacement records themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

struct stat stat_of(const std::string &path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  stat(path.c_str(), &st);
  return st;
}

mode_t mode_of(const std::string &path) { return stat_of(path).st_mode & 07777; }

bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_text(const std::string &path) {
  char text[4096];
  ssize_t n = readlink(path.c_str(), text, sizeof text);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// The permissions a file that fopen creates in folder gets (the umask and the
// folder's defaults applied).
mode_t new_file_mode(const vt::TempDir &dir) {
  const std::string probe = dir.file("mode probe");
  FILE *f = fopen(probe.c_str(), "w");
  if (f != nullptr) fclose(f);
  mode_t mode = mode_of(probe);
  unlink(probe.c_str());
  return mode;
}

std::string float_bytes(const std::vector<float> &values) {
  return std::string(reinterpret_cast<const char *>(values.data()), 4 * values.size());
}

// Runs body in a child process as the unprivileged user nobody where the
// test runs as root (whom file permissions do not stop), after giving that
// user the folder; as anyone else, as that user.
vt::Child as_unprivileged(const vt::TempDir &dir, const std::function<void()> &body) {
  return vt::run_in_child([&] {
    if (geteuid() == 0) {
      const uid_t nobody = 65534;
      if (chown(dir.path().c_str(), nobody, nobody) != 0 || setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
          setuid(nobody) != 0)
        _exit(90);
    }
    body();
  });
}

// Each form a target can take, saved over by Zv_save_binary: what is
// replaced, what stays, and with which permissions.
TEST(SaveWhole, ReplacesWhatThePathNamesAndKeepsLinksAndPermissions) {
  vt::TempDir dir;
  const std::vector<float> values = {1.5f, -2.0f, 3.25f};
  const std::string written = float_bytes(values);
  const mode_t fresh = new_file_mode(dir);
  ASSERT_EQ(mkdir(dir.file("inner").c_str(), 0755), 0);
  struct Case {
    const char *name;
    std::function<void()> make;  // puts the target in place
    std::string path;            // the path given to the saver
    std::string file;            // the file that must hold the new bytes
    mode_t mode;                 // its permissions afterwards
    std::vector<std::string> links;  // paths that must still be symbolic links
  };
  const Case cases[] = {
      {"new file", [] {}, dir.file("new.bin"), dir.file("new.bin"), fresh, {}},
      {"existing private file", [&] { vt::write_file(dir.file("private.bin"), "old"); chmod(dir.file("private.bin").c_str(), 0600); },
       dir.file("private.bin"), dir.file("private.bin"), 0600, {}},
      {"existing file with unusual bits", [&] { vt::write_file(dir.file("odd.bin"), "old"); chmod(dir.file("odd.bin").c_str(), 0751); },
       dir.file("odd.bin"), dir.file("odd.bin"), 0751, {}},
      {"relative link to a file in another folder",
       [&] {
         vt::write_file(dir.file("inner/real.bin"), "old contents");
         chmod(dir.file("inner/real.bin").c_str(), 0640);
         symlink("inner/real.bin", dir.file("link.bin").c_str());
       },
       dir.file("link.bin"), dir.file("inner/real.bin"), 0640, {dir.file("link.bin")}},
      {"chain of two links",
       [&] {
         vt::write_file(dir.file("inner/end.bin"), "old");
         chmod(dir.file("inner/end.bin").c_str(), 0604);
         symlink("end.bin", dir.file("inner/middle.bin").c_str());
         symlink(dir.file("inner/middle.bin").c_str(), dir.file("first.bin").c_str());
       },
       dir.file("first.bin"), dir.file("inner/end.bin"), 0604, {dir.file("first.bin"), dir.file("inner/middle.bin")}},
      {"link to a file not made yet", [&] { symlink("inner/later.bin", dir.file("dangling.bin").c_str()); },
       dir.file("dangling.bin"), dir.file("inner/later.bin"), fresh, {dir.file("dangling.bin")}},
  };
  for (const Case &c : cases) {
    c.make();
    ASSERT_EQ(Zv_save_binary(const_cast<float *>(values.data()), 3, "%s", c.path.c_str()), 3) << c.name;
    EXPECT_EQ(vt::read_file(c.file), written) << c.name;
    EXPECT_EQ(mode_of(c.file), c.mode) << c.name;
    for (const std::string &link : c.links) EXPECT_TRUE(is_link(link)) << c.name << ": " << link;
  }
  // Nothing else was left: no temporary file anywhere.
  EXPECT_EQ(vt::folder_entries(dir.path()),
            (std::vector<std::string>{"dangling.bin", "first.bin", "inner", "link.bin", "new.bin", "odd.bin",
                                      "private.bin"}));
  EXPECT_EQ(vt::folder_entries(dir.file("inner")),
            (std::vector<std::string>{"end.bin", "later.bin", "middle.bin", "real.bin"}));
  EXPECT_EQ(link_text(dir.file("link.bin")), "inner/real.bin");
}

// Where there is no file to replace, the saver writes to what the path names,
// as fopen does, and refuses what fopen refuses.
TEST(SaveWhole, DevicesAndFifosAreWrittenAsTheyAreAndFoldersRefused) {
  vt::TempDir dir;
  std::vector<float> values = {7.0f, 8.0f};
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A reader that holds the FIFO open, so that the writer does not wait.
  int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Zv_save_binary(values.data(), 2, "%s", dir.file("fifo").c_str()), 2);
  char got[16];
  EXPECT_EQ(read(reader, got, sizeof got), 8);
  EXPECT_EQ(std::string(got, 8), float_bytes(values));
  close(reader);
  struct stat st;
  ASSERT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays a FIFO";

  EXPECT_EQ(Zv_save_binary(values.data(), 2, "/dev/null"), 2);
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A folder is handed to the writer as it is, whose fopen refuses it.
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  Zv_replacement *r = Zv_replace_begin(dir.file("folder").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(Zv_replace_path(r)), dir.file("folder"));
  Zv_replace_cancel(r);
  EXPECT_EQ(Zv_save_binary(values.data(), 2, "%s", dir.file("folder").c_str()), -1);
  ASSERT_EQ(symlink("loop2", dir.file("loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", dir.file("loop2").c_str()), 0);
  errno = 0;
  EXPECT_EQ(Zv_replace_begin(dir.file("loop1").c_str()), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(Zv_save_binary(values.data(), 2, "%s", dir.file("loop1").c_str()), -1);
  EXPECT_EQ(vt::folder_entries(dir.path()), (std::vector<std::string>{"fifo", "folder", "loop1", "loop2"}));
}

// A record ends with the target either as it was or wholly new: the new file
// takes the name only at the commit, and a cancel leaves nothing of it.
TEST(SaveWhole, TargetChangesOnlyAtTheCommit) {
  vt::TempDir dir;
  const std::string target = dir.file("target.txt");
  struct Case {
    const char *name;
    bool commit;
    bool stream;  // written through Zv_replace_fopen, else by path
    std::string after;
  } cases[] = {{"committed", true, false, "new"},
               {"committed, written through its stream", true, true, "new"},
               {"cancelled", false, false, "old"},
               {"cancelled, written through its stream", false, true, "old"}};
  for (const Case &c : cases) {
    vt::write_file(target, "old");
    Zv_replacement *r = Zv_replace_begin(target.c_str());
    ASSERT_NE(r, nullptr) << c.name;
    const std::string path = Zv_replace_path(r);
    EXPECT_NE(path, target) << c.name;
    EXPECT_EQ(path.rfind(dir.file(".target.txt."), 0), 0u) << c.name << ": " << path;
    EXPECT_EQ(vt::read_file(path), "") << c.name << ": the temporary file starts empty";
    if (c.stream) {
      FILE *f = Zv_replace_fopen(r, "w");
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_GE(fputs("new", f), 0) << c.name;
      EXPECT_EQ(fclose(f), 0) << c.name;
    } else {
      vt::write_file(path, "new");
    }
    EXPECT_EQ(vt::read_file(target), "old") << c.name << ": replaced before the end";
    if (c.commit)
      EXPECT_EQ(Zv_replace_commit(r), 0) << c.name;
    else
      Zv_replace_cancel(r);
    EXPECT_EQ(vt::read_file(target), c.after) << c.name;
    EXPECT_EQ(vt::folder_entries(dir.path()), std::vector<std::string>{"target.txt"}) << c.name;
  }
}

// A file the process may not write is refused, as fopen refuses it, and
// stays as it is; a writable file in a folder that admits no new file is
// written in place.
TEST(SaveWhole, PermissionsOfTheTargetAndItsFolderAreRespected) {
  vt::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0755), 0);
  vt::write_file(dir.file("closed/open.bin"), "old");
  vt::write_file(dir.file("read_only.bin"), "old");
  vt::write_file(dir.file("closed/read_only.bin"), "old");
  chmod(dir.file("closed/open.bin").c_str(), 0666);
  chmod(dir.file("read_only.bin").c_str(), 0444);
  chmod(dir.file("closed/read_only.bin").c_str(), 0444);
  if (geteuid() == 0) {
    // The files must be the unprivileged user's for its writes to count.
    for (const char *name : {"closed", "closed/open.bin", "read_only.bin", "closed/read_only.bin"})
      ASSERT_EQ(chown(dir.file(name).c_str(), 65534, 65534), 0);
  }
  chmod(dir.file("closed").c_str(), 0555);
  struct Case {
    const char *name;
    std::string path;
    int result;
    std::string after;
  } cases[] = {
      {"read-only file", dir.file("read_only.bin"), -1, "old"},
      {"read-only file in a closed folder", dir.file("closed/read_only.bin"), -1, "old"},
      {"writable file in a closed folder", dir.file("closed/open.bin"), 2, float_bytes({4.0f, 5.0f})},
      {"new file in a closed folder", dir.file("closed/new.bin"), -1, ""},
  };
  for (const Case &c : cases) {
    vt::Child child = as_unprivileged(dir, [&] {
      float values[] = {4.0f, 5.0f};
      printf("%d", Zv_save_binary(values, 2, "%s", c.path.c_str()));
    });
    EXPECT_EQ(child.status, 0) << c.name;
    EXPECT_EQ(child.out, std::to_string(c.result)) << c.name;
    EXPECT_EQ(vt::read_file(c.path), c.after) << c.name;
  }
  EXPECT_EQ(vt::folder_entries(dir.file("closed")), (std::vector<std::string>{"open.bin", "read_only.bin"}));
  chmod(dir.file("closed").c_str(), 0755);
}

// A relative path names a file of the current folder, whose temporary file is
// made there too; an empty path names no file, and nothing is made for it.
TEST(SaveWhole, RelativeAndEmptyPaths) {
  vt::TempDir dir;
  vt::Child child = vt::run_in_child([&] {
    if (chdir(dir.path().c_str()) != 0) _exit(90);
    float values[] = {1.0f, 2.0f};
    printf("%d %d", Zv_save_binary(values, 2, "relative.bin"), Zv_save_binary(values, 2, "%s", ""));
  });
  EXPECT_EQ(child.out, "2 -1");
  EXPECT_EQ(vt::read_file(dir.file("relative.bin")), float_bytes({1.0f, 2.0f}));
  EXPECT_EQ(vt::folder_entries(dir.path()), std::vector<std::string>{"relative.bin"});
  errno = 0;
  EXPECT_EQ(Zv_replace_begin(""), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// A file with a second hard link: the saved name gets the new file, and the
// other name keeps the previous one.
TEST(SaveWhole, HardLinkedFileKeepsThePreviousContentUnderItsOtherName) {
  vt::TempDir dir;
  vt::write_file(dir.file("a.bin"), "previous");
  ASSERT_EQ(link(dir.file("a.bin").c_str(), dir.file("b.bin").c_str()), 0);
  float values[] = {3.0f};
  ASSERT_EQ(Zv_save_binary(values, 1, "%s", dir.file("a.bin").c_str()), 1);
  EXPECT_EQ(vt::read_file(dir.file("a.bin")), float_bytes({3.0f}));
  EXPECT_EQ(vt::read_file(dir.file("b.bin")), "previous");
}

// An image written in place (its folder admits no new file) over a longer
// file holds the new bytes only, as a fresh save of it does.
TEST(SaveWhole, ImageWrittenInPlaceLeavesNothingOfTheLongerFormerFile) {
  vt::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0755), 0);
  const std::string target = dir.file("closed/image.nii.gz"), fresh = dir.file("fresh.nii.gz");
  vt::write_file(target, std::string(200000, 'x'));
  chmod(target.c_str(), 0666);
  if (geteuid() == 0)
    for (const char *name : {"closed", "closed/image.nii.gz"}) ASSERT_EQ(chown(dir.file(name).c_str(), 65534, 65534), 0);
  chmod(dir.file("closed").c_str(), 0555);
  const nifti_1_header h = vt::make_header(6, 5, 4);
  std::vector<float> values(120);
  for (size_t i = 0; i < values.size(); i++) values[i] = static_cast<float>(i) * 0.5f;
  float *data[1] = {values.data()};
  Zv_save_nifti(h, 0, 0.0f, 1, 120, data, "%s", fresh.c_str());
  vt::Child child = as_unprivileged(dir, [&] { Zv_save_nifti(h, 0, 0.0f, 1, 120, data, "%s", target.c_str()); });
  chmod(dir.file("closed").c_str(), 0755);
  EXPECT_EQ(child.status, 0) << child.out;
  EXPECT_EQ(vt::read_file(target), vt::read_file(fresh));
  EXPECT_EQ(vt::folder_entries(dir.file("closed")), std::vector<std::string>{"image.nii.gz"});
}

// Root may hand a replaced file back to its owner and group.
TEST(SaveWhole, ReplacedFileKeepsItsOwnerWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  vt::TempDir dir;
  const std::string target = dir.file("owned.bin");
  vt::write_file(target, "old");
  ASSERT_EQ(chown(target.c_str(), 65534, 65533), 0);
  ASSERT_EQ(chmod(target.c_str(), 04750), 0);
  float values[] = {1.0f};
  ASSERT_EQ(Zv_save_binary(values, 1, "%s", target.c_str()), 1);
  struct stat st = stat_of(target);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 04750u) << "the set-user-ID bit survives the change of owner";
}

// Every saver, made to fail while writing over a former file, leaves that
// file byte for byte and no temporary file beside it.
TEST(SaveWhole, EverySaverKeepsTheFormerFileWhenItsWriteFails) {
  vt::TempDir dir;
  const std::string former = "the former file, which must survive\n";
  // Whole numbers up to 255: they compress, but to far more than the limit.
  std::vector<float> data(40000);
  std::mt19937 random(11);
  for (float &v : data) v = static_cast<float>(random() % 256);
  std::vector<float> mask(data.size(), 1.0f);
  vt::write_file(dir.file("source.bin"), float_bytes(data));
  const nifti_1_header h = vt::make_header(40, 40, 25);
  struct Case {
    const char *name;
    const char *target;
    std::function<int(const std::string &)> save;  // its result, printed by the child
    const char *result;
  } cases[] = {
      {"Zv_save_binary under a mask", "masked.bin",
       [&](const std::string &p) { return Zv_save_binary(data.data(), mask.data(), 40000, "%s", p.c_str()); }, "-1"},
      {"Zv_save_binary", "raw.bin", [&](const std::string &p) { return Zv_save_binary(data.data(), 40000, "%s", p.c_str()); },
       "-1"},
      {"Zv_save_binary_Z", "packed.binZ",
       [&](const std::string &p) { return Zv_save_binary_Z(data.data(), 40000, "%s", p.c_str()); }, "-1"},
      {"Zv_cp", "copy.bin",
       [&](const std::string &p) { return Zv_cp(dir.file("source.bin").c_str(), "%s", p.c_str()); }, "-1"},
      {"Zv_save_nifti", "image.nii.gz",
       [&](const std::string &p) {
         float *volumes[1] = {data.data()};
         Zv_save_nifti(h, 0, 0.0f, 1, 40000, volumes, "%s", p.c_str());
         return 0;
       },
       ""},
  };
  for (const Case &c : cases) {
    const std::string target = dir.file(c.target);
    vt::write_file(target, former);
    vt::Child child = vt::run_in_child([&] {
      vt::limit_file_size(4096);
      printf("%d", c.save(target));
    });
    EXPECT_TRUE(child.exited) << c.name;
    if (c.result[0] != '\0') {
      EXPECT_EQ(child.out, c.result) << c.name;
    } else {
      EXPECT_EQ(child.status, 1) << c.name;
      EXPECT_NE(child.out.find(target), std::string::npos) << c.name << ": " << child.out;
    }
    EXPECT_EQ(vt::read_file(target), former) << c.name;
  }
  EXPECT_EQ(vt::folder_entries(dir.path()), (std::vector<std::string>{"copy.bin", "image.nii.gz", "masked.bin",
                                                                      "packed.binZ", "raw.bin", "source.bin"}));
}

// A process that ends between the start and the end of a save, through the
// fatal route or a plain exit, takes its temporary file with it; a child
// made by fork that ends leaves its parent's save alone.
TEST(SaveWhole, TemporaryFileGoesWhenTheProcessEndsFirst) {
  vt::TempDir dir;
  const std::string target = dir.file("target.bin");
  struct Case {
    const char *name;
    std::function<void()> end;
    int status;
  } cases[] = {
      {"fatal error", [] { Zv_error("Stopped in the middle"); }, 1},
      {"exit", [] { exit(3); }, 3},
  };
  for (const Case &c : cases) {
    vt::write_file(target, "old");
    vt::Child child = vt::run_in_child([&] {
      // Held where a leak checker sees it at the exit: the save is still on.
      static Zv_replacement *r;
      r = Zv_replace_begin(target.c_str());
      if (r == nullptr) _exit(90);
      vt::write_file(Zv_replace_path(r), "half");
      c.end();
    });
    EXPECT_EQ(child.status, c.status) << c.name << ": " << child.err;
    EXPECT_EQ(vt::read_file(target), "old") << c.name;
    EXPECT_EQ(vt::folder_entries(dir.path()), std::vector<std::string>{"target.bin"}) << c.name;
  }

  vt::Child parent = vt::run_in_child([&] {
    Zv_replacement *r = Zv_replace_begin(target.c_str());
    if (r == nullptr) _exit(90);
    pid_t pid = fork();
    if (pid == 0) exit(0);
    int status;
    waitpid(pid, &status, 0);
    vt::write_file(Zv_replace_path(r), "whole");
    printf("%d", Zv_replace_commit(r));
  });
  EXPECT_EQ(parent.out, "0");
  EXPECT_EQ(vt::read_file(target), "whole") << "the child removed its parent's temporary file";
}

// Targets whose names leave little room still get a temporary name within
// the file system's limit, and their own one each time.
TEST(SaveWhole, LongNamesAndRepeatedSavesWork) {
  vt::TempDir dir;
  const std::string longest = dir.file(std::string(255, 'n'));
  float values[] = {2.0f, 4.0f};
  for (int round = 0; round < 3; round++) {
    values[0] = static_cast<float>(round);
    ASSERT_EQ(Zv_save_binary(values, 2, "%s", longest.c_str()), 2) << "round " << round;
    EXPECT_EQ(vt::read_file(longest), float_bytes({static_cast<float>(round), 4.0f})) << "round " << round;
  }
  EXPECT_EQ(vt::folder_entries(dir.path()), std::vector<std::string>{std::string(255, 'n')});
}

// Threads saving at once, each over its own file, all end with their files
// whole and nothing else left.
TEST(SaveWholeThreads, ConcurrentSavesEachReplaceTheirOwnFile) {
  vt::TempDir dir;
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const std::string target = dir.file("out" + std::to_string(t) + ".bin");
      for (int round = 0; round < kRounds; round++) {
        std::vector<float> values(1000, static_cast<float>(t * 1000 + round));
        if (Zv_save_binary(values.data(), 1000, "%s", target.c_str()) != 1000) failures[static_cast<size_t>(t)]++;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
    const std::string name = "out" + std::to_string(t) + ".bin";
    expected.push_back(name);
    EXPECT_EQ(vt::read_file(dir.file(name)),
              float_bytes(std::vector<float>(1000, static_cast<float>(t * 1000 + kRounds - 1))))
        << name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(vt::folder_entries(dir.path()), expected);
}

}  // namespace
