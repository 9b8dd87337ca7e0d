#include "testserver/admin/serve_command.h"

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "testserver/protocol/credentials.h"
#include "testserver/results/schema.h"
#include "testserver/server_config.h"
#include "testserver/server_log.h"
#include "testserver/store/store_open.h"

namespace provar::testserver {
namespace {

bool ApplyZone(const std::string& db, const LineZone& zone, ServerLog* log, std::string* error) {
  std::unique_ptr<SqlLink> link = OpenWritableLink(db, error);
  bool changed = false;
  if (!link || !ApplyLineZone(link.get(), zone, &changed)) {
    if (link) *error = link->error();
    return false;
  }
  if (changed) log->Event("", "", "time-zone", "days of the results now counted in " + zone.name);
  return true;
}

Server* g_server = nullptr;
int g_reopen_pipe = -1;  // write end: one byte per SIGHUP

void OnStopSignal(int) {
  if (g_server != nullptr) g_server->RequestStop();
}

void OnReopenSignal(int) {
  int saved = errno;
  char byte = 'h';
  if (g_reopen_pipe >= 0) [[maybe_unused]]
    ssize_t n = ::write(g_reopen_pipe, &byte, 1);
  errno = saved;
}

// SIGHUP reopens the log file (logrotate's postrotate), on a thread of its own: a signal handler
// may not open files. A 'q' byte ends it.
class LogReopener {
 public:
  explicit LogReopener(ServerLog* log) : log_(log) {}
  ~LogReopener() {
    g_reopen_pipe = -1;
    if (started_) {
      char quit = 'q';
      [[maybe_unused]] ssize_t n = ::write(pipe_[1], &quit, 1);
      ::pthread_join(thread_, nullptr);
    }
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  LogReopener(const LogReopener&) = delete;
  LogReopener& operator=(const LogReopener&) = delete;

  // False when no thread could be started (a process limit): SIGHUP then stays ignored.
  bool Start() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return false;
    started_ = ::pthread_create(&thread_, nullptr, &LogReopener::Main, this) == 0;
    if (started_) g_reopen_pipe = pipe_[1];
    return started_;
  }

 private:
  static void* Main(void* self) {
    static_cast<LogReopener*>(self)->Run();
    return nullptr;
  }
  void Run() {
    char byte = 0;
    for (;;) {
      ssize_t n = ::read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 'q') return;
      std::string error;
      if (log_->Reopen(&error)) {
        log_->Event("", "", "log-reopened");
      } else {
        log_->Event("", "", "server-error", "cannot reopen the log: " + error);
      }
    }
  }

  ServerLog* log_;
  int pipe_[2] = {-1, -1};
  pthread_t thread_{};
  bool started_ = false;
};

std::string RangesText(const std::vector<ValueRange>& ranges, bool hex) {
  std::string text;
  for (const ValueRange& range : ranges) {
    char piece[64];
    if (hex) {
      std::snprintf(piece, sizeof piece, "%s%012llX-%012llX", text.empty() ? "" : ",",
                    static_cast<unsigned long long>(range.first),
                    static_cast<unsigned long long>(range.last));
    } else {
      std::snprintf(piece, sizeof piece, "%s%llu-%llu", text.empty() ? "" : ",",
                    static_cast<unsigned long long>(range.first),
                    static_cast<unsigned long long>(range.last));
    }
    text += piece;
  }
  return text;
}

}  // namespace

int RunServe(const ServeSettings& settings) {
  // A SIGHUP before the handler below is set would end the server: it is ignored until then.
  std::signal(SIGHUP, SIG_IGN);
  ServerLog log;
  std::string error;
  if (!settings.log_path.empty() && !log.OpenFile(settings.log_path, &error)) {
    std::fprintf(stderr, "provar-server: cannot open the log: %s\n", error.c_str());
    return 1;
  }
  if (!StartPasswordHashing()) {
    std::fprintf(stderr, "provar-server: cannot start password hashing\n");
    return 1;
  }
  ServerConfig config;
  if (!settings.config_path.empty() && !LoadServerConfig(settings.config_path, &config, &error)) {
    std::fprintf(stderr, "provar-server: %s\n", error.c_str());
    return 1;
  }
  StoreOptions store_options;
  store_options.serial_ranges = config.serial_ranges;
  store_options.mac_ranges = config.mac_ranges;
  // A transaction the database broke off to end a deadlock, and that runs again, is logged.
  store_options.note = [&log](const std::string& text) { log.Event("", "", "store-retry", text); };
  // Serving an older database migrates it first, which takes long on a large one: the log says
  // what each step does and how far it is.
  store_options.progress = [&log](const std::string& text) {
    log.Event("", "", "migration", text);
  };
  // The database text can carry a password (a URI): it is not repeated here.
  std::unique_ptr<ResultStore> store = OpenResultStore(settings.db, store_options, &error);
  if (!store) {
    std::fprintf(stderr, "provar-server: cannot serve on the database: %s\n", error.c_str());
    return 1;
  }
  // The line's time zone decides what a day is in the results; a database that counted days in
  // another zone derives them again (once, before any station is served).
  LineZone zone;
  if (!LoadLineZone(config.time_zone, &zone, &error) ||
      !ApplyZone(settings.db, zone, &log, &error)) {
    std::fprintf(stderr, "provar-server: cannot set the line's time zone: %s\n", error.c_str());
    return 1;
  }
  // Only a log file has anything to reopen; its thread starts before the workers take theirs.
  LogReopener reopener(&log);
  bool reopening = !settings.log_path.empty() && reopener.Start();
  if (!settings.log_path.empty() && !reopening) {
    log.Event("", "", "server-error", "no thread for reopening the log: SIGHUP is ignored");
  }
  Credentials credentials(config.stations);
  Server server(SessionServices{store.get(), &credentials, &log}, settings.server);
  if (!server.Listen(&error)) {
    std::fprintf(stderr, "provar-server: cannot listen on %s:%u: %s\n",
                 settings.server.listen_address.c_str(), settings.server.port, error.c_str());
    return 1;
  }
  g_server = &server;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  if (reopening) {
    action.sa_handler = OnReopenSignal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  log.Event("", "", "serving",
            server.address() + ":" + std::to_string(server.port()) + " stations " +
                std::to_string(config.stations.size()) + " serials " +
                RangesText(config.serial_ranges, false) + " macs " +
                RangesText(config.mac_ranges, true));
  std::printf("LISTEN %s:%u\n", server.address().c_str(), server.port());
  std::fflush(stdout);
  bool ok = server.Run();
  g_server = nullptr;
  log.Event("", "", "stopped");
  std::printf("STOPPED\n");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

int RunHashPassword(std::FILE* in, std::FILE* out, std::FILE* err) {
  if (!StartPasswordHashing()) {
    std::fprintf(err, "provar-server: cannot start password hashing\n");
    return 1;
  }
  // At a terminal the password is asked for and not echoed.
  int fd = ::fileno(in);
  termios saved{};
  bool terminal = ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    std::fprintf(err, "Password: ");
    std::fflush(err);
  }
  char line[256] = {};
  bool read = std::fgets(line, sizeof line, in) != nullptr;
  if (terminal) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    std::fprintf(err, "\n");
  }
  size_t length = read ? std::strcspn(line, "\r\n") : 0;
  std::string hash;
  bool hashed = length > 0 && HashPassword(std::string_view(line, length), &hash);
  ::explicit_bzero(line, sizeof line);
  if (!hashed) {
    std::fprintf(err, "provar-server: %s\n",
                 length == 0 ? "no password on standard input" : "cannot hash the password");
    return 1;
  }
  std::fprintf(out, "%s\n", hash.c_str());
  return 0;
}

}  // namespace provar::testserver
