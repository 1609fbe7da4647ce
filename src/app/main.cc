// ticketfeed: serves the support tickets awaiting a reply in WHMCS
// installations as RSS feeds. Takes no arguments; settings come from the
// environment and ./.env. Every start-up failure is fatal (exit status 1).
// SIGTERM and SIGINT stop it gracefully; it then ends by that signal.
// SIGHUP is logged and otherwise ignored.

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/core_dumps.h"
#include "app/dotenv.h"
#include "app/feed_service.h"
#include "app/routes.h"
#include "app/settings.h"
#include "app/stop_signals.h"
#include "db/pool.h"
#include "feed/pipeline.h"
#include "http/access_log.h"
#include "http/metrics.h"
#include "http/server.h"
#include "log/log.h"
#include "store/secret_box.h"
#include "upstream/client.h"
#include "util/metrics.h"

namespace {

// How long requests in progress may take to finish once a stop is asked for.
constexpr std::chrono::seconds kShutdownGrace{10};
// Allocations from this size up are mapped on their own (see main).
constexpr int kOwnMappingBytes = 256 * 1024;

std::string WorkingDirectory() {
  std::string buffer(4096, '\0');
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return "";
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// The address Serve binds for `listen`. Every address is the IPv6 wildcard,
// which takes IPv4 connections too (Linux's default), unless the host has no
// IPv6 at all.
std::string ServeHost(const tf::ListenAddress& listen) {
  if (!listen.host.empty()) return listen.host;
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return "0.0.0.0";
  close(probe);
  return "::";
}

// The gauges of the process's registry that need what main made: the
// build, the process and the database pool (read at each scrape).
void AddServiceMetrics(std::shared_ptr<tf::db::Pool> pool) {
  tf::metrics::Registry& registry = tf::metrics::Default();
  registry.AddGauge(
      "ticketfeed_build_info",
      "The version this binary was built as; always 1.", {"version"}, [] {
        return std::vector<tf::metrics::GaugeSample>{{{TICKETFEED_VERSION}, 1}};
      });
  tf::metrics::AddProcessMetrics(registry);
  (void)tf::metrics::DefaultUpstreamHealth();  // its families from the start
  registry.AddGauge(
      "ticketfeed_db_pool_connections",
      "Database connections of the pool: idle, or lent out or being opened.",
      {"state"}, [weak = std::weak_ptr<tf::db::Pool>(pool)] {
        std::vector<tf::metrics::GaugeSample> samples;
        if (const std::shared_ptr<tf::db::Pool> p = weak.lock()) {
          const tf::db::Pool::Counts counts = p->Stats();
          samples.push_back({{"idle"}, static_cast<double>(counts.idle)});
          samples.push_back({{"in_use"}, static_cast<double>(counts.in_use)});
        }
        return samples;
      });
  registry.AddGauge(
      "ticketfeed_db_pool_max_connections",
      "The most database connections the pool opens at once.", {},
      [weak = std::weak_ptr<tf::db::Pool>(pool)] {
        std::vector<tf::metrics::GaugeSample> samples;
        if (const std::shared_ptr<tf::db::Pool> p = weak.lock()) {
          samples.push_back({{}, static_cast<double>(p->Stats().max)});
        }
        return samples;
      });
}

}  // namespace

int main() {
  using namespace tf;
  log::SetMinLevel(log::Level::kDebug);
  // Under systemd, journald reads each line's priority from its start; set
  // before the first line, as fatal start-up lines need it too.
  log::Default().SetJournalPriorities(
      log::NamesStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO));
  // First, while this is the only thread: every thread inherits the block,
  // so the stop signals reach only the thread that waits for them.
  BlockStopSignals();
  // Before anything secret is read.
  if (Status kept = KeepSecretsOutOfCores(); !kept) {
    log::Fatal(kept.error().message);
  }
  // A log reader that went away must not kill the service: a failed write to
  // either log is ignored, which needs EPIPE instead of the signal.
  signal(SIGPIPE, SIG_IGN);
  // Large buffers (upstream answers, documents being rendered) come from
  // their own mappings and go back to the system when freed, instead of
  // staying in the allocator's per-thread arenas after a burst.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  // libcurl's global set-up must run before any thread exists (the pool
  // starts one).
  upstream::GlobalInit();

  std::stop_source stop;
  StopSignals stop_signals(stop, kShutdownGrace);
  // Until the server runs there is nothing to let finish: a stop signal ends
  // start-up at once, also one stuck reading a file (.env a pipe nobody
  // writes, a certificate on a mount that hangs).
  std::optional<std::stop_callback<std::function<void()>>> starting;
  starting.emplace(stop.get_token(),
                   std::function<void()>([&] { stop_signals.Finish(); }));

  if (Status loaded = LoadDotenv(".env"); !loaded) {
    log::Fatal(
        fmt::format(".env not found, please place .env in the current working "
                    "directory\nerror: {}\ncwd: {}",
                    loaded.error().message, WorkingDirectory()));
  }
  Result<Settings> settings = ReadSettings();
  if (!settings) log::Fatal(settings.error().message);
  log::SetMinLevel(settings->log_level);
  upstream::RestrictDestinations(settings->upstream_allow);
  upstream::SetCallsMax(settings->upstream_calls_max);
  const char* dbstring = std::getenv("DBSTRING");
  if (dbstring == nullptr) {
    log::Fatal(
        "DBSTRING not defined in environment! Please ensure all required "
        "fields are defined.");
  }
  Result<std::shared_ptr<db::Pool>> pool =
      db::Pool::Create(dbstring, db::PoolOptions{settings->db_acquire_timeout,
                                                 settings->db_answer_timeout});
  if (!pool) {
    log::Fatal(
        fmt::format("Failed to connect to database! {}", pool.error().message));
  }
  Result<std::shared_ptr<const store::SecretBox>> box =
      store::SecretBox::FromEnvironment();
  if (!box) {
    log::Fatal(fmt::format("UPSTREAM_SECRET_KEY is not usable: {}",
                           box.error().message));
  }

  feed::PipelineOptions feed_options;
  feed_options.concurrency =
      static_cast<std::size_t>(settings->upstream_concurrency);
  feed_options.document_cache_bytes =
      static_cast<std::size_t>(settings->feed_cache_max_bytes);
  feed_options.budget = settings->feed_timeout;
  feed_options.serve_stale = settings->serve_stale_on_error;
  std::shared_ptr<const Config> cfg =
      MakeConfig(*pool, *box, feed_options,
                 {settings->admin_token, settings->feed_key,
                  settings->allow_unauthenticated},
                 settings->public_url);
  AddServiceMetrics(*pool);
  auto router = std::make_shared<const http::Router>(BuildRouter(cfg));
  http::Handler logging_router =
      http::WithAccessLog(http::WithRequestMetrics(router, metrics::Default()),
                          http::StdoutAccessSink());

  starting.reset();
  // systemd (Type=notify) learns when the service is up and when it stops;
  // without NOTIFY_SOCKET these calls do nothing.
  std::stop_callback tell_stopping(stop.get_token(),
                                   [] { sd_notify(0, "STOPPING=1"); });

  const ListenAddress& listen = settings->listen;
  http::ServeOptions options;
  options.host = ServeHost(listen);
  options.port = listen.port;
  options.stop = stop.get_token();
  options.drain_timeout = kShutdownGrace;
  options.runs_inline = [router](const http::Request& r) {
    return router->RunsInline(r);
  };
  options.on_listening = [](std::uint16_t) { sd_notify(0, "READY=1"); };
  for (const std::string& warning : UnprotectedWarnings(*settings)) {
    log::Warn(warning);
  }
  // Written before the socket is opened, so also when opening it fails.
  if (listen.host == "localhost") {
    log::Info("Listening on localhost",
              {{"port", std::to_string(listen.port)}});
  } else {
    log::Info("Listening on localhost",
              {{"port", std::to_string(listen.port)}, {"host", options.host}});
  }
  Status served = http::Serve(options, logging_router);
  if (served && stop.stop_requested()) stop_signals.Finish();
  log::Fatal(fmt::format(
      "Server stopped. {} = {}", "reason",
      served ? std::string("server closed") : served.error().message));
}
