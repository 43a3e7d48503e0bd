/*
 * Drives the rotating log writer on a settable clock in a fixed time zone and inspects the files
 * it leaves in a temporary directory. A test sets the time, writes lines, and then compares file
 * names, contents and the target of the link. Old files are removed in the background, so tests of
 * retention must call WaitForCleanup before they look. The remaining tests cover options refused
 * at creation, and failures during a write that must not stop later ones.
 */
#include "platform/log/rotate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/zone_clock.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Local time in the zone set by the fixture.
TimePoint Local(int y, int mo, int d, int h, int mi, int s = 0) {
  // tm counts years from 1900 and months from 0.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime find out whether daylight saving time applies instead of assuming it.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class RotateTest : public ::testing::Test {
 protected:
  ::velmora::testing::ZoneAndClock zone_{"Asia/Shanghai"};
  // The fixed umask makes the permission checks independent of the environment: 0666 becomes 0644
  // for files and 0777 becomes 0755 for directories. The zone member is built before this runs and
  // destroyed after TearDown.
  void SetUp() override {
    ::umask(022);
    char tmpl[] = "/tmp/velmora-rotate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A writer over <dir>/<sub>app.log.%Y%m%d%H%M with the link <dir>/<sub>app.log, on the fake
  // clock.
  std::shared_ptr<RotatingWriter> Make(RotateOptions opt, const std::string& sub = "") {
    // Pattern, link and clock are overwritten here, so a test sets just the rotation and retention
    // options. A failed creation is noted and gives a null pointer.
    opt.pattern = dir_ + "/" + sub + "app.log.%Y%m%d%H%M";
    opt.link = dir_ + "/" + sub + "app.log";
    // Reads now_ through this, so the writer must not be used after the fixture is gone.
    opt.now = [this] { return TimePoint(std::chrono::system_clock::duration(now_.load())); };
    auto w = RotatingWriter::Create(std::move(opt));
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message());
    return w.ok() ? *w : nullptr;
  }
  void SetNow(TimePoint t) { now_ = t.time_since_epoch().count(); }
  // Lists names only and includes the link, since a link to a regular file is no directory. Stray
  // lock or temporary files would therefore show up in the comparisons.
  std::set<std::string> Files(const std::string& sub = "") {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/" + sub)) {
      if (!e.is_directory()) out.insert(e.path().filename().string());
    }
    return out;
  }
  // A missing file reads as an empty string, the same as an empty one.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string LinkTarget(const std::string& sub = "") {
    // Throws if app.log is not a link, which fails the test.
    return fs::read_symlink(dir_ + "/" + sub + "app.log").string();
  }

  std::string dir_;
  // Clock ticks since the epoch. Atomic, so that a read from another thread while SetNow stores is
  // no data race.
  std::atomic<std::chrono::system_clock::duration::rep> now_{0};
};

TEST_F(RotateTest, FileNameFollowsTheRotationPeriodInLocalTime) {
  struct Case {
    int64_t minutes;
    TimePoint at;
    std::string want;
  };
  // The time is rounded down to a multiple of the period: with 15 minutes, 10:44 gives 10:30. The
  // daily row at 07:30 shows that the multiple is counted in local time: in UTC it is still the
  // day before, and rounding there would give 08:00 on March 4th. A period of 0 leaves the minute
  // as it is.
  const std::vector<Case> cases = {
      {0, Local(2026, 3, 5, 10, 17, 42), "app.log.202603051017"},
      {60, Local(2026, 3, 5, 10, 17, 42), "app.log.202603051000"},
      {60, Local(2026, 3, 5, 10, 59, 59), "app.log.202603051000"},
      {60, Local(2026, 3, 5, 11, 0, 0), "app.log.202603051100"},
      {15, Local(2026, 3, 5, 10, 44, 0), "app.log.202603051030"},
      {24 * 60, Local(2026, 3, 5, 7, 30), "app.log.202603050000"},
      {24 * 60, Local(2026, 3, 5, 23, 59), "app.log.202603050000"},
  };
  for (const auto& c : cases) {
    RotateOptions opt;
    opt.rotation_time = std::chrono::minutes(c.minutes);
    // The row's index, taken from its address in the vector, names a directory of its own. Two
    // rows expect the same file name and would otherwise share a file.
    auto w = Make(opt, std::to_string(&c - cases.data()) + "/");
    SetNow(c.at);
    ASSERT_TRUE(w->Write("x\n").ok());
    EXPECT_EQ(fs::path(w->CurrentFile()).filename(), c.want) << c.minutes;
  }
}

TEST_F(RotateTest, HourlyRotationWritesOneFilePerHourAndMovesTheLink) {
  RotateOptions opt;
  opt.rotation_time = 60min;
  auto w = Make(opt);
  SetNow(Local(2026, 3, 5, 10, 5));
  ASSERT_TRUE(w->Write("a\n").ok());
  EXPECT_EQ(LinkTarget(), "app.log.202603051000");
  SetNow(Local(2026, 3, 5, 10, 55));
  ASSERT_TRUE(w->Write("b\n").ok());
  SetNow(Local(2026, 3, 5, 11, 0, 1));
  ASSERT_TRUE(w->Write("c\n").ok());
  EXPECT_EQ(LinkTarget(), "app.log.202603051100");
  EXPECT_EQ(Files(),
            (std::set<std::string>{"app.log", "app.log.202603051000", "app.log.202603051100"}));
  // Both lines of the hour are in one file, so the second write appended.
  EXPECT_EQ(Read("app.log.202603051000"), "a\nb\n");
  EXPECT_EQ(Read("app.log"), "c\n");  // through the link
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/app.log.202603051100").c_str(), &st), 0);
  // The mask drops the file type bits; 0644 is 0666 under the fixture's umask.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RotateTest, SizeLimitStartsNumberedFilesWithinOnePeriod) {
  RotateOptions opt;
  opt.rotation_time = 60min;
  opt.rotation_size = 10;
  auto w = Make(opt);
  SetNow(Local(2026, 3, 5, 10, 5));
  const std::string line = "0123\n";  // 5 bytes: two lines reach the limit
  // The size is checked before a write, never splitting a line. Lines one and two fill the plain
  // file to 10 bytes, the third finds it full and opens ".1", and the fifth opens ".2".
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write(line).ok());
  EXPECT_EQ(Read("app.log.202603051000"), line + line);
  EXPECT_EQ(Read("app.log.202603051000.1"), line + line);
  EXPECT_EQ(Read("app.log.202603051000.2"), line);
  EXPECT_EQ(LinkTarget(), "app.log.202603051000.2");
  // The next period starts again with the plain name.
  SetNow(Local(2026, 3, 5, 11, 5));
  ASSERT_TRUE(w->Write(line).ok());
  EXPECT_EQ(LinkTarget(), "app.log.202603051100");
  // Three files of the first hour, one of the second, and the link.
  EXPECT_EQ(Files().size(), 5u);
}

TEST_F(RotateTest, SizeRotationSkipsNumbersAlreadyTaken) {
  // As after a restart within the period: the plain file and ".1" exist already.
  std::ofstream(dir_ + "/app.log.202603051000") << "0123456789";
  std::ofstream(dir_ + "/app.log.202603051000.1") << "old";
  RotateOptions opt;
  opt.rotation_time = 60min;
  opt.rotation_size = 10;
  auto w = Make(opt);
  SetNow(Local(2026, 3, 5, 10, 30));
  // The file already has 10 bytes, which is the limit, but the first write after a start still
  // goes to it and makes it 19.
  ASSERT_TRUE(w->Write("appended\n").ok());  // the period's file is continued first
  // Now the size counts. ".1" is taken and must not be touched, so the line goes to ".2".
  ASSERT_TRUE(w->Write("new\n").ok());
  EXPECT_EQ(Read("app.log.202603051000"), "0123456789appended\n");
  EXPECT_EQ(Read("app.log.202603051000.1"), "old");
  EXPECT_EQ(Read("app.log.202603051000.2"), "new\n");
}

TEST_F(RotateTest, RetentionByCountKeepsTheNewestFiles) {
  RotateOptions opt;
  opt.rotation_count = 3;
  // With a limit of one byte each line fills its file, so eleven writes leave the plain name and
  // ".1" to ".10".
  opt.rotation_size = 1;
  auto w = Make(opt);
  // Two periods with several size rotations each: ".10" must count as newer than ".9".
  SetNow(Local(2026, 3, 5, 10, 0));
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(w->Write("x\n").ok());
  // Without waiting, the listing could be taken while old files are still being deleted.
  w->WaitForCleanup();
  // Three files are kept and the link is not counted. In plain text order ".10" would come before
  // ".9" and be deleted in its place.
  EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "app.log.202603051000.8",
                                            "app.log.202603051000.9", "app.log.202603051000.10"}));
  SetNow(Local(2026, 3, 5, 10, 1));
  ASSERT_TRUE(w->Write("y\n").ok());
  w->WaitForCleanup();
  // The new period's file takes one of the three places, so ".8" goes.
  EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "app.log.202603051000.9",
                                            "app.log.202603051000.10", "app.log.202603051001"}));
}

TEST_F(RotateTest, RetentionByAgeDeletesOldMatchingRegularFilesOnly) {
  const TimePoint now = Local(2026, 3, 5, 12, 0);
  auto touch = [&](const std::string& name, TimePoint mtime) {
    std::ofstream(dir_ + "/" + name) << "x";
    // The first element is the access time and the second the modification time; both are set.
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(mtime);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), ts, 0), 0);
  };
  touch("app.log.202603050900", now - 3h);
  touch("app.log.202603050900.1", now - 3h);
  touch("app.log.202603051130", now - 30min);
  // Old enough to be deleted, but neither this lock file nor the other log is one of the writer's
  // own files, so both must survive.
  touch("app.log.202603050900_lock", now - 3h);
  touch("other.log.202603050900", now - 3h);
  RotateOptions opt;
  opt.max_age = 60min;
  auto w = Make(opt);
  SetNow(now);
  ASSERT_TRUE(w->Write("x\n").ok());
  w->WaitForCleanup();
  // Only the two files from 09:00 are gone. The one from 11:30 is 30 minutes old and within the 60
  // minute limit.
  EXPECT_EQ(Files(),
            (std::set<std::string>{"app.log", "app.log.202603051130", "app.log.202603050900_lock",
                                   "other.log.202603050900", "app.log.202603051200"}));
}

TEST_F(RotateTest, DefaultAgeIsSevenDays) {
  const TimePoint now = Local(2026, 3, 15, 12, 0);
  // Eight and six days lie on either side of the default of seven.
  for (auto [name, age] : std::vector<std::pair<std::string, std::chrono::hours>>{
           {"app.log.202603010000", 24h * 8}, {"app.log.202603090000", 24h * 6}}) {
    std::ofstream(dir_ + "/" + name) << "x";
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(now - age);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), ts, 0), 0);
  }
  // Neither an age nor a count is given, which is what brings the default in.
  auto w = Make(RotateOptions{});
  SetNow(now);
  ASSERT_TRUE(w->Write("x\n").ok());
  w->WaitForCleanup();
  EXPECT_EQ(Files(),
            (std::set<std::string>{"app.log", "app.log.202603090000", "app.log.202603151200"}));
}

TEST_F(RotateTest, CreationErrors) {
  RotateOptions both;
  both.pattern = dir_ + "/a.%Y";
  both.max_age = 1min;
  both.rotation_count = 1;
  auto r = RotatingWriter::Create(both);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "options MaxAge and RotationCount cannot be both set");

  // An unknown conversion, a percent sign with nothing after it, and an empty pattern are all
  // refused with the same text.
  for (std::string pattern : {dir_ + "/a.%Q", dir_ + "/a.%", std::string()}) {
    RotateOptions bad;
    bad.pattern = pattern;
    auto b = RotatingWriter::Create(bad);
    ASSERT_FALSE(b.ok()) << pattern;
    EXPECT_EQ(b.error().message(), "invalid strftime pattern");
  }
  // Creation makes the directory but opens no file in it.
  RotateOptions ok;
  ok.pattern = dir_ + "/fresh/a.%Y";
  ASSERT_TRUE(RotatingWriter::Create(ok).ok());
  EXPECT_TRUE(fs::is_directory(dir_ + "/fresh"));
  // A configured writer that never writes must leave no empty log file behind.
  EXPECT_TRUE(fs::is_empty(dir_ + "/fresh"));
}

TEST_F(RotateTest, MissingDirectoriesAreCreated) {
  // Two levels are missing, so parents have to be made as well.
  auto w = Make(RotateOptions{}, "a/b/");
  SetNow(Local(2026, 3, 5, 10, 0));
  ASSERT_TRUE(w->Write("x\n").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The target is a bare name relative to the link's own directory, so the pair still works if the
  // directory is moved.
  EXPECT_EQ(LinkTarget("a/b/"), "app.log.202603051000");
}

TEST_F(RotateTest, DirectoryThatCannotBeMadeIsRefusedAtCreation) {
  std::ofstream(dir_ + "/blocked") << "x";
  RotateOptions opt;
  opt.pattern = dir_ + "/blocked/sub/app.log.%Y%m%d%H%M";
  opt.link = dir_ + "/blocked/sub/app.log";
  auto w = RotatingWriter::Create(opt);
  ASSERT_FALSE(w.ok());
  // Names the directory that was wanted and then the component at which mkdir stopped, which is
  // the file in the way.
  EXPECT_EQ(w.error().message(), "failed to create directory " + dir_ + "/blocked/sub: mkdir " +
                                     dir_ + "/blocked: not a directory");
  // A directory named by a date conversion can only be made when its period comes.
  opt.pattern = dir_ + "/blocked/%Y/app.log";
  // The earlier link lies under blocked/sub and is cleared, so the pattern alone decides the
  // outcome.
  opt.link = "";
  EXPECT_TRUE(RotatingWriter::Create(opt).ok());
}

TEST_F(RotateTest, WriteFailsWhenNoFileCanBeHadAndRecoversLater) {
  // Creation makes the directory, which is then swapped for a file of the same name.
  auto w = Make(RotateOptions{}, "blocked/");
  // The directory goes away after the writer was made.
  fs::remove_all(dir_ + "/blocked");
  std::ofstream(dir_ + "/blocked") << "x";
  SetNow(Local(2026, 3, 5, 10, 0));
  Status st = w->Write("x\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "failed to create directory " + dir_ + "/blocked: mkdir " + dir_ +
                              "/blocked: not a directory");
  fs::remove(dir_ + "/blocked");
  // The failure is not remembered: the next write tries again and makes the directory anew.
  EXPECT_TRUE(w->Write("y\n").ok());
}

TEST_F(RotateTest, LinkFailureIsReportedAndWritingGoesOn) {
  // A non-empty directory where the link belongs cannot be replaced.
  fs::create_directories(dir_ + "/app.log/inside");
  auto w = Make(RotateOptions{});
  SetNow(Local(2026, 3, 5, 10, 0));
  ::testing::internal::CaptureStderr();
  // The link is a convenience, so failing to place it is reported on standard error while the
  // write itself succeeds.
  Status st = w->Write("kept\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(err.rfind("failed to rotate: ", 0), 0u) << err;
  EXPECT_EQ(Read("app.log.202603051000"), "kept\n");
  // The temporary link made on the way to replacing app.log must not be left behind. Its target
  // exists, so a leftover would be seen by exists, which follows links.
  EXPECT_FALSE(fs::exists(dir_ + "/app.log_symlink"));
}

}  // namespace
}  // namespace platform::log
