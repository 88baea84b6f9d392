// The platform layer: what differs between Windows and POSIX, checked on each.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/asio_util.h"
#include "platform/files.h"
#include "platform/net.h"
#include "support/file_mode.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace vrx::platform {
namespace {

struct PathCase {
  const char* dir;
  const char* name;
  const char* joined;
  const char* dirOfJoined;
};

TEST(PlatformPathTest, JoinAndDirName) {
  static constexpr PathCase kCases[] = {
#ifdef _WIN32
      {"C:\\Users\\ana", ".vrx-relay", "C:\\Users\\ana\\.vrx-relay", "C:\\Users\\ana"},
      {"C:/Users/ana/", "api-token", "C:\\Users\\ana\\api-token", "C:\\Users\\ana"},
      {"C:\\Users\\\\ana\\.\\x\\..", "y", "C:\\Users\\ana\\y", "C:\\Users\\ana"},
      {"C:\\", ".vrx-relay", "C:\\.vrx-relay", "C:\\"},
      {"\\\\host\\share\\home", "a", "\\\\host\\share\\home\\a", "\\\\host\\share\\home"},
      {".", ".vrx-relay", ".vrx-relay", "."},
      {"..\\up", "a", "..\\up\\a", "..\\up"},
      {"", ".vrx-relay", ".vrx-relay", "."},
      {"rel/dir", "api-token", "rel\\dir\\api-token", "rel\\dir"},
      {"C:\\..", "f", "C:\\f", "C:\\"},
      {"a", "..\\..", "..", "."},
#else
      {"/home/ana", ".vrx-relay", "/home/ana/.vrx-relay", "/home/ana"},
      {"/home/ana/", "api-token", "/home/ana/api-token", "/home/ana"},
      {"/home//ana/./x/..", "y", "/home/ana/y", "/home/ana"},
      {"/", ".vrx-relay", "/.vrx-relay", "/"},
      {".", ".vrx-relay", ".vrx-relay", "."},
      {"../up", "a", "../up/a", "../up"},
      {"", ".vrx-relay", ".vrx-relay", "."},
      {"rel/dir", "api-token", "rel/dir/api-token", "rel/dir"},
      {"/..", "f", "/f", "/"},
      {"a", "../..", "..", "."},
#endif
  };
  for (const auto& c : kCases) {
    const std::string joined = JoinPath(c.dir, c.name);
    EXPECT_EQ(joined, c.joined) << c.dir << " + " << c.name;
    EXPECT_EQ(DirName(joined), c.dirOfJoined) << joined;
  }
}

TEST(PlatformHomeTest, UnsetOrEmptyIsAnErrorInThePlatformsWords) {
#ifdef _WIN32
  const std::string missing = "%userprofile% is not defined";
#else
  const std::string missing = "$HOME is not defined";
#endif
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, {""}}) {
    const test::ScopedEnv env(HomeVariable, value);
    const auto home = HomeDir();
    ASSERT_FALSE(home.has_value());
    EXPECT_EQ(home.error().Message(), missing);
  }
  // Not ASCII: Windows must read the variable in its wide form to get this back intact.
  const test::ScopedEnv env(HomeVariable, "/tmp/h\xC3\xA9ll\xC3\xB8");
  const auto home = HomeDir();
  ASSERT_TRUE(home.has_value()) << home.error().Message();
  EXPECT_EQ(*home, "/tmp/h\xC3\xA9ll\xC3\xB8");
}

// A directory's entries as they are, links not followed: what a start may remove is told from
// what it must leave alone by this alone.
TEST(PlatformListDirectoryTest, NamesAndKindsOfTheEntriesThemselves) {
  namespace stdfs = std::filesystem;
  const test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  stdfs::create_directory(tmp / "dir");
  std::ofstream(tmp / "dir/inner") << "not listed";
  std::ofstream(tmp.Path() / u8"h\u00e9") << "UTF-8 name";  // a wide name on Windows
  std::vector<DirEntry> expected = {
      {"dir", EntryKind::Directory}, {"file", EntryKind::File}, {"h\xC3\xA9", EntryKind::File}};
  if (test::kHasModes) {  // Windows gives no right to make links by default
    stdfs::create_symlink(tmp / "file", tmp / "link");
    stdfs::create_symlink(tmp / "dir", tmp / "link-to-dir");
    stdfs::create_symlink(tmp / "nowhere", tmp / "dangling");
    expected.insert(expected.end(), {{"dangling", EntryKind::Link},
                                     {"link", EntryKind::Link},
                                     {"link-to-dir", EntryKind::Link}});
  }
  std::vector<DirEntry> entries;
  ASSERT_EQ(ListDirectory(tmp.Path().string(), entries), 0);
  const auto byName = [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; };
  std::sort(entries.begin(), entries.end(), byName);
  std::sort(expected.begin(), expected.end(), byName);
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].Name, expected[i].Name);
    EXPECT_EQ(entries[i].Kind, expected[i].Kind) << entries[i].Name;
  }

  ASSERT_EQ(ListDirectory(tmp / "dir", entries), 0);
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Name, "inner");
  stdfs::remove(tmp / "dir/inner");
  EXPECT_EQ(ListDirectory(tmp / "dir", entries), 0);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(ListDirectory(tmp / "missing", entries), ENOENT);
  EXPECT_NE(ListDirectory(tmp / "file", entries), 0);
}

TEST(PlatformModeBitsTest, FilesAndDirectoriesWithEveryBit) {
  const test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  std::filesystem::create_directory(tmp / "dir");
  EXPECT_EQ(ModeBits(tmp / "missing"), std::nullopt);
  if (!test::kHasModes) {
    EXPECT_EQ(ModeBits(tmp / "file"), std::nullopt);
    EXPECT_EQ(ModeBits(tmp / "dir"), std::nullopt);
    return;
  }
  for (const unsigned mode : {0600U, 0644U, 0777U, 01777U, 02750U}) {
    test::SetMode(tmp / "dir", mode);
    EXPECT_EQ(ModeBits(tmp / "dir"), mode);
    test::SetMode(tmp / "file", mode & 0777U);
    EXPECT_EQ(ModeBits(tmp / "file"), mode & 0777U);
  }
  test::SetMode(tmp / "dir", 0700);
  // A link counts as what it points to, as for whoever opens the path.
  std::filesystem::create_symlink(tmp / "file", tmp / "link");
  EXPECT_EQ(ModeBits(tmp / "link"), ModeBits(tmp / "file"));
}

#ifdef _WIN32
// A process may be started without standard handles, or with the runtime's descriptors closed.
TEST(PlatformStandardDescriptorsTest, AMissingHandleOrDescriptorGetsTheNullDevice) {
  const HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_NE(::SetStdHandle(STD_ERROR_HANDLE, nullptr), 0);
  OpenStandardDescriptors();
  const HANDLE given = ::GetStdHandle(STD_ERROR_HANDLE);
  EXPECT_NE(given, nullptr);
  EXPECT_NE(given, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetFileType(given), static_cast<DWORD>(FILE_TYPE_CHAR));
  DWORD written = 0;
  EXPECT_NE(::WriteFile(given, "x", 1, &written, nullptr), 0);
  EXPECT_EQ(written, 1U);
  OpenStandardDescriptors();  // one that works stays as it is
  EXPECT_EQ(::GetStdHandle(STD_ERROR_HANDLE), given);
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(given);

  const int kept = ::_dup(2);
  ASSERT_GE(kept, 0);
  ::_close(2);
  OpenStandardDescriptors();
  EXPECT_EQ(::_write(2, "x", 1), 1);
  const int next = ::_wopen(L"NUL", _O_RDONLY);
  EXPECT_GT(next, 2);  // the number 2 is taken again
  if (next >= 0) ::_close(next);
  ::_dup2(kept, 2);
  ::_close(kept);
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
}
#else
// Each case in a child of its own, since the descriptors are the whole process's. The child does
// only what is safe between fork and exit, and its status says what went wrong.
TEST(PlatformStandardDescriptorsTest, ClosedOnesGetTheNullDeviceAndOpenOnesStay) {
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  const std::vector<std::array<bool, 3>> cases = {
      {false, false, true}, {true, false, false}, {false, true, false},
      {true, false, true},  {true, true, true},   {false, false, false},
  };
  for (const auto& closed : cases) {
    const std::string label = fmt::format("closed {}", fmt::join(closed, ","));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::array<struct stat, 3> before{};
      for (int fd = 0; fd < 3; ++fd) {
        if (::fstat(fd, &before[static_cast<std::size_t>(fd)]) != 0) ::_exit(10 + fd);
      }
      for (int fd = 0; fd < 3; ++fd) {
        if (closed[static_cast<std::size_t>(fd)]) ::close(fd);
      }
      OpenStandardDescriptors();
      for (int fd = 0; fd < 3; ++fd) {
        const auto i = static_cast<std::size_t>(fd);
        struct stat now {};
        if (::fstat(fd, &now) != 0) ::_exit(20 + fd);
        const struct stat& want = closed[i] ? null : before[i];
        if (now.st_dev != want.st_dev || now.st_ino != want.st_ino) ::_exit(30 + fd);
        if (closed[i] && ::write(fd, "x", 1) != 1) ::_exit(40 + fd);  // open for writing too
      }
      const int next = ::open("/dev/null", O_RDONLY);
      if (next <= 2) ::_exit(50);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << label;
    ASSERT_TRUE(WIFEXITED(status)) << label;
    EXPECT_EQ(WEXITSTATUS(status), 0) << label;
  }
}
#endif

// Offsets of a few zones at moments whose answer is known: standard and summer time, and a zone
// off the whole hour. Under wine each zone's rows run in a process started in that zone.
struct ZoneCase {
  const char* name;
  const char* zone;
  std::time_t at;
  long offset;
  int hour;  // the local hour at `at`
  friend void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }
};

class PlatformZoneTest : public ::testing::TestWithParam<ZoneCase> {
 protected:
  test::TimeZone zone_;
};

TEST_P(PlatformZoneTest, OffsetAndLocalTimeFollowTheZone) {
  const auto& c = GetParam();
  if (!zone_.Enter(c.zone)) GTEST_SKIP() << "runs in zone " << c.zone;
  EXPECT_EQ(UtcOffset(c.at), c.offset);
  EXPECT_EQ(LocalTime(c.at).tm_hour, c.hour);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, PlatformZoneTest,
    ::testing::Values(
        // 2026-01-15 12:00:00 UTC and 2026-07-15 12:00:00 UTC
        ZoneCase{"new_york_winter", "America/New_York", 1768478400, -5L * 3600, 7},
        ZoneCase{"new_york_summer", "America/New_York", 1784116800, -4L * 3600, 8},
        ZoneCase{"kolkata_winter", "Asia/Kolkata", 1768478400, 5 * 3600 + 1800, 17},
        ZoneCase{"kolkata_summer", "Asia/Kolkata", 1784116800, 5 * 3600 + 1800, 17},
        ZoneCase{"utc", "UTC", 1784116800, 0, 12}),
    [](const auto& c) { return std::string(c.param.name); });

// Two listeners on one port: the second must fail on every platform, or a second relay would
// silently share (on Windows, take over) the first one's port.
TEST(PlatformListenTest, APortInUseStaysInUse) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor first(io);
  ASSERT_FALSE(Listen(first, {asio::ip::make_address("127.0.0.1"), 0}));
  const auto port = first.local_endpoint().port();

  asio::ip::tcp::acceptor second(io);
  const auto ec = Listen(second, {asio::ip::make_address("127.0.0.1"), port});
  EXPECT_EQ(ec, asio::error::address_in_use) << ec.message();
  EXPECT_FALSE(second.is_open());

  // Once the first is gone the port is free again at once.
  first.close();
  asio::ip::tcp::acceptor third(io);
  EXPECT_FALSE(Listen(third, {asio::ip::make_address("127.0.0.1"), port}));
}

// The mesh's read: where the kernel drops the bytes and where they are copied and dropped, the
// counts must be those of the bytes sent, read for read no more than asked, then the end.
struct DiscardCase {
  const char* name;
  std::vector<std::size_t> writes;  // sizes written one after the other
  std::size_t limit;
  friend void PrintTo(const DiscardCase& c, std::ostream* os) { *os << c.name; }
};

struct DiscardTally {
  std::size_t counted = 0;
  std::size_t largest = 0;
  std::size_t reads = 0;
  boost::system::error_code end;
};

// The two ways the mesh may read: the platform's own, and the copying one. Each after a
// readiness wait, as the mesh does.
enum class DiscardWay { Native, Copying };
void PrintTo(DiscardWay way, std::ostream* os) {
  *os << (way == DiscardWay::Native ? "native" : "copying");
}

boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> discardOnce(
    boost::asio::ip::tcp::socket& s, std::size_t limit, DiscardWay way) {
  for (;;) {
    auto [waited] = co_await s.async_wait(boost::asio::ip::tcp::socket::wait_read, kAwait);
    if (waited) co_return std::tuple{waited, std::size_t{0}};
    boost::system::error_code ec;
    const std::size_t n =
        way == DiscardWay::Native ? DiscardSome(s, limit, ec) : CopyDiscardSome(s, limit, ec);
    if (ec != boost::asio::error::would_block) co_return std::tuple{ec, n};
  }
}

boost::asio::awaitable<void> discardAll(boost::asio::ip::tcp::socket& s, std::size_t limit,
                                        DiscardWay way, DiscardTally& tally) {
  for (;;) {
    auto [ec, n] = co_await discardOnce(s, limit, way);
    if (ec) {
      tally.end = ec;
      EXPECT_EQ(n, 0U);
      co_return;
    }
    tally.counted += n;
    tally.largest = std::max(tally.largest, n);
    ++tally.reads;
  }
}

class PlatformDiscardTest : public ::testing::TestWithParam<std::tuple<DiscardCase, DiscardWay>> {};

TEST_P(PlatformDiscardTest, CountsEveryByteSentAndThenTheEnd) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  const auto& [c, way] = GetParam();
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(Listen(acceptor, {asio::ip::make_address("127.0.0.1"), 0}));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  server.non_blocking(true);

  std::size_t total = 0;
  for (const auto w : c.writes) total += w;
  std::thread writer([&client, writes = c.writes] {
    for (const auto w : writes) asio::write(client, asio::buffer(std::vector<char>(w, 'x')));
    client.shutdown(tcp::socket::shutdown_send);
  });
  DiscardTally tally;
  asio::co_spawn(io, discardAll(server, c.limit, way, tally), asio::detached);
  io.run_for(std::chrono::seconds(20));
  writer.join();

  EXPECT_EQ(tally.end, asio::error::eof) << tally.end.message();
  EXPECT_EQ(tally.counted, total);
  EXPECT_LE(tally.largest, std::min(c.limit, kMaxDiscard));
  EXPECT_GE(tally.reads, (total + c.limit - 1) / c.limit);
}

std::string discardCaseName(
    const ::testing::TestParamInfo<std::tuple<DiscardCase, DiscardWay>>& p) {
  constexpr const char* kWays[] = {"_native", "_copying"};
  return std::string(std::get<0>(p.param).name) + kWays[static_cast<int>(std::get<1>(p.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformDiscardTest,
    ::testing::Combine(
        ::testing::Values(DiscardCase{"nothing", {}, 65599}, DiscardCase{"one_byte", {1}, 65599},
                          DiscardCase{"exactly_one_frame", {65599}, 65599},
                          DiscardCase{"one_byte_over_a_frame", {65600}, 65599},
                          DiscardCase{"a_limit_above_the_frame_size", {200000}, 1U << 20},
                          DiscardCase{"small_limit", {25, 3}, 10},
                          DiscardCase{"many_writes", std::vector<std::size_t>(64, 65536), 65599}),
        ::testing::Values(DiscardWay::Native, DiscardWay::Copying)),
    discardCaseName);

// The first stop signal of the subscription, or 0 when none came within a few seconds.
int nextSignal(boost::asio::io_context& io, StopSignals& signals) {
  int got = 0;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { got = (co_await signals.Wait()).value_or(-1); },
      boost::asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return got;
}

#ifdef _WIN32
void consoleEvent(DWORD event) { EXPECT_TRUE(HandleConsoleEvent(event)) << event; }
#endif

// However the stop signals come, and however many: the first is read, none ends the process,
// also once the subscription is gone.
TEST(PlatformStopSignalsTest, SignalsAreQueuedOnceAndNeverFatal) {
  boost::asio::io_context io;
  {
    StopSignals signals(io.get_executor(), std::chrono::milliseconds(200));
#ifdef _WIN32
    consoleEvent(CTRL_BREAK_EVENT);
    EXPECT_EQ(nextSignal(io, signals), SIGINT);
    // A burst from many threads at once, as a held-down Ctrl+C gives: the C runtime's handling
    // ended the process here with status 3.
    std::vector<std::thread> burst;
    for (int i = 0; i < 32; ++i) burst.emplace_back([] { consoleEvent(CTRL_C_EVENT); });
    for (auto& t : burst) t.join();
    EXPECT_EQ(nextSignal(io, signals), SIGINT);
#else
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(nextSignal(io, signals), SIGTERM);
#endif
  }
#ifdef _WIN32
  consoleEvent(CTRL_C_EVENT);  // after the subscription: swallowed, not the default action
#endif
}

#ifdef _WIN32
// Close, logoff and shutdown: Windows ends the process as soon as the handler returns, so the
// handler holds it until the stop has finished, but not past the grace.
TEST(PlatformStopSignalsTest, EndingConsoleEventsWaitForTheStop) {
  boost::asio::io_context io;
  constexpr auto kGrace = std::chrono::milliseconds(200);
  StopSignals signals(io.get_executor(), kGrace);

  // No stop finishes: the handler gives up a little after the grace, not never.
  auto start = std::chrono::steady_clock::now();
  consoleEvent(CTRL_LOGOFF_EVENT);
  auto held = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(nextSignal(io, signals), SIGTERM);
  EXPECT_GE(held, kGrace);
  EXPECT_LT(held, kGrace + std::chrono::seconds(3));

  // The stop finishes while the handler waits: it returns then, well before its bound.
  start = std::chrono::steady_clock::now();
  std::thread windows([] { consoleEvent(CTRL_CLOSE_EVENT); });
  StopFinished();
  windows.join();
  held = std::chrono::steady_clock::now() - start;
  EXPECT_LT(held, kGrace + std::chrono::seconds(1));

  EXPECT_FALSE(HandleConsoleEvent(0xFFFF));  // not ours: the next handler's
}
#endif

}  // namespace
}  // namespace vrx::platform
