#include "files/files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "files/state_store.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

// What the file system is asked to make durable, seen from inside the
// process: this test's own fsync and rename stand in front of the C
// library's, record each call while `recording` is set, and can make a sync
// fail, one failure at a time.
namespace {
struct Durability {
  bool recording = false;
  std::vector<std::string> events;  // "sync file NAME", "sync directory NAME", "rename A B"
  std::string failFile;             // a sync of a file or directory of this name fails with EIO
};
Durability durability;

// Starts recording afresh; a sync of `failFile` (a short name) fails.
void record(std::string failFile = "") {
  durability.events.clear();
  durability.failFile = std::move(failFile);
  durability.recording = true;
}
void stopRecording() {
  durability.recording = false;
  durability.failFile.clear();
}

// NAME is the last part of the path; a temporary's counter is left out.
std::string shortName(std::string path) {
  path = path.substr(path.rfind('/') + 1);
  if (auto tmp = path.find(".tmp-"); tmp != std::string::npos) path.resize(tmp + 4);
  return path;
}
}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  if (durability.recording) {
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    struct stat info {};
    ::fstat(fd, &info);
    const std::string name = shortName(std::string(target, length > 0 ? length : 0));
    durability.events.push_back((S_ISDIR(info.st_mode) ? "sync directory " : "sync file ") + name);
    if (name == durability.failFile) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using Real = int (*)(const char*, const char*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
  if (durability.recording) {
    durability.events.push_back("rename " + shortName(from) + " " + shortName(to));
  }
  return real(from, to);
}

namespace varnelle {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }

  void put(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }

  static std::string content(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  support::TempDir dir_{"varnelle-files"};
};

TEST_F(FilesTest, TimeRoundTripsExactlyAsOneBareNumber) {
  for (double time : {1765700000.25, 1765700000.123456789, 0.0, 1765700003.0}) {
    write(time, path("lease"));
    EXPECT_EQ(content(path("lease")), encoder.encode(time)) << time;
    EXPECT_EQ(readTime(path("lease")), time) << time;
  }
  EXPECT_EQ(content(path("lease")), "1765700003") << "no line feed, no spaces";
  EXPECT_EQ(entries(), std::set<std::string>{"lease"});
}

TEST_F(FilesTest, UnreadableTimeFilesReadAsZero) {
  using namespace std::string_literals;
  struct Case {
    std::string content;
    double time;
  };
  const Case cases[] = {
      {"", 0},
      {"{}", 0},
      {"{\"time\":1765700000}", 0},
      {"\"1765700000.25\"", 0},
      {"stale", 0},
      {"NaN", 0},
      {"Infinity", 0},
      {"1765700000.25 garbage", 0},
      {"1765700000.25\n", 1765700000.25},  // JSON whitespace around the number is fine
      {" \t1765700000.25 \r\n", 1765700000.25},
      // Every byte counts: a NUL does not end the file.
      {"1765700000.25\0garbage"s, 0},
      {"1765700000.25\0"s, 0},
      {"1765700000.25\n\0"s, 0},
      {"\0"s + "1765700000.25", 0},
  };
  for (const auto& c : cases) {
    put("watchdog", c.content);
    EXPECT_EQ(readTime(path("watchdog")), c.time) << testing::PrintToString(c.content);
  }
  EXPECT_EQ(readTime(path("missing")), 0) << "missing file";
  EXPECT_EQ(readTime(dir_.path()), 0) << "a directory";
}

// Only a regular file is read, and only when every read succeeds; anything
// else gives nothing at once. A FIFO with no writer would block a plain
// open for good, and the process reading it is the daemon or the watchdog.
TEST_F(FilesTest, OnlyAWholeRegularFileIsRead) {
  using namespace std::string_literals;
  put("whole", "12.5\0after\n"s);
  EXPECT_EQ(readFile(path("whole")), "12.5\0after\n"s) << "every byte, NULs included";
  put("empty", "");
  EXPECT_EQ(readFile(path("empty")), "");

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("directory"));
  // /proc/self/mem is a regular file of the process's own user whose read at
  // offset 0 fails with EIO.
  const std::string unreadable[] = {path("missing"), path("directory"), path("fifo"),
                                    "/proc/self/mem"};
  for (const std::string& name : unreadable) {
    // Run on a thread so that a reader that blocks fails the test instead
    // of hanging it; a writer opened afterwards releases such a reader.
    std::atomic<bool> done = false;
    std::optional<std::string> text = "unset";
    double time = -1;
    std::thread reader([&] {
      text = readFile(name);
      time = readTime(name);
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done) << name << ": the read blocked";
    while (!done) {
      const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    EXPECT_EQ(text, std::nullopt) << name;
    EXPECT_EQ(time, 0) << name;
  }
}

// A heartbeat planted by a user while the directory was theirs stays
// writable by them after the directory is root's again: it must not count.
TEST_F(FilesTest, AFileOfAnotherUserIsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  put("planted", "12.5");
  ASSERT_EQ(::chown(path("planted").c_str(), 1000, 1000), 0);
  EXPECT_EQ(readFile(path("planted")), std::nullopt);
  EXPECT_EQ(readTime(path("planted")), 0);
  ASSERT_EQ(::chown(path("planted").c_str(), 0, 0), 0);
  EXPECT_EQ(readTime(path("planted")), 12.5) << "the same file, root's again";
}

// A file in the state directory counts only when it is that directory's own
// file and nothing else: a user who once owned the directory can leave a
// symbolic link to any file of root's (a clock in /sys that always reads
// as the current time makes a heartbeat that never goes stale) or a second
// name of a file of theirs. Such a name is not followed and not read.
TEST_F(FilesTest, OnlyAFileThatIsNothingButOurOwnIsRead) {
  put("own", "12.5");
  fs::create_symlink(path("own"), path("symlink"));
  // A file of root's that holds one number, as a clock would.
  fs::create_symlink("/proc/sys/kernel/pid_max", path("symlink to a number of root's"));
  put("linked", "12.5");
  fs::create_hard_link(path("linked"), path("second name"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string refusal;
  };
  const Case cases[] = {
      {"symlink", "is a symbolic link"}, {"symlink to a number of root's", "is a symbolic link"},
      {"linked", "has 2 links"},         {"second name", "has 2 links"},
      {"fifo", "is not a regular file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readFile(path(c.name)), std::nullopt) << c.name;
    EXPECT_EQ(readTime(path(c.name)), 0) << c.name;
    const FileRead found = readOwnFile(path(c.name));
    EXPECT_EQ(found.outcome, FileRead::Outcome::refused) << c.name;
    EXPECT_EQ(found.refusal, c.refusal) << c.name;
  }
  EXPECT_EQ(readTime(path("own")), 12.5) << "the file a link points to counts by its own name";
  fs::remove(path("second name"));
  EXPECT_EQ(readTime(path("linked")), 12.5) << "one name again";
}

// Nothing there is not the same as something there that cannot be read:
// a caller for whom a missing file means "nothing to do" must not take a
// damaged one for that.
TEST_F(FilesTest, AMissingFileIsToldFromARefusedOne) {
  const FileRead missing = readOwnFile(path("missing"));
  EXPECT_EQ(missing.outcome, FileRead::Outcome::missing);
  EXPECT_EQ(missing.refusal, "");
  put("empty", "");
  const FileRead empty = readOwnFile(path("empty"));
  EXPECT_EQ(empty.outcome, FileRead::Outcome::read) << "empty is read, as empty";
  EXPECT_EQ(empty.content, "");
  const FileRead failing = readOwnFile("/proc/self/mem");
  EXPECT_EQ(failing.outcome, FileRead::Outcome::refused);
  EXPECT_EQ(failing.refusal, "cannot be read (Input/output error)");
  EXPECT_EQ(failing.content, "") << "nothing of a read that failed half-way";
  put("dir-file", "x");
  const FileRead notADirectory = readOwnFile(path("dir-file") + "/x");
  EXPECT_EQ(notADirectory.outcome, FileRead::Outcome::refused);
  EXPECT_EQ(notADirectory.refusal, "cannot be opened (Not a directory)");
  if (::geteuid() == 0) {
    put("planted", "12.5");
    ASSERT_EQ(::chown(path("planted").c_str(), 1000, 1000), 0);
    EXPECT_EQ(readOwnFile(path("planted")).refusal, "is owned by uid 1000, not root");
  }
}

// Trusted: a real directory of this process's own user that nobody else
// can write. The test runs as whoever runs it, so "root" below stands for
// that user when it is not root.
TEST_F(FilesTest, StateDirectoryIsTrustedOnlyWhenNobodyElseCanWriteIt) {
  const uid_t self = ::geteuid();
  const std::string owner = self == 0 ? "root" : "uid " + std::to_string(self);
  const std::string good = path("good");
  fs::create_directory(good);
  fs::create_symlink(good, path("link"));
  put("file", "");
  struct Case {
    std::string name;
    mode_t mode;  // for good; 0 leaves it
    std::optional<std::string> problem;
  };
  const std::string unsafe = "State directory is not safe: " + dir_.path() + "/";
  std::vector<Case> cases = {
      {"good", 0755, std::nullopt},
      {"good", 0700, std::nullopt},
      {"good", 0555, std::nullopt},
      {"good", 0775, unsafe + "good is writable by its group (mode 0775)"},
      {"good", 0757, unsafe + "good is writable by others (mode 0757)"},
      {"good", 0777, unsafe + "good is writable by others (mode 0777)"},
      {"good", 01777, unsafe + "good is writable by others (mode 1777)"},
      {"link", 0755, unsafe + "link is a symbolic link, not a directory"},
      {"file", 0, unsafe + "file is not a directory"},
      {"missing", 0, unsafe + "missing cannot be examined (No such file or directory)"},
  };
  for (const auto& c : cases) {
    if (c.mode) {
      ASSERT_EQ(::chmod(good.c_str(), c.mode), 0);
    }
    EXPECT_EQ(checkStateDirectory(path(c.name)), c.problem) << c.name << " " << c.mode;
  }
  ASSERT_EQ(::chmod(good.c_str(), 0755), 0);
  if (self == 0) {
    // Mode 0755 but someone else's: they can write it.
    ASSERT_EQ(::chown(good.c_str(), 1000, 1000), 0);
    EXPECT_EQ(checkStateDirectory(good), unsafe + "good is owned by uid 1000, not root");
  }

  const StateStore store(good);
  EXPECT_EQ(store.unsafe(), checkStateDirectory(good)) << "a store checks its own directory";
  EXPECT_EQ(StateStore().directory, kStateDirectory) << "the real state directory by default";
  EXPECT_EQ(store.stateURL, good + "/state.json");
  EXPECT_EQ(store.leaseURL, good + "/lease");
  EXPECT_EQ(store.watchdogURL, good + "/watchdog");
  EXPECT_EQ(store.thresholdsURL, good + "/thresholds.json");
  EXPECT_EQ(store.lockURL, good + "/daemon.lock");
}

TEST_F(FilesTest, CycleIsStoredInItsJsonForm) {
  Cycle cycle;
  cycle.settings = Settings{true, 80, 20, false};
  cycle.phase = Phase::battery;
  cycle.connected = true;
  cycle.candidateSince = 1765700000.5;
  cycle.fail("Observed power flow did not match requested adapter state");
  write(cycle, path("state.json"));
  EXPECT_EQ(content(path("state.json")), encoder.encode(cycle));
  EXPECT_EQ(decode<Cycle>(content(path("state.json"))), cycle);
}

TEST_F(FilesTest, NewFilesAreReadableByEveryone) {
  const mode_t previous = ::umask(022);
  write(1765700000.25, path("lease"));
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat(path("lease").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(FilesTest, MissingDirectoryThrowsAndCreatesNothing) {
  const std::string missing = path("gone");
  EXPECT_THROW(write(1765700000.25, missing + "/lease"), std::system_error);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(entries().empty());
}

TEST_F(FilesTest, NonFiniteValueKeepsOldContent) {
  write(1765700000.25, path("lease"));
  EXPECT_THROW(write(std::numeric_limits<double>::quiet_NaN(), path("lease")), EncodeError);
  Cycle cycle;
  cycle.candidateSince = std::numeric_limits<double>::infinity();
  EXPECT_THROW(write(cycle, path("lease")), EncodeError);
  EXPECT_EQ(readTime(path("lease")), 1765700000.25);
  EXPECT_EQ(entries(), std::set<std::string>{"lease"});
}

// The rename cannot replace a non-empty directory: the failure comes after
// the temporary file exists, which must then be gone again.
TEST_F(FilesTest, FailedReplaceLeavesNoTemporaryFile) {
  fs::create_directory(path("state.json"));
  put("state.json/keep", "old");
  EXPECT_THROW(write(Cycle(), path("state.json")), std::system_error);
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
  EXPECT_EQ(content(path("state.json/keep")), "old");
}

// A full disk, simulated with a file size limit: the write itself fails
// half-way, and readers must still see the whole old cycle.
TEST_F(FilesTest, FailedWriteKeepsOldContent) {
  Cycle old;
  old.fail("old");
  write(old, path("state.json"));
  const std::string before = content(path("state.json"));

  Cycle big;
  big.fail(std::string(4096, 'x'));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  bool threw = false;
  std::string what;
  try {
    write(big, path("state.json"));
  } catch (const std::system_error& e) {
    threw = true;
    what = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousHandler);

  EXPECT_TRUE(threw);
  EXPECT_NE(what.find(path("state.json")), std::string::npos) << what;
  EXPECT_EQ(content(path("state.json")), before);
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

// A replaced file is on the disk before it takes the old one's place, and
// the directory's new entry before write() returns: a crash or a power cut
// right after leaves the new content or the old one, never an empty file.
// Every file the helper keeps is written this way (state.json, the
// firmware's original thresholds); a time file is only renamed into place,
// since one left empty reads as stale.
TEST_F(FilesTest, AReplacedFileIsSyncedBeforeAndItsDirectoryAfterTheRename) {
  const std::string dirName = dir_.path().substr(dir_.path().rfind('/') + 1);
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"state.json", [&] { write(Cycle(), path("state.json")); }},
      {"thresholds.json",
       [&] {
         write(ChargeThresholds{95, 100}, path("thresholds.json"));
       }},
  };
  for (const Case& c : cases) {
    record();
    c.write();
    stopRecording();
    const std::string temporary = "." + c.name + ".tmp";
    EXPECT_EQ(durability.events, (std::vector<std::string>{"sync file " + temporary,
                                                           "rename " + temporary + " " + c.name,
                                                           "sync directory " + dirName}))
        << c.name;
  }
  record();
  write(1765700000.25, path("lease"));
  stopRecording();
  EXPECT_EQ(durability.events, std::vector<std::string>{"rename .lease.tmp lease"});
}

// A sync that fails is a write that failed: the caller must not go on as if
// the content were safe (the daemon changes no firmware threshold before the
// originals are). Before the rename the old content stays.
TEST_F(FilesTest, AFailedSyncIsAFailedWrite) {
  const ChargeThresholds before{95, 100};
  write(before, path("thresholds.json"));
  record(".thresholds.json.tmp");
  EXPECT_THROW(write(ChargeThresholds{41, 80}, path("thresholds.json")), std::system_error);
  stopRecording();
  EXPECT_EQ(content(path("thresholds.json")), encoder.encode(before)) << "the old content stays";
  EXPECT_EQ(entries(), std::set<std::string>{"thresholds.json"}) << "no temporary left";

  const std::string dirName = dir_.path().substr(dir_.path().rfind('/') + 1);
  record(dirName);
  EXPECT_THROW(write(ChargeThresholds{41, 80}, path("thresholds.json")), std::system_error);
  stopRecording();
  EXPECT_EQ(entries(), std::set<std::string>{"thresholds.json"});
}

// Runs `body` with standard error and standard output captured.
struct Captured {
  std::string err, out;
};
template <class Body>
Captured capture(Body body) {
  support::Capture err, out(STDOUT_FILENO);
  body();
  return {err.finish(), out.finish()};
}

TEST(LogTest, OneLineWithUtcTimeInWholeSeconds) {
  struct Case {
    double now;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {1765700000.75, "IPC socket failed", "2025-12-14T08:13:20Z IPC socket failed\n"},
      {1700000000.0, "Charging to 80%", "2023-11-14T22:13:20Z Charging to 80%\n"},
      {0.5, "x", "1970-01-01T00:00:00Z x\n"},
      // Not shortened, UTF-8 untouched, a line break made visible.
      {1765700000.0, "first\nsecond — ≤", "2025-12-14T08:13:20Z first\\nsecond — ≤\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(logLine(c.message, c.now), c.line) << c.message;

  // log() writes that line, stamped now, to standard error alone.
  const double before = std::floor(systemClock().now());
  Captured captured = capture([] { log("IPC socket failed"); });
  const double after = systemClock().now();
  EXPECT_EQ(captured.out, "");
  bool stampedNow = false;
  for (double second = before; second <= after && !stampedNow; ++second) {
    stampedNow = captured.err == logLine("IPC socket failed", second);
  }
  EXPECT_TRUE(stampedNow) << captured.err;
}

// Whatever a file or a request put into a message, it stays one line, and
// what was there can still be seen.
TEST(LogTest, ControlCharactersAreEscapedSoEveryMessageIsOneLine) {
  using namespace std::string_literals;
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"bad\n2025-12-14T08:13:20Z Charging to 80%", "bad\\n2025-12-14T08:13:20Z Charging to 80%"},
      {"a\r\nb", "a\\r\\nb"},
      {"col\tumn", "col\\tumn"},
      {"nul\0after"s, "nul\\x00after"},
      {"\x1b[2Jcleared", "\\x1B[2Jcleared"},
      {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
      {"\v\f\b\a", "\\x0B\\x0C\\x08\\x07"},
      {"C:\\path \\n stays", "C:\\path \\n stays"},  // a backslash is left alone
      {"— ≤ … \u2192 €", "— ≤ … \u2192 €"},
      {"\xff\xfe raw bytes", "\xff\xfe raw bytes"},  // not control characters
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string line = logLine(c.message, 1765700000.0);
    EXPECT_EQ(line, "2025-12-14T08:13:20Z " + c.shown + "\n") << testing::PrintToString(c.message);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << testing::PrintToString(c.message);
  }
}

TEST(DescribeTest, ControlErrorIsItsMessageOtherErrorsTheirOwnText) {
  EXPECT_EQ(describe(ControlError("Independent recovery watchdog unavailable")),
            "Independent recovery watchdog unavailable");
  std::system_error platform(ENOENT, std::generic_category(), "Could not write /x/lease");
  EXPECT_EQ(describe(platform), "Could not write /x/lease: No such file or directory");
}

}  // namespace
}  // namespace varnelle
