// The relay's side of the service managers: the notification datagram and the PID file.
#include "platform/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <vector>

#include "platform/platform.h"
#endif

namespace vrx::platform {
namespace {

#ifdef _WIN32
long ownPID() { return static_cast<long>(::_getpid()); }
#else
long ownPID() { return static_cast<long>(::getpid()); }
#endif

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PIDFileTest, HoldsThePIDWhileItLivesAndIsGoneAfter) {
  const test::TempDir dir;
  const std::string path = dir / "vrx-relay.pid";
  {
    auto held = PIDFile::Claim(path);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    EXPECT_EQ((*held)->PID(), ownPID());
    EXPECT_FALSE((*held)->Stale().has_value());
    EXPECT_EQ(contentOf(path), std::to_string(ownPID()) + "\n");

    // A second claim, as another relay's would be: refused, naming the holder; the file stays.
    const auto again = PIDFile::Claim(path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(),
              "another relay (PID " + std::to_string(ownPID()) + ") uses " + dir.Path().string());
    EXPECT_EQ(contentOf(path), std::to_string(ownPID()) + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// What a file that no process holds any more held: a PID is taken for a stale one, anything else
// is overwritten without a word.
struct LeftCase {
  const char* name;
  const char* content;
  std::optional<long> stale;
};

TEST(PIDFileTest, AFileLeftBehindIsTakenOver) {
  const LeftCase cases[] = {
      {"crashed_relay", "424242\n", 424242},
      {"without_line_end", "77", 77},
      {"longer_than_ours", "987654321\n", 987654321},
      {"too_long_for_a_pid", "1234567890\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"garbage", "not a pid\n", std::nullopt},
      {"zero", "0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const std::string path = dir / "vrx-relay.pid";
    std::ofstream(path, std::ios::binary) << c.content;
    auto held = PIDFile::Claim(path);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    EXPECT_EQ((*held)->Stale(), c.stale);
    // Nothing of the old text is left behind the new one.
    EXPECT_EQ(contentOf(path), std::to_string(ownPID()) + "\n");
  }
}

TEST(PIDFileTest, ADirectoryThatIsMissingIsAnErrorThatNamesTheFile) {
  const test::TempDir dir;
  const std::string path = (dir.Path() / "missing" / "vrx-relay.pid").string();
  const auto held = PIDFile::Claim(path);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Message().rfind("open " + path + ": ", 0), 0U) << held.error().Message();
}

// Lines of `size` bytes each, numbered, so that what a file holds tells which were kept.
std::string lines(int from, int count, std::size_t size) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    std::string line = std::to_string(i);
    line.resize(size - 1, '.');
    out += line + "\n";
  }
  return out;
}

TEST(RotatingFileTest, KeepsTheNewestLinesInAtMostItsFilesAndBytes) {
  const test::TempDir dir;
  const std::string path = dir / "vrx-relay.log";
  {
    RotatingFile log(path, 100, 3);
    // Ten lines of 20 bytes, in batches of three: five lines fill a file.
    for (int i = 0; i < 10; i += 3) {
      const std::string batch = lines(i, std::min(3, 10 - i), 20);
      EXPECT_EQ(log.Write(batch), batch.size());
    }
    const std::string more = lines(10, 7, 20);  // lines 10 to 16
    EXPECT_EQ(log.Write(more), more.size());
  }
  // 17 lines: 15-16 in the file, 10-14 in .1, 5-9 in .2; 0-4 are gone with the oldest.
  EXPECT_EQ(contentOf(path), lines(15, 2, 20));
  EXPECT_EQ(contentOf(path + ".1"), lines(10, 5, 20));
  EXPECT_EQ(contentOf(path + ".2"), lines(5, 5, 20));
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));

  // A new writer goes on where the file is, as after a restart.
  {
    RotatingFile log(path, 100, 3);
    const std::string batch = lines(17, 4, 20);
    EXPECT_EQ(log.Write(batch), batch.size());
  }
  EXPECT_EQ(contentOf(path), lines(20, 1, 20));
  EXPECT_EQ(contentOf(path + ".1"), lines(15, 5, 20));
  EXPECT_EQ(contentOf(path + ".2"), lines(10, 5, 20));
}

TEST(RotatingFileTest, ALineLongerThanAFileStandsAloneAndOneFileIsTruncatedInstead) {
  const test::TempDir dir;
  const std::string path = dir / "vrx-relay.log";
  {
    RotatingFile log(path, 50, 2);
    const std::string text = lines(0, 1, 20) + lines(1, 1, 120) + lines(2, 1, 20);
    EXPECT_EQ(log.Write(text), text.size());
  }
  EXPECT_EQ(contentOf(path), lines(2, 1, 20));
  EXPECT_EQ(contentOf(path + ".1"), lines(1, 1, 120));
  {
    RotatingFile log(dir / "single.log", 50, 1);
    const std::string text = lines(0, 4, 20);
    EXPECT_EQ(log.Write(text), text.size());
  }
  EXPECT_EQ(contentOf(dir / "single.log"), lines(2, 2, 20));
  EXPECT_FALSE(std::filesystem::exists(dir / "single.log.1"));
}

TEST(RotatingFileTest, ADirectoryThatIsMissingTakesNothing) {
  const test::TempDir dir;
  RotatingFile log((dir.Path() / "missing" / "vrx-relay.log").string(), 100, 3);
  EXPECT_EQ(log.Write("a line\n"), 0U);
}

#ifdef _WIN32

// The service's reports as the service control manager would see them.
struct Recorder {
  std::vector<ServiceStatus> seen;
  StatusReporter reporter() {
    return [this](const ServiceStatus& s) { seen.push_back(s); };
  }
};

constexpr unsigned long kTakes =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

void expectStatus(const ServiceStatus& s, unsigned long state, unsigned long checkPoint,
                  unsigned long waitHint, unsigned long accepted) {
  EXPECT_EQ(s.State, state);
  EXPECT_EQ(s.CheckPoint, checkPoint);
  EXPECT_EQ(s.WaitHintMs, waitHint);
  EXPECT_EQ(s.Accepted, accepted);
}

// The first stop signal that the subscription hands on.
int stopSignalOf(boost::asio::io_context& io, StopSignals& signals) {
  auto got = boost::asio::co_spawn(io, signals.Wait(), boost::asio::use_future);
  io.run();
  return got.get().value_or(0);
}

TEST(ServiceControlTest, StopAndShutdownBecomeTheOrderlyStopWithItsPendingStates) {
  for (const unsigned long control : std::initializer_list<unsigned long>{
           SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_PRESHUTDOWN}) {
    SCOPED_TRACE(control);
    boost::asio::io_context io;
    StopSignals signals(io.get_executor(), std::chrono::seconds(10));
    Recorder manager;
    BeginService(manager.reporter());
    ASSERT_TRUE(NotifyReady().has_value());
    EXPECT_EQ(HandleServiceControl(control), static_cast<unsigned long>(NO_ERROR));
    EXPECT_EQ(stopSignalOf(io, signals), SIGTERM);
    ASSERT_TRUE(NotifyStopping(std::chrono::seconds(10)).has_value());
    // A second stop while stopping changes nothing but the check point.
    EXPECT_EQ(HandleServiceControl(control), static_cast<unsigned long>(NO_ERROR));
    EndService(0);

    ASSERT_EQ(manager.seen.size(), 5U);
    expectStatus(manager.seen[0], SERVICE_START_PENDING, 1, 30000, 0);
    expectStatus(manager.seen[1], SERVICE_RUNNING, 0, 0, kTakes);
    // The wait hints cover the 10 s drain and the last lines.
    expectStatus(manager.seen[2], SERVICE_STOP_PENDING, 1, 15000, 0);
    expectStatus(manager.seen[3], SERVICE_STOP_PENDING, 2, 15000, 0);
    expectStatus(manager.seen[4], SERVICE_STOPPED, 0, 0, 0);
    EXPECT_EQ(manager.seen[4].ExitCode, static_cast<unsigned long>(NO_ERROR));
    EXPECT_EQ(manager.seen[4].SpecificCode, 0U);
  }
}

TEST(ServiceControlTest, AStopWhileStartingIsKeptAndAFailureIsTheServicesOwnExitCode) {
  Recorder manager;
  BeginService(manager.reporter());
  // Before the relay subscribes to its stop signals: kept for the subscription.
  EXPECT_EQ(HandleServiceControl(SERVICE_CONTROL_STOP), static_cast<unsigned long>(NO_ERROR));
  boost::asio::io_context io;
  StopSignals signals(io.get_executor(), std::chrono::seconds(10));
  EXPECT_EQ(stopSignalOf(io, signals), SIGTERM);
  // The start goes on to its end, and must not report the stopping service running.
  ASSERT_TRUE(NotifyReady().has_value());
  EndService(1);

  ASSERT_EQ(manager.seen.size(), 3U);
  expectStatus(manager.seen[0], SERVICE_START_PENDING, 1, 30000, 0);
  expectStatus(manager.seen[1], SERVICE_STOP_PENDING, 1, 15000, 0);
  expectStatus(manager.seen[2], SERVICE_STOPPED, 0, 0, 0);
  EXPECT_EQ(manager.seen[2].ExitCode, static_cast<unsigned long>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(manager.seen[2].SpecificCode, 1U);
  // Once stopped, nothing more is reported.
  ASSERT_TRUE(NotifyReady().has_value());
  EXPECT_EQ(manager.seen.size(), 3U);
}

TEST(ServiceControlTest, OtherControlsAreAnsweredWithoutAReport) {
  Recorder manager;
  BeginService(manager.reporter());
  EXPECT_EQ(HandleServiceControl(SERVICE_CONTROL_INTERROGATE),
            static_cast<unsigned long>(NO_ERROR));
  for (const unsigned long control : std::initializer_list<unsigned long>{
           SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_PARAMCHANGE}) {
    EXPECT_EQ(HandleServiceControl(control),
              static_cast<unsigned long>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  EXPECT_EQ(manager.seen.size(), 1U);
  EndService(0);
}

TEST(ServiceControlTest, WithoutAServiceEveryNotificationIsNothing) {
  // A console relay: no reporter, so nothing can be recorded, and no watchdog either.
  EXPECT_TRUE(NotifyReady().has_value());
  EXPECT_TRUE(NotifyReloading().has_value());
  EXPECT_TRUE(NotifyWatchdog().has_value());
  EXPECT_FALSE(WatchdogInterval().has_value());
}

TEST(ServiceControlTest, NotStartedByTheManagerTheServiceIsAnError) {
  int ran = 0;
  const auto status = RunService([&ran] { return ++ran; });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(status.error().Message().rfind("not started as a service: ", 0), 0U)
      << status.error().Message();
}

#endif

#ifdef __linux__

// The manager's end of the socket, bound to a path or an abstract name.
class Receiver {
 public:
  explicit Receiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~Receiver() { ::close(fd_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  [[nodiscard]] bool Bound() const { return bound_; }
  std::optional<std::string> Next() {
    pollfd in{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&in, 1, 5000) != 1) return std::nullopt;
    std::string buffer(4096, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotificationTest, OneDatagramToAPathOrAnAbstractName) {
  const test::TempDir dir;
  const std::string names[] = {
      dir / "notify",
      "@vrx-notify-test-" + std::to_string(ownPID()),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Receiver manager(name);
    ASSERT_TRUE(manager.Bound());
    ASSERT_TRUE(SendNotification(name, "READY=1").has_value());
    ASSERT_TRUE(SendNotification(name, "RELOADING=1\nMONOTONIC_USEC=5").has_value());
    EXPECT_EQ(manager.Next(), "READY=1");
    EXPECT_EQ(manager.Next(), "RELOADING=1\nMONOTONIC_USEC=5");
  }
}

TEST(NotificationTest, ASocketThatIsNotThereOrNoSocketNameIsAnError) {
  const test::TempDir dir;
  const std::string missing = dir / "nobody";
  const struct {
    std::string socket;
    std::string error;
  } cases[] = {
      {missing, "notify " + missing + ": No such file or directory"},
      {"relative/notify", "notification socket \"relative/notify\": not a socket path"},
      {"", "notification socket \"\": not a socket path"},
      {"/" + std::string(200, 'x'),
       "notification socket \"/" + std::string(200, 'x') + "\": not a socket path"},
  };
  for (const auto& c : cases) {
    const auto sent = SendNotification(c.socket, "READY=1");
    ASSERT_FALSE(sent.has_value()) << c.socket;
    EXPECT_EQ(sent.error().Message(), c.error);
  }
}

#endif

}  // namespace
}  // namespace vrx::platform
