/*
 * Exercises InstanceLock against a real file system and real processes: taking the lock, being
 * refused while it is held, and getting it again afterwards. The fixture supplies one lock path
 * per test, and locks built on that path compete through the kernel rather than through shared C++
 * state. The remaining tests cover the file's mode, and paths where the lock must fail with a
 * reason but not report itself busy.
 */
#include "files/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace varnelle {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  std::string lockPath() const { return dir_.file(kDaemonLockName); }
  support::TempDir dir_{"varnelle-lock"};
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheNextOnceItIsGone) {
  // Held by pointer so that the test can end this lock before the scope does.
  auto first = std::make_unique<InstanceLock>(lockPath());
  ASSERT_TRUE(first->held()) << first->error();
  EXPECT_EQ(first->error(), "");

  // A second open of the same file is refused at once, even in this process.
  InstanceLock second(lockPath());
  // flock belongs to the open file description, and each InstanceLock opens its own, so two in one
  // process conflict just as two processes would.
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(second.busy());
  EXPECT_EQ(second.error(),
            "another Varnelle daemon is already running (it holds " + lockPath() + ")");

  first.reset();
  InstanceLock third(lockPath());
  EXPECT_TRUE(third.held()) << third.error();
}

TEST_F(InstanceLockTest, IsMadeForItsOwnerAlone) {
  InstanceLock lock(lockPath());
  ASSERT_TRUE(lock.held()) << lock.error();
  struct stat info {};
  ASSERT_EQ(::lstat(lockPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(InstanceLockTest, AnOwnFileOpenToOthersIsClosedToThem) {
  std::ofstream(lockPath()) << "";
  // Set explicitly because the umask shapes the mode ofstream creates. 0644 & 077 is 044, not
  // zero, so the constructor takes its fchmod branch.
  ASSERT_EQ(::chmod(lockPath().c_str(), 0644), 0);
  InstanceLock lock(lockPath());
  ASSERT_TRUE(lock.held()) << lock.error();
  struct stat info {};
  ASSERT_EQ(::stat(lockPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The kernel drops the lock with the process that held it, however it ends.
TEST_F(InstanceLockTest, AnotherProcessHoldsItUntilItEnds) {
  // The child reports over the first pipe whether it got the lock, then blocks on the second, so
  // it stays alive and holding until the parent writes.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened after the fork, so the parent has no descriptor for this open that would keep the
    // lock alive once the child ends.
    InstanceLock lock(lockPath());
    char byte = lock.held() ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);  // no destructor: the end of the process alone releases it
  }
  char byte = 0;
  // Waits for the child's attempt; without this the parent could reach the lock first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  {
    InstanceLock whileHeld(lockPath());
    EXPECT_TRUE(whileHeld.busy()) << whileHeld.error();
  }
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  // Once the child is reaped its descriptors are closed, so the next attempt cannot race with its
  // exit.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  InstanceLock after(lockPath());
  EXPECT_TRUE(after.held()) << after.error();
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// What may stand at the lock's path instead of our own file: each is
// refused with the reason, is neither followed nor waited on, and nothing
// is created anywhere.
TEST_F(InstanceLockTest, RefusesWhatWasPlantedInItsPlace) {
  const std::string elsewhere = dir_.file("elsewhere");
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string reason;
    // Giving a file to another uid takes root, and the expected text names root as the process's
    // user.
    bool rootOnly;
  };
  // The links and the directory fail in open itself (ELOOP, and EISDIR because of O_CREAT); the
  // FIFO and the other user's file do open and are refused by the checks after fstat.
  const Case cases[] = {
      {"a link to a file",
       [&](const std::string& p) {
         std::ofstream(elsewhere) << "kept";
         fs::create_symlink(elsewhere, p);
       },
       "it is a symbolic link", false},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(elsewhere, p); },
       "it is a symbolic link", false},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file", false},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, "Is a directory",
       false},
      {"another user's file",
       [](const std::string& p) {
         std::ofstream(p) << "";
         ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0);
       },
       "it is owned by uid 1000, not root", true},
  };
  for (const Case& c : cases) {
    if (c.rootOnly && ::geteuid() != 0) continue;
    // Removing a link leaves its target in place, so the target is cleared separately.
    fs::remove_all(lockPath());
    fs::remove_all(elsewhere);
    c.plant(lockPath());
    // exists follows links: a dangling one gives false here, and must still do so afterwards,
    // which shows that O_CREAT made nothing through it.
    const bool targetExisted = fs::exists(elsewhere);
    InstanceLock lock(lockPath());
    EXPECT_FALSE(lock.held()) << c.name;
    EXPECT_FALSE(lock.busy()) << c.name;
    EXPECT_EQ(lock.error(), "Cannot take the daemon lock " + lockPath() + ": " + c.reason)
        << c.name;
    EXPECT_EQ(fs::exists(elsewhere), targetExisted) << c.name;
    if (targetExisted) {
      std::ifstream in(elsewhere);
      std::string text;
      in >> text;
      EXPECT_EQ(text, "kept") << c.name;
    }
  }
}

// O_CREAT makes the file but no parent directory, so open fails with ENOENT.
TEST_F(InstanceLockTest, AMissingDirectoryIsAnError) {
  const std::string path = dir_.file("gone") + "/" + kDaemonLockName;
  InstanceLock lock(path);
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(lock.busy());
  EXPECT_EQ(lock.error(), "Cannot take the daemon lock " + path + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir_.file("gone")));
}

}  // namespace
}  // namespace varnelle
