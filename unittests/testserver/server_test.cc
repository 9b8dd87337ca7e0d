// provar-server against the station's own client (ServerLink), on a loopback address.
#include "testserver/protocol/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/calibration_table.h"
#include "platform/os/clock.h"
#include "src/server/server_link.h"
#include "testserver/server_log.h"
#include "unittests/server/loopback_address.h"
#include "unittests/testserver/temp_dir.h"
#include "unittests/testserver/test_database.h"

namespace provar::testserver {
namespace {

const auto kBothStores = ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres);

// The protocol cases run over both stores (PostgreSQL when a test cluster is named).
class ServerTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    clock::UseScaled(1.0);  // deadlines and login delays run in real time
    database_ = std::make_unique<TestDatabase>(GetParam());
    SKIP_WITHOUT(*database_);
    store_ = database_->Open();
    ASSERT_TRUE(store_);
    std::string error;
    ASSERT_TRUE(log_.OpenFile(dir_.File("server.log"), &error)) << error;
    options_.port = kServerPort;
    options_.idle_timeout_ms = 5000;
    options_.workers = 8;
    for (int attempt = 0; attempt < 20 && !server_; ++attempt) {
      options_.listen_address = provar::testing::FreeLoopbackAddress(kServerPort);
      server_ =
          std::make_unique<Server>(SessionServices{ServedStore(), &credentials_, &log_}, options_);
      if (!server_->Listen(&error)) server_.reset();
    }
    ASSERT_TRUE(server_) << error;
    ::setenv("PROVAR_SERVER_ADDRESS", server_->address().c_str(), 1);
    SetServerTimeouts(ServerTimeouts{2000, 5000});
    runner_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    if (server_) server_->RequestStop();
    if (runner_.joinable()) runner_.join();
    server_.reset();
    ::unsetenv("PROVAR_SERVER_ADDRESS");
    SetServerTimeouts(ServerTimeouts{});
  }

  // The store the server answers from.
  virtual ResultStore* ServedStore() { return store_.get(); }

  StoreContents Contents() {
    StoreContents contents;
    EXPECT_EQ(store_->Contents(&contents), StoreResult::kOk);
    return contents;
  }

  // A plain socket to the server, for what the station's client never sends; from the loopback
  // address `from` when one is given.
  int RawConnection(const char* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (from != nullptr) {
      ::inet_pton(AF_INET, from, &addr.sin_addr);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << from;
    }
    addr.sin_port = htons(server_->port());
    ::inet_pton(AF_INET, server_->address().c_str(), &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  static std::string ReadAll(int fd, int wait_ms = 3000) {
    std::string text;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  // True when the server closed the connection within `wait_ms`.
  static bool ClosedWithin(int fd, int wait_ms) {
    int64_t end = clock::MonotonicMs() + wait_ms;
    char buf[64];
    for (;;) {
      int left = static_cast<int>(end - clock::MonotonicMs());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
  }
  std::string Log() {
    std::ifstream file(dir_.File("server.log"));
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  ServerOptions options_;
  TempDir dir_;
  ServerLog log_;
  Credentials credentials_{{DefaultStationCredential()}};
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<ResultStore> store_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
};

INSTANTIATE_TEST_SUITE_P(Stores, ServerTest, kBothStores, StoreKindName);

TEST_P(ServerTest, GoodLoginThenSerialAndMacInTheirRanges) {
  ServerLink link;
  ASSERT_EQ(link.OpenSession(kProvarK4Login), 0);
  uint64_t serial = 0, mac = 0;
  ASSERT_EQ(link.RequestSerial(&serial), 0);
  ASSERT_EQ(link.RequestMac(&mac), 0);
  EXPECT_EQ(serial, kFirstSerial);
  EXPECT_EQ(mac, kFirstMac);
  StoreContents contents = Contents();
  ASSERT_EQ(contents.serials.size(), 1u);
  EXPECT_EQ(contents.serials[0].station, "00001702");
  ASSERT_EQ(contents.macs.size(), 1u);
  EXPECT_EQ(contents.macs[0].device, serial);  // the connection's device
}

struct BadLogin {
  const char* what;
  StationLogin login;
};

TEST_P(ServerTest, WrongLoginIsRefusedAndNothingIsServed) {
  const BadLogin cases[] = {
      {"station code", {"ProvarK4", 0.65, 0x1703, 0x5E71C3A9}},
      {"password", {"ProvarK4", 0.65, 0x1702, 0x5E71C3AA}},
  };
  for (const BadLogin& c : cases) {
    ServerLink link;
    EXPECT_EQ(link.OpenSession(c.login), 401) << c.what;
    uint64_t serial = 7, mac = 7;
    EXPECT_EQ(link.RequestSerial(&serial), 401) << c.what;
    EXPECT_EQ(link.RequestMac(&mac), 401) << c.what;
    const char* lines[] = {"A : Passed : "};
    EXPECT_EQ(link.SendQuickTestResults(lines, 1, 5), 401) << c.what;
    EXPECT_EQ(link.OpenSession(kProvarK4Login), 0) << "a new connection is served";
  }
  int fd = RawConnection();
  const char kBeforeLogin[] = "serial\r\nID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\nmac\r\n";
  ::send(fd, kBeforeLogin, sizeof kBeforeLogin - 1, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadAll(fd), "401\r\n401\r\n401\r\n");
  ::close(fd);
  StoreContents contents = Contents();
  EXPECT_TRUE(contents.serials.empty());
  EXPECT_TRUE(contents.macs.empty());
  EXPECT_TRUE(contents.uploads.empty());
}

TEST_P(ServerTest, ConcurrentStationsGetUniqueValues) {
  constexpr int kStations = 8;
  constexpr int kEach = 6;
  std::vector<std::vector<uint64_t>> serials(kStations), macs(kStations);
  std::vector<std::thread> stations;
  for (int s = 0; s < kStations; ++s) {
    stations.emplace_back([&, s] {
      ServerLink link;
      if (link.OpenSession(kProvarK4Login) != 0) return;
      for (int i = 0; i < kEach; ++i) {
        uint64_t v = 0;
        if (link.RequestSerial(&v) == 0) serials[s].push_back(v);
        if (link.RequestMac(&v) == 0) macs[s].push_back(v);
      }
    });
  }
  for (std::thread& t : stations) t.join();
  std::set<uint64_t> all_serials, all_macs;
  for (int s = 0; s < kStations; ++s) {
    EXPECT_EQ(serials[s].size(), static_cast<size_t>(kEach)) << s;
    EXPECT_EQ(macs[s].size(), static_cast<size_t>(kEach)) << s;
    all_serials.insert(serials[s].begin(), serials[s].end());
    all_macs.insert(macs[s].begin(), macs[s].end());
  }
  EXPECT_EQ(all_serials.size(), static_cast<size_t>(kStations * kEach));
  EXPECT_EQ(all_macs.size(), static_cast<size_t>(kStations * kEach));
  EXPECT_GE(*all_serials.begin(), 520010002u);
  EXPECT_LE(*all_serials.rbegin(), 530010000u);
  EXPECT_GT(*all_macs.begin(), 0x0A5DC3002000u);
  EXPECT_LT(*all_macs.rbegin(), 0xFFFFFFFFFFFFu);
  EXPECT_EQ(Contents().serials.size(), all_serials.size());
}

TEST_P(ServerTest, UploadsAreStoredWithStationDeviceAndRows) {
  ServerLink link;
  ASSERT_EQ(link.OpenSession(kProvarK4Login), 0);
  uint64_t serial = 0;
  ASSERT_EQ(link.RequestSerial(&serial), 0);
  std::vector<std::string> summaries;
  for (int i = 0; i < 30; ++i) {
    summaries.push_back("Row " + std::to_string(i) + " : Passed : detail; with semicolon");
  }
  std::vector<const char*> lines;
  for (const std::string& s : summaries) lines.push_back(s.c_str());
  ASSERT_EQ(link.SendTestResults(lines.data(), 30, serial), 0);
  ASSERT_EQ(link.SendQuickTestResults(lines.data(), 2, serial), 0);
  std::vector<std::string> texts;
  for (const CalibrationConstantEntry& constant : kCalibrationConstants) {
    texts.push_back(constant.name);
  }
  texts.push_back("Meter Name: HP34401A");
  texts.push_back("Meter Serial: 3146A12345\r\n");
  std::vector<CalReportEntry> entries;
  for (int i = 0; i < kCalReportEntries; ++i) entries.push_back({texts[i].data(), i * 0.5});
  ASSERT_EQ(link.SendCalibration(entries.data(), serial), 0);

  DeviceHistory history;
  ASSERT_EQ(store_->History(serial, &history), StoreResult::kOk);
  ASSERT_EQ(history.uploads.size(), 3u);
  EXPECT_EQ(history.uploads[0].kind, UploadKind::kTest);
  EXPECT_EQ(history.uploads[0].station, "00001702");
  ASSERT_EQ(history.uploads[0].rows.size(), 30u);
  EXPECT_EQ(history.uploads[0].rows[29].name, "Row 29");
  EXPECT_EQ(history.uploads[0].rows[29].details, "detail; with semicolon");
  EXPECT_EQ(history.uploads[1].kind, UploadKind::kQuickTest);
  EXPECT_EQ(history.uploads[1].rows.size(), 2u);
  EXPECT_EQ(history.uploads[2].kind, UploadKind::kCalibration);
  ASSERT_EQ(history.uploads[2].rows.size(), static_cast<size_t>(kCalReportEntries));
  EXPECT_EQ(history.uploads[2].rows[3].name, "HS 10.0V Offset");
  EXPECT_EQ(history.uploads[2].rows[3].value, "1.500000000");
  EXPECT_EQ(history.uploads[2].rows[42].value, "3146A12345");
  // The log names the device by its serial, with the wire's hex beside it.
  EXPECT_NE(Log().find("upload qtest 520010002 (0x000000001efeb912) rows 2\n"), std::string::npos)
      << Log();
}

TEST_P(ServerTest, UploadsNotOfTheStationsFormAreRefusedAndNotStored) {
  int fd = RawConnection();
  std::string cal = "cal 0x0000000000000000 {";
  for (const CalibrationConstantEntry& constant : kCalibrationConstants) {
    cal += std::string(constant.name) + ":1.000000000;";
  }
  const std::string lines[] = {
      "ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9",
      cal + "Meter Name: HP;Meter Serial: 1;Extra:2.0}",      // 44 entries
      cal + "Meter Name: HP}",                                // 42 entries
      "qtest 0x0000000000000000 {Open Morvane : Done : }",    // no status of the station
      "qtest 0x0000000000000000 {Open Morvane : Passed : }",  // device 0: no serial yet
  };
  std::string all;
  for (const std::string& line : lines) all += line + "\r\n";
  ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadAll(fd), "200\r\n400\r\n400\r\n400\r\n200\r\n");
  ::close(fd);
  StoreContents contents = Contents();
  ASSERT_EQ(contents.uploads.size(), 1u);
  EXPECT_EQ(contents.uploads[0].device, 0u);
  EXPECT_EQ(contents.uploads[0].rows[0].status, "Passed");
}

class SmallLineServerTest : public ServerTest {
 protected:
  void SetUp() override {
    options_.line_limit = 600;
    ServerTest::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, SmallLineServerTest, kBothStores, StoreKindName);

TEST_P(SmallLineServerTest, OversizeLineIsRefusedClosedAndNotStored) {
  ServerLink link;
  ASSERT_EQ(link.OpenSession(kProvarK4Login), 0);
  std::string long_summary(150, 'L');
  std::vector<const char*> lines(4, long_summary.c_str());  // about 630 characters
  EXPECT_EQ(link.SendQuickTestResults(lines.data(), 4, 1), 413);
  uint64_t serial = 0;
  EXPECT_NE(link.RequestSerial(&serial), 0);
  EXPECT_FALSE(link.has_socket());
  EXPECT_TRUE(Contents().uploads.empty());
  EXPECT_TRUE(Contents().serials.empty());

  // A line that never ends is cut off at the limit, not buffered without bound.
  int fd = RawConnection();
  std::string login = "ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n";
  ::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
  std::string endless(4096, 'x');
  for (int i = 0; i < 4; ++i) ::send(fd, endless.data(), endless.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadAll(fd), "200\r\n413\r\n");
  ::close(fd);
}

TEST_P(ServerTest, StopEndsOpenConnections) {
  ServerLink link;
  ASSERT_EQ(link.OpenSession(kProvarK4Login), 0);
  server_->RequestStop();
  runner_.join();
  uint64_t serial = 0;
  EXPECT_NE(link.RequestSerial(&serial), 0);
}

// A store whose serial allocations (and, once hold_logins is set, connection records) wait
// until the test lets them go on: a request is then certainly with a worker when the test acts.
class GatedStore : public ResultStore {
 public:
  explicit GatedStore(ResultStore* store) : store_(store) {}
  StoreResult OpenConnection(const StationConnection& station, int64_t time_ms,
                             int64_t* connection) override {
    if (hold_logins) {
      ++logins_waiting;
      while (!released) clock::SleepMs(5);
    }
    return store_->OpenConnection(station, time_ms, connection);
  }
  StoreResult AllocateSerial(int64_t connection, int64_t time_ms, uint64_t* serial) override {
    entered = true;
    while (!released) clock::SleepMs(5);
    return store_->AllocateSerial(connection, time_ms, serial);
  }
  StoreResult AllocateMac(int64_t connection, int64_t time_ms, uint64_t* mac) override {
    return store_->AllocateMac(connection, time_ms, mac);
  }
  StoreResult RecordUpload(int64_t connection, int64_t time_ms, const Upload& upload) override {
    return store_->RecordUpload(connection, time_ms, upload);
  }
  StoreResult History(uint64_t serial, DeviceHistory* history) override {
    return store_->History(serial, history);
  }
  StoreResult Visit(StoreVisitor* visitor) override { return store_->Visit(visitor); }

  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  std::atomic<bool> hold_logins{false};
  std::atomic<int> logins_waiting{0};

 private:
  ResultStore* store_;
};

class StopTest : public ServerTest {
 protected:
  ResultStore* ServedStore() override {
    gate_ = std::make_unique<GatedStore>(store_.get());
    return gate_.get();
  }
  void TearDown() override {
    if (gate_) gate_->released = true;
    ServerTest::TearDown();
  }
  std::unique_ptr<GatedStore> gate_;
};

INSTANTIATE_TEST_SUITE_P(Stores, StopTest, kBothStores, StoreKindName);

// A stop (SIGTERM) lets a request already being answered finish: the station gets its serial,
// and the store keeps it. Nobody new gets in meanwhile.
TEST_P(StopTest, AnswersInFlightAreSentBeforeTheServerEnds) {
  ServerLink link;
  ASSERT_EQ(link.OpenSession(kProvarK4Login), 0);
  uint64_t serial = 0;
  int result = -1;
  std::thread station([&] { result = link.RequestSerial(&serial); });
  for (int i = 0; i < 400 && !gate_->entered; ++i) clock::SleepMs(5);
  ASSERT_TRUE(gate_->entered);
  server_->RequestStop();
  clock::SleepMs(100);  // the server has seen the stop before the answer is ready
  int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->port());
  ::inet_pton(AF_INET, server_->address().c_str(), &addr.sin_addr);
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(late);
  gate_->released = true;
  station.join();
  runner_.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(serial, kFirstSerial);
  StoreContents contents = Contents();
  ASSERT_EQ(contents.serials.size(), 1u);
  EXPECT_EQ(contents.serials[0].value, kFirstSerial);
}

// Only the slow password check is limited to a few at once. Logins whose password the server
// already knows to be right go on to the store together, however many there are, and one
// that waits for its connection record holds no other back.
TEST_P(StopTest, RememberedLoginsWaitForTheStoreTogether) {
  ServerLink link;
  ASSERT_EQ(link.OpenSession(kProvarK4Login), 0);  // the password is checked and remembered
  gate_->hold_logins = true;
  constexpr int kStations = 5;
  const char* from[kStations] = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14",
                                 "127.0.0.15"};
  int fds[kStations];
  for (int i = 0; i < kStations; ++i) {
    fds[i] = RawConnection(from[i]);
    std::string login = "ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n";
    ASSERT_EQ(::send(fds[i], login.data(), login.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(login.size()));
  }
  for (int i = 0; i < 1000 && gate_->logins_waiting < kStations; ++i) clock::SleepMs(5);
  EXPECT_EQ(gate_->logins_waiting, kStations);
  gate_->released = true;
  for (int fd : fds) {
    EXPECT_EQ(ReadAll(fd, 3000).substr(0, 5), "200\r\n");
    ::close(fd);
  }
}

// Connections from hosts that never log in, with short limits so the cases stay short.
class HostileHostTest : public ServerTest {
 protected:
  void SetUp() override {
    options_.login_timeout_ms = 1000;
    options_.idle_timeout_ms = 3000;
    options_.max_pending = 6;
    options_.max_pending_per_peer = 3;
    options_.max_sessions = 3;
    ServerTest::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, HostileHostTest, kBothStores, StoreKindName);

TEST_P(HostileHostTest, SilentAndDrippingConnectionsAreClosedAtTheLoginDeadline) {
  int silent = RawConnection("127.0.76.1");
  int dripping = RawConnection("127.0.76.2");
  std::atomic<bool> drip{true};
  std::thread dripper([&] {
    for (int i = 0; i < 40 && drip; ++i) {
      ::send(dripping, "I", 1, MSG_NOSIGNAL);
      clock::SleepMs(100);
    }
  });
  ServerLink link;
  ASSERT_EQ(link.OpenSession(kProvarK4Login), 0);
  EXPECT_TRUE(ClosedWithin(silent, 4000));
  EXPECT_TRUE(ClosedWithin(dripping, 4000));
  drip = false;
  dripper.join();
  // A logged-in station is not held to the login deadline.
  uint64_t serial = 0;
  EXPECT_EQ(link.RequestSerial(&serial), 0);
  EXPECT_EQ(serial, kFirstSerial);
  ::close(silent);
  ::close(dripping);
  EXPECT_NE(Log().find("127.0.76.1:"), std::string::npos) << Log();
}

TEST_P(HostileHostTest, ALoggedInStationIsClosedOnlyAfterItsIdleTime) {
  int fd = RawConnection();
  const char kLogin[] = "ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n";
  ::send(fd, kLogin, sizeof kLogin - 1, MSG_NOSIGNAL);
  EXPECT_FALSE(ClosedWithin(fd, 2000)) << "past the login deadline, within the idle time";
  EXPECT_TRUE(ClosedWithin(fd, 5000));
  ::close(fd);
  EXPECT_NE(Log().find("idle, connection closed"), std::string::npos) << Log();
}

TEST_P(HostileHostTest, ConnectionsNotLoggedInAreLimitedPerAddressAndInTotal) {
  std::vector<int> first_host;
  for (int i = 0; i < 3; ++i) first_host.push_back(RawConnection("127.0.77.1"));
  int over_host_limit = RawConnection("127.0.77.1");
  EXPECT_EQ(ReadAll(over_host_limit), "503\r\n");
  ::close(over_host_limit);
  // Two more hosts fill the total; each newcomer then pushes out the oldest connection of the
  // host holding the most, so a station still gets in.
  std::vector<int> others;
  for (const char* host : {"127.0.77.2", "127.0.77.3"}) {
    for (int i = 0; i < 3; ++i) others.push_back(RawConnection(host));
  }
  ServerLink link;
  ASSERT_EQ(link.OpenSession(kProvarK4Login), 0);
  uint64_t serial = 0;
  EXPECT_EQ(link.RequestSerial(&serial), 0);
  EXPECT_TRUE(ClosedWithin(first_host[0], 500));
  EXPECT_NE(Log().find("making room"), std::string::npos) << Log();
  for (int fd : first_host) ::close(fd);
  for (int fd : others) ::close(fd);
}

TEST_P(HostileHostTest, LoginsBeyondTheSessionLimitAreRefusedWith503) {
  ServerLink stations[3];
  for (ServerLink& station : stations) ASSERT_EQ(station.OpenSession(kProvarK4Login), 0);
  ServerLink one_too_many;
  EXPECT_EQ(one_too_many.OpenSession(kProvarK4Login), 503);
  uint64_t serial = 0;
  EXPECT_EQ(stations[2].RequestSerial(&serial), 0);
}

TEST_P(HostileHostTest, FailedLoginsAreLoggedAndAnsweredEverLater) {
  const char kWrong[] = "ID ProvarK4 0.65 QRZW:00001702 PW:0BADC0DE\r\n";
  const int64_t at_least_ms[] = {450, 950, 1950};  // the delay doubles per failure
  for (int64_t least : at_least_ms) {
    int fd = RawConnection("127.0.78.1");
    int64_t start = clock::MonotonicMs();
    ::send(fd, kWrong, sizeof kWrong - 1, MSG_NOSIGNAL);
    char answer[8] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_EQ(::recv(fd, answer, 5, 0), 5);
    EXPECT_STREQ(answer, "401\r\n");
    EXPECT_GE(clock::MonotonicMs() - start, least);
    ::close(fd);
  }
  // Another host is not slowed.
  ServerLink link;
  EXPECT_EQ(link.OpenSession(kProvarK4Login), 0);
  // A malformed login line is refused without showing what it carries.
  int fd = RawConnection("127.0.78.2");
  const char kMalformed[] = "ID ProvarK4 QRZW:00001702 PW:0BADC0DE\r\n";
  ::send(fd, kMalformed, sizeof kMalformed - 1, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadAll(fd), "401\r\n");
  ::close(fd);
  std::string log = Log();
  std::istringstream lines(log);
  size_t refused = 0;
  for (std::string line; std::getline(lines, line);) {
    refused += line.find(" 127.0.78.1:") != std::string::npos &&
               line.find(" 00001702 login-refused wrong password") != std::string::npos;
  }
  EXPECT_EQ(refused, 3u) << log;
  EXPECT_EQ(log.find("0BADC0DE"), std::string::npos) << "a password in the log";
}

}  // namespace
}  // namespace provar::testserver
