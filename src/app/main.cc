// ticketfeed: serves the support tickets awaiting a reply in WHMCS
// installations as RSS feeds. Takes no arguments; settings come from the
// environment and ./.env. Every start-up failure is fatal (exit status 1).

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/dotenv.h"
#include "app/routes.h"
#include "feed/pipeline.h"
#include "http/access_log.h"
#include "http/feed_service.h"
#include "http/server.h"
#include "log/log.h"
#include "store/pool.h"
#include "store/secret_box.h"
#include "upstream/client.h"

namespace {

std::string WorkingDirectory() {
  std::string buffer(4096, '\0');
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return "";
  buffer.resize(buffer.find('\0'));
  return buffer;
}

}  // namespace

int main() {
  using namespace tf;
  log::SetMinLevel(log::Level::kDebug);
  // A log reader that went away must not kill the service: a failed write to
  // either log is ignored, which needs EPIPE instead of the signal.
  signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up must run before any thread exists (the pool
  // starts one).
  upstream::GlobalInit();

  if (Status loaded = LoadDotenv(".env"); !loaded) {
    log::Fatal(
        fmt::format(".env not found, please place .env in the current working "
                    "directory\nerror: {}\ncwd: {}",
                    loaded.error().message, WorkingDirectory()));
  }
  const char* dbstring = std::getenv("DBSTRING");
  if (dbstring == nullptr) {
    log::Fatal(
        "DBSTRING not defined in environment! Please ensure all required "
        "fields are defined.");
  }
  Result<std::shared_ptr<store::Pool>> pool = store::Pool::Create(dbstring);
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
  auto cfg = std::make_shared<const Config>(
      Config{*pool, *box, http::MakeFeedPipeline(*pool, *box, feed_options)});
  auto router = std::make_shared<const http::Router>(BuildRouter(cfg));
  http::Handler logging_router = http::WithAccessLog(
      [router](http::ResponseWriter& w, const http::Request& r) {
        router->Serve(w, r);
      },
      http::StdoutAccessSink());

  log::Info("Listening on localhost", {{"port", "8080"}});
  http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 8080;
  Status served = http::Serve(options, logging_router);
  log::Fatal(fmt::format(
      "Server stopped. {} = {}", "reason",
      served ? std::string("server closed") : served.error().message));
}
