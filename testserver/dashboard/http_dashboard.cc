#include "testserver/dashboard/http_dashboard.h"

#include <httplib.h>

#include <mutex>

#include "platform/os/clock.h"
#include "testserver/dashboard/dashboard_pages.h"
#include "testserver/results_sql.h"

namespace provar::testserver {

struct HttpDashboard::State {
  std::string db;
  httplib::Server server;
  std::mutex mutex;  // one request at a time on the one connection
  std::unique_ptr<SqlLink> link;
  std::unique_ptr<ResultsQueries> queries;

  HttpAnswer Answer(const std::string& path, const std::map<std::string, std::string>& query) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!link) {
      std::string error;
      link = OpenReadOnlyLink(db, &error);
      if (!link) {
        HttpAnswer a;
        a.status = 503;
        a.content_type = "text/plain; charset=utf-8";
        a.body = "the database cannot be read yet: " + error + "\n";
        return a;
      }
      queries = std::make_unique<ResultsQueries>(link.get());
    }
    DashboardPages pages(queries.get(), [] { return clock::NowMs(); });
    bool failed = false;
    HttpAnswer answer = pages.Get(path, query, &failed);
    if (failed) {
      queries.reset();
      link.reset();
    }
    return answer;
  }
};

HttpDashboard::HttpDashboard() : state_(std::make_unique<State>()) {}

HttpDashboard::~HttpDashboard() { Stop(); }

bool HttpDashboard::Start(const std::string& db, const std::string& address, std::string* error) {
  std::string host = "127.0.0.1";
  std::string port_text = address;
  size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    if (colon > 0) host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    *error = "--http takes PORT or ADDRESS:PORT, not \"" + address + "\"";
    return false;
  }
  state_->db = db;
  State* state = state_.get();
  state_->server.Get(
      R"(/.*)", [state](const httplib::Request& request, httplib::Response& response) {
        std::map<std::string, std::string> query(request.params.begin(), request.params.end());
        HttpAnswer answer = state->Answer(request.path, query);
        response.status = answer.status;
        if (!answer.location.empty()) response.set_header("Location", answer.location);
        response.set_header("Cache-Control", "no-store");
        response.set_content(answer.body, answer.content_type.c_str());
      });
  int bound = port == 0 ? state_->server.bind_to_any_port(host.c_str())
                        : (state_->server.bind_to_port(host.c_str(), static_cast<int>(port))
                               ? static_cast<int>(port)
                               : -1);
  if (bound <= 0) {
    *error = "cannot listen for HTTP on " + host + ":" + port_text;
    return false;
  }
  url_ = "http://" + host + ":" + std::to_string(bound) + "/";
  thread_ = std::thread([state] { state->server.listen_after_bind(); });
  // A stop asked for before the listening loop runs would be lost: wait for the loop.
  for (int i = 0; i < 5000 && !state_->server.is_running(); ++i) clock::SleepMs(1);
  return true;
}

void HttpDashboard::Stop() {
  if (thread_.joinable()) {
    state_->server.stop();
    thread_.join();
  }
}

}  // namespace provar::testserver
