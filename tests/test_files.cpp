// Directories, copying, moving and paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string current_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Bytes that differ from chunk to chunk, so a repeated or dropped chunk shows.
std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 262144) & 0xff);
  return bytes;
}

TEST(ZvExplodePath, SplitsAtTheLastSeparatorOfEitherKind) {
  struct Case {
    const char *path, *folder, *name;
  } cases[] = {
      {"a/b/c.nii", "a/b/", "c.nii"}, {"c.nii", ".", "c.nii"}, {"/c", "/", "c"},
      {"a\\b/c", "a\\b/", "c"},       {"a/b/", "a/b/", ""},    {"", ".", ""},
      {"a/b\\c", "a/b\\", "c"},       {"\\", "\\", ""},        {"a b/%s%d", "a b/", "%s%d"},
  };
  for (const Case &c : cases) {
    std::string path = c.path;
    char folder[64], name[64];
    Zv_explode_path(path.data(), folder, name);
    EXPECT_STREQ(folder, c.folder) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
    EXPECT_EQ(path, c.path) << "path changed: " << c.path;
  }
}

TEST(ZvExplodePath, PathMayShareStorageWithTheFolder) {
  char buf[64] = "dir/sub/file.txt";
  char name[64];
  Zv_explode_path(buf, buf, name);
  EXPECT_STREQ(buf, "dir/sub/");
  EXPECT_STREQ(name, "file.txt");
}

TEST(ZvConvertPath, ReplacesSeparatorsInPlace) {
  char linux_path[] = "a\\b\\c/d";
  Zv_convert_path_to_linux(linux_path);
  EXPECT_STREQ(linux_path, "a/b/c/d");
  char windows_path[] = "/a/b\\c";
  Zv_convert_path_to_windows(windows_path);
  EXPECT_STREQ(windows_path, "\\a\\b\\c");
}

TEST(ZvDirectories, MakeTestAndRemove) {
  vt::TempDir tmp;
  const std::string made = tmp.file("new 100%d");
  ASSERT_EQ(Zv_mkdir("%s", made.c_str()), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode_of(made), 0755u & ~mask);
  EXPECT_EQ(Zv_mkdir("%s", made.c_str()), -1) << "existing directory";
  EXPECT_EQ(Zv_dir_exists("%s", made.c_str()), 1);

  vt::write_file(made + "/f", "x");
  EXPECT_EQ(Zv_dir_exists("%s/f", made.c_str()), 0) << "a file is not a directory";
  EXPECT_EQ(Zv_dir_exists("%s/missing", made.c_str()), 0);
  EXPECT_EQ(Zv_rm("%s", made.c_str()), -1) << "directory with entries";
  EXPECT_TRUE(exists(made + "/f"));
  EXPECT_EQ(Zv_rm("%s/f", made.c_str()), 0);
  EXPECT_FALSE(exists(made + "/f"));
  EXPECT_EQ(Zv_rm("%s", made.c_str()), 0) << "empty directory";
  EXPECT_FALSE(exists(made));
  EXPECT_EQ(Zv_rm("%s", made.c_str()), -1) << "missing";
}

TEST(ZvDirectories, ChmodSetsExactly0755) {
  vt::TempDir tmp;
  for (mode_t start : {0600u, 0777u, 04711u}) {
    vt::write_file(tmp.file("tool"), "#!/bin/sh\n");
    chmod(tmp.file("tool").c_str(), start);
    EXPECT_EQ(Zv_chmod_x("%s", tmp.file("tool").c_str()), 0);
    EXPECT_EQ(mode_of(tmp.file("tool")), 0755u) << std::oct << start;
  }
  EXPECT_EQ(Zv_chmod_x("%s", tmp.file("missing").c_str()), -1);
}

TEST(ZvDirectories, ChangeIntoAFolderAndReportIt) {
  vt::TempDir tmp;
  vt::Child child = vt::run_in_child([&] {
    char here[ZV_TEXT_SIZE];
    printf("%d ", Zv_chdir("%s", tmp.path().c_str()));
    Zv_getdir(here);
    printf("%d %d ", strcmp(here, current_dir().c_str()) == 0, current_dir() == tmp.path());
    printf("%d %d", Zv_chdir("%s/missing", tmp.path().c_str()), current_dir() == tmp.path());
  });
  EXPECT_EQ(child.out, "0 1 1 -1 1");
}

TEST(ZvDirectories, ChangeOrDieReportsTheFolder) {
  vt::Child child = vt::run_in_child([] { Zv_chdir_or_die("/no/such %s", "100%d"); });
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.out, std::string("\n\nWARNING: Folder '/no/such 100%d' not found") + kClosing);
}

TEST(ZvDirectories, DeletedCurrentFolderReportsAnEmptyPath) {
  vt::TempDir tmp;
  vt::Child child = vt::run_in_child([&] {
    mkdir(tmp.file("gone").c_str(), 0755);
    if (chdir(tmp.file("gone").c_str()) != 0 || rmdir(tmp.file("gone").c_str()) != 0) _exit(3);
    char here[ZV_TEXT_SIZE] = "stale";
    Zv_getdir(here);
    printf("[%s]", here);
  });
  EXPECT_EQ(child.out, "[]");
}

TEST(ZvGetprogdir, IsTwoFoldersAboveTheProgram) {
  vt::TempDir tmp;
  mkdir(tmp.file("root").c_str(), 0755);
  mkdir(tmp.file("root/lib").c_str(), 0755);
  mkdir(tmp.file("root/lib/bin").c_str(), 0755);
  mkdir(tmp.file("elsewhere").c_str(), 0755);
  vt::Child child = vt::run_in_child([&] {
    if (chdir(tmp.file("elsewhere").c_str()) != 0) _exit(3);
    char argv0[] = "../root/lib/bin/tool";
    char root[ZV_TEXT_SIZE];
    Zv_getprogdir(root, argv0);
    printf("%s|%s", root, current_dir().c_str());
  });
  const std::string root = tmp.file("root"), elsewhere = tmp.file("elsewhere");
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "getprogdir entry argv ../root/lib/bin/tool\n"
                       "getprogdir exit pdir " +
                           root + "\n" + root + "|" + elsewhere);
}

TEST(ZvCp, CopiesEveryByteAcrossChunkBoundaries) {
  vt::TempDir tmp;
  for (size_t size : {size_t(0), size_t(1), size_t(262144), size_t(262145), size_t(2 * 262144 + 17)}) {
    const std::string bytes = pattern(size);
    vt::write_file(tmp.file("src 100%d"), bytes);
    vt::write_file(tmp.file("dst"), std::string(600000, 'x'));  // longer: must be truncated
    EXPECT_EQ(Zv_cp(tmp.file("src 100%d").c_str(), "%s", tmp.file("dst").c_str()), 0) << size;
    EXPECT_TRUE(vt::read_file(tmp.file("dst")) == bytes) << "size " << size;
  }
}

TEST(ZvCp, CopiesBetweenFileSystemsThroughItsOwnBuffer) {
  // /dev/shm is a memory file system: the kernel refuses to copy across, so
  // the chunks pass through the process.
  const std::string source = "/dev/shm/vovid_cp_" + std::to_string(getpid());
  const std::string bytes = pattern(262144 + 1000);
  vt::write_file(source, bytes);
  if (vt::read_file(source) != bytes) GTEST_SKIP() << "no writable /dev/shm";
  vt::TempDir tmp;
  EXPECT_EQ(Zv_cp(source.c_str(), "%s", tmp.file("copy").c_str()), 0);
  unlink(source.c_str());
  EXPECT_TRUE(vt::read_file(tmp.file("copy")) == bytes);
}

// Makes every later copy_file_range call of this process fail with error,
// as container sandboxes and older kernels do; false when it cannot.
bool refuse_in_kernel_copy(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_copy_file_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(ZvCp, RefusedInKernelCopyFallsBackToItsOwnBuffer) {
  struct Case {
    const char *name;
    int error;
    int result;
    bool copied;
  } cases[] = {
      {"sandbox refuses the call (EPERM)", EPERM, 0, true},
      {"kernel without the call (ENOSYS)", ENOSYS, 0, true},
      {"file system without it (EOPNOTSUPP)", EOPNOTSUPP, 0, true},
      {"across file systems (EXDEV)", EXDEV, 0, true},
      {"descriptor kinds it does not take (EBADF)", EBADF, 0, true},
      {"a real input error (EIO) is a failure", EIO, -1, false},
  };
  const std::string bytes = pattern(262144 + 1000);
  for (const Case &c : cases) {
    vt::TempDir tmp;
    vt::write_file(tmp.file("source"), bytes);
    vt::Child child = vt::run_in_child([&] {
      if (!refuse_in_kernel_copy(c.error)) _exit(3);
      printf("%d", Zv_cp(tmp.file("source").c_str(), "%s", tmp.file("copy").c_str()));
    });
    if (child.status == 3) GTEST_SKIP() << "no seccomp filter in this environment";
    EXPECT_EQ(child.out, std::to_string(c.result)) << c.name;
    EXPECT_EQ(vt::read_file(tmp.file("copy")) == bytes, c.copied) << c.name;
  }
}

TEST(ZvCp, FileCopiedOntoItselfKeepsItsContents) {
  vt::TempDir tmp;
  vt::write_file(tmp.file("a"), "precious");
  EXPECT_EQ(Zv_cp(tmp.file("a").c_str(), "%s/./a", tmp.path().c_str()), 0);
  EXPECT_EQ(vt::read_file(tmp.file("a")), "precious");
}

TEST(ZvCp, ReadAndWriteErrorsAreReportedAsFailure) {
  vt::TempDir tmp;
  vt::write_file(tmp.file("small"), "abc");
  vt::write_file(tmp.file("large"), pattern(300000));
  EXPECT_EQ(Zv_cp(tmp.file("small").c_str(), "/dev/full"), -1) << "write-back fails at close";
  EXPECT_EQ(Zv_cp(tmp.file("large").c_str(), "/dev/full"), -1) << "write fails in the loop";
  mkdir(tmp.file("folder").c_str(), 0755);
  EXPECT_EQ(Zv_cp(tmp.file("folder").c_str(), "%s", tmp.file("out").c_str()), -1) << "source unreadable";
}

// A copy cut short leaves no partial target where the target is a regular
// file; a link to a device is left alone.
TEST(ZvCp, FailedCopyRemovesItsPartialTarget) {
  vt::TempDir tmp;
  vt::write_file(tmp.file("large"), pattern(300000));
  mkdir(tmp.file("folder").c_str(), 0755);
  ASSERT_EQ(symlink("/dev/full", tmp.file("full").c_str()), 0);
  struct Case {
    const char *name;
    std::string source, target;
    long size_limit;  // largest file the child may write, 0 for none
    bool target_left;
  } cases[] = {
      {"file-size limit reached while copying", tmp.file("large"), tmp.file("limited"), 100000, false},
      {"source unreadable", tmp.file("folder"), tmp.file("unread"), 0, false},
      {"link to a full device", tmp.file("large"), tmp.file("full"), 0, true},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      if (c.size_limit > 0) vt::limit_file_size(c.size_limit);
      printf("%d", Zv_cp(c.source.c_str(), "%s", c.target.c_str()));
    });
    EXPECT_EQ(child.out, "-1") << c.name;
    struct stat st;
    EXPECT_EQ(lstat(c.target.c_str(), &st) == 0, c.target_left) << c.name;
  }
}

TEST(ZvCp, MissingSourceOrUnwritableTargetIsFatal) {
  vt::TempDir tmp;
  vt::write_file(tmp.file("a"), "x");
  const std::string missing = tmp.file("no 100%d"), target = tmp.file("no/such/b");
  vt::Child source = vt::run_in_child([&] { Zv_cp(missing.c_str(), "%s", tmp.file("b").c_str()); });
  EXPECT_EQ(source.status, 1);
  EXPECT_EQ(source.out, "\n\nWARNING: Copy: source file '" + missing + "' not found" + kClosing);
  vt::Child dest = vt::run_in_child([&] { Zv_cp(tmp.file("a").c_str(), "%s", target.c_str()); });
  EXPECT_EQ(dest.status, 1);
  EXPECT_EQ(dest.out, "\n\nWARNING: Copy: target file '" + target + "' not writable (" + strerror(ENOENT) + ")" +
                          kClosing);
}

TEST(ZvMv, PathsAreTakenLiterallyByTheShell) {
  struct Case {
    const char *name;
    std::string from, to;
  } cases[] = {
      {"spaces", "with space", "to  two spaces"},
      {"quotes of both kinds", "it's", "say \"hi\" 'there'"},
      {"command substitution", "$(touch pwned)", "$(touch pwned2)"},
      {"backticks", "`touch pwned`", "b`touch pwned`"},
      {"semicolons", "a;touch pwned;", "b; touch pwned"},
      {"newlines", "line\ntouch pwned", "new\nline"},
      {"leading hyphens", "-f", "--help"},
      {"percent signs and globs", "100%d%s", "*?[a]"},
      {"redirections and variables", "a>pwned", "$HOME|b&c<d"},
  };
  for (Case &c : cases) {
    vt::TempDir tmp;
    vt::write_file(tmp.file(c.from), c.name);
    vt::Child child = vt::run_in_child([&] {
      if (chdir(tmp.path().c_str()) != 0) _exit(3);
      printf("%d", Zv_mv(c.from.c_str(), c.to.c_str()));
    });
    EXPECT_EQ(child.out, "0") << c.name << child.err;
    EXPECT_EQ(vt::folder_entries(tmp.path()), std::vector<std::string>{c.to}) << c.name;
    EXPECT_EQ(vt::read_file(tmp.file(c.to)), c.name) << c.name;
  }
}

TEST(ZvMv, PathsLongerThanTheOldCommandBufferAreMoved) {
  vt::TempDir tmp;
  std::string from = tmp.path(), to = tmp.path();
  for (int level = 0; level < 12; ++level) {
    from += "/" + std::string(200, 'a' + level);
    to += "/" + std::string(200, 'm' + level) + "'";
    ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
  }
  from += "/file";
  to += "/moved";
  vt::write_file(from, "long");
  ASSERT_GT(from.size() + to.size(), 4096u);
  EXPECT_EQ(Zv_mv(from.c_str(), to.c_str()), 0);
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(vt::read_file(to), "long");
}

TEST(ZvFileIsWritable, OpensForWritingWithoutTruncating) {
  vt::TempDir tmp;
  vt::write_file(tmp.file("kept"), "contents");
  mkdir(tmp.file("folder").c_str(), 0755);
  struct Case {
    const char *name;
    std::string path;
    int result;
    bool exists_after;
  } cases[] = {
      {"existing file", tmp.file("kept"), 1, true},
      {"missing file is created", tmp.file("new 100%d"), 1, true},
      {"folder that does not exist", tmp.file("missing/x"), 0, false},
      {"a directory", tmp.file("folder"), 0, true},
  };
  for (Case &c : cases) {
    std::string fmt = "%s";
    EXPECT_EQ(Zv_file_is_writable(fmt.data(), c.path.c_str()), c.result) << c.name;
    EXPECT_EQ(exists(c.path), c.exists_after) << c.name;
  }
  EXPECT_EQ(vt::read_file(tmp.file("kept")), "contents");
  EXPECT_EQ(vt::read_file(tmp.file("new 100%d")), "");
  EXPECT_FALSE(exists(tmp.file("missing")));
}

// A FIFO nobody reads would block an open for writing forever: it counts as
// not writable, and the test returns at once. With a reader it is writable.
TEST(ZvFileIsWritable, FifoWithoutAReaderIsNotWritableAndDoesNotBlock) {
  vt::TempDir tmp;
  const std::string fifo = tmp.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  vt::Child child = vt::run_in_child([&] {
    alarm(10);  // a blocked open ends the child with SIGALRM
    std::string fmt = "%s";
    printf("%d", Zv_file_is_writable(fmt.data(), fifo.c_str()));
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    printf(" %d", Zv_file_is_writable(fmt.data(), fifo.c_str()));
    close(reader);
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal;
  EXPECT_EQ(child.out, "0 1");
}

// Only a regular file is removed: what a link, FIFO, folder or device names
// belongs to someone else.
TEST(ZvRemoveIncomplete, RemovesRegularFilesOnly) {
  vt::TempDir tmp;
  vt::write_file(tmp.file("partial"), "half");
  vt::write_file(tmp.file("target"), "kept");
  ASSERT_EQ(symlink(tmp.file("target").c_str(), tmp.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0644), 0);
  mkdir(tmp.file("folder").c_str(), 0755);
  struct Case {
    const char *name;
    std::string path;
    int result;
    bool left;
  } cases[] = {
      {"regular file", tmp.file("partial"), 0, false},
      {"symbolic link", tmp.file("link"), -1, true},
      {"FIFO", tmp.file("fifo"), -1, true},
      {"empty folder", tmp.file("folder"), -1, true},
      {"missing path", tmp.file("none"), -1, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Zv_remove_incomplete(c.path.c_str()), c.result) << c.name;
    struct stat st;
    EXPECT_EQ(lstat(c.path.c_str(), &st) == 0, c.left) << c.name;
  }
  EXPECT_EQ(vt::read_file(tmp.file("target")), "kept");
}

// A guarded output goes when the process ends before it is complete, through
// the fatal route or any exit; a completed one stays.
TEST(ZvRemoveIncomplete, GuardedOutputsGoUnlessCompleted) {
  vt::TempDir tmp;
  const std::string a = tmp.file("a 100%d"), b = tmp.file("b"), c = tmp.file("c");
  vt::Child fatal = vt::run_in_child([&] {
    for (const std::string &path : {a, b}) {
      vt::write_file(path, "part");
      Zv_remove_incomplete_at_exit(path.c_str());
    }
    vt::write_file(c, "whole");
    Zv_remove_incomplete_at_exit(c.c_str());
    Zv_output_complete(c.c_str());
    Zv_error("Stopped");
  });
  EXPECT_EQ(fatal.status, 1);
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(b));
  EXPECT_EQ(vt::read_file(c), "whole");

  vt::Child plain = vt::run_in_child([&] {
    vt::write_file(a, "part");
    Zv_remove_incomplete_at_exit(a.c_str());
    exit(0);
  });
  EXPECT_EQ(plain.status, 0);
  EXPECT_FALSE(exists(a));
}

TEST(ZvFileExists2, ComparesTheFolderListingByteForByte) {
  vt::TempDir tmp;
  mkdir(tmp.file("data").c_str(), 0755);
  vt::write_file(tmp.file("data/x.nii"), "");
  vt::write_file(tmp.file("datax.nii"), "");
  vt::write_file(tmp.file("data/100%d"), "");
  struct Case {
    const char *folder, *name;
    int found;
  } cases[] = {
      {"data/", "x.nii", 1},    {"data/", "X.nii", 0},   {"data", "x.nii", 1},  {"data", "y.nii", 0},
      {"data/", "x.ni", 0},     {"missing/", "x.nii", 0}, {"data/", "100%d", 1}, {"./data/", "x.nii", 1},
      {"", "datax.nii", 1},
  };
  vt::Child child = vt::run_in_child([&] {
    if (chdir(tmp.path().c_str()) != 0) _exit(3);
    for (const Case &c : cases) {
      std::string folder = c.folder, name = c.name;
      printf("%d", Zv_file_exists_2(folder.data(), name.data()));
    }
  });
  std::string expected;
  for (const Case &c : cases) expected += std::to_string(c.found);
  EXPECT_EQ(child.out, expected);
}

// Lists through the library and returns the names joined by '|'.
std::string listing(const std::string &folder, const char *prefix, const char *suffix, int *count) {
  std::string f = folder, p = prefix, s = suffix;
  char *names[64];
  *count = Zv_ls(names, f.data(), p.data(), s.data());
  std::string joined;
  for (int i = 0; i < *count; ++i) joined += (i ? "|" : "") + std::string(names[i]);
  Zv_free_vs_string(*count, names);
  return joined;
}

TEST(ZvLs, SelectsByPrefixAndSuffixInAscendingByteOrder) {
  vt::TempDir tmp;
  for (const char *name : {"b.nii", "a.nii", "x.nii.gz", "B.nii", "a.img", "100%d.nii", "nii", "ab"})
    vt::write_file(tmp.file(name), "");
  mkdir(tmp.file("sub.nii").c_str(), 0755);
  struct Case {
    const char *prefix, *suffix, *names;
  } cases[] = {
      {"", "", ".|..|100%d.nii|B.nii|a.img|a.nii|ab|b.nii|nii|sub.nii|x.nii.gz"},
      {"", ".nii", "100%d.nii|B.nii|a.nii|b.nii|sub.nii"},
      {"a", "", "a.img|a.nii|ab"},
      {"a", ".nii", "a.nii"},
      {"", "nii", "100%d.nii|B.nii|a.nii|b.nii|nii|sub.nii"},
      {"x.nii.gz", "x.nii.gz", "x.nii.gz"},
      {"zz", "", ""},
      {"", "longer than every name", ""},
  };
  for (const Case &c : cases) {
    int count = 0;
    const std::string names = listing(tmp.path(), c.prefix, c.suffix, &count);
    EXPECT_EQ(names, c.names) << "prefix '" << c.prefix << "' suffix '" << c.suffix << "'";
    EXPECT_EQ(count, names.empty() ? 0 : static_cast<int>(std::count(names.begin(), names.end(), '|')) + 1);
  }
}

TEST(ZvLs, FolderThatCannotBeListedGivesNothing) {
  vt::TempDir tmp;
  vt::write_file(tmp.file("file"), "");
  int count = -1;
  EXPECT_EQ(listing(tmp.file("missing"), "", "", &count), "");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(listing(tmp.file("file"), "", "", &count), "");
  EXPECT_EQ(count, 0);
}

}  // namespace
