/*
 * Sends error messages to a Sentry-style service from a background thread, so that callers do not
 * wait for the network. Text enters through report_error or capture_message, loses its local
 * paths, becomes a ReportEvent with the current tags and joins a bounded queue; the worker in
 * Core::run takes events one at a time, builds an envelope and posts it. One process-wide client,
 * set by init_error_reporting and dropped by the guard it returns, serves the free functions,
 * which send nothing while there is no client. Destroying the client flushes the queue for a
 * limited time.
 */
#include "lib/error_reporting.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "logging/logging.hpp"
#include "manifest/version.hpp"

namespace quillory {

namespace {

constexpr std::string_view kPackageName = "quillory";
constexpr std::string_view kPackageVersion = build::app_version;
constexpr std::string_view kClientName = "quillory.native";

// Two 64-bit numbers printed as 16 hex digits each give 32 characters, and the buffer has one more
// for the terminating null. The generator is shared, so the mutex covers its use by several
// capturing threads.
std::string random_event_id() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// Formats in UTC and cuts the fraction to milliseconds: 1.25 has t = 1 and ms = 250, giving
// "1970-01-01T00:00:01.250Z".
std::string rfc3339(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  int ms = static_cast<int>((seconds - static_cast<double>(t)) * 1000);
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

double now_seconds() {
  using namespace std::chrono;
  // Dividing by a floating-point 1e6 keeps the fraction: 1500000 microseconds become 1.5.
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

}  // namespace

std::string_view report_level_name(ReportLevel level) { return level == ReportLevel::Fatal ? "fatal" : "error"; }

// Reads scheme, key with optional secret, host with optional port, then a path whose last segment
// is the project number, cutting from left to right. A missing or malformed part gives nullopt, so
// a returned Dsn has a key, a host and an all-digit project.
std::optional<Dsn> Dsn::parse(std::string_view text) {
  Dsn d;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  d.scheme = std::string(text.substr(0, scheme_end));
  if (d.scheme != "https" && d.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  if (auto colon = user.find(':'); colon != std::string_view::npos) {
    d.secret_key = std::string(user.substr(colon + 1));
    user = user.substr(0, colon);
  }
  if (user.empty()) return std::nullopt;
  d.public_key = std::string(user);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  // A query or fragment is cut off first, then trailing slashes. For "a/b/42/?x" this leaves
  // "a/b/42", which splits into path "a/b" and project "42".
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  d.path = last == std::string_view::npos ? "" : std::string(path.substr(0, last));
  if (project.empty()) return std::nullopt;
  for (char c : project)
    if (c < '0' || c > '9') return std::nullopt;
  d.project_id = std::string(project);
  // A host in brackets (IPv6) contains colons of its own, so it is not split: any port stays in
  // the host text, and envelope_url prints it from there.
  if (auto colon = hostport.rfind(':');
      colon != std::string_view::npos && hostport.find(']') == std::string_view::npos) {
    std::string_view p = hostport.substr(colon + 1);
    unsigned long port = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so the number cannot overflow however long the text is: "70000"
      // is refused at its fifth digit, when 7000 becomes 70000.
      if (port > 65535) return std::nullopt;
    }
    if (p.empty() || port == 0) return std::nullopt;
    d.port = static_cast<std::uint16_t>(port);
    hostport = hostport.substr(0, colon);
  }
  if (hostport.empty()) return std::nullopt;
  for (char c : hostport)
    if (c <= ' ' || c == '\\' || c == '@' || c == '?' || c == '#') return std::nullopt;
  d.host = std::string(hostport);
  return d;
}

// Puts the optional path before the fixed part: path "a/b" and project "42" end the address with
// "/a/b/api/42/envelope/", and an empty path with "/api/42/envelope/".
std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  url += "/";
  if (!path.empty()) url += path + "/";
  url += "api/" + project_id + "/envelope/";
  return url;
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string h = "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

// An envelope is three lines of JSON: its header, the item's header and the event. The event is
// serialized first because the item header states its length in bytes.
std::string build_envelope(const ReportEvent& e) {
  nlohmann::json tags = nlohmann::json::object();
  for (const auto& [k, v] : e.tags) tags[k] = v;
  nlohmann::json payload = {
      {"event_id", e.event_id},
      {"timestamp", e.timestamp},
      {"platform", "native"},
      {"level", report_level_name(e.level)},
      {"logger", "quillory_lib"},
      {"release", e.release},
      {"message", {{"formatted", e.message}}},
      {"tags", tags},
      {"sdk", {{"name", kClientName}, {"version", kPackageVersion}}},
  };
  // Messages can hold bytes that are not valid UTF-8, for which a plain dump would throw; the
  // replace handler substitutes them. The negative indent keeps the event on one line.
  std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // sent_at is the time of sending, while the event's timestamp is the time of capture, so they
  // differ by the wait in the queue.
  nlohmann::json header = {{"event_id", e.event_id}, {"sent_at", rfc3339(now_seconds())}};
  nlohmann::json item = {{"type", "event"}, {"length", body.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + body + "\n";
}

// ---- ErrorReporter ----

struct ErrorReporter::Core {
  Core(Dsn d, std::string r, std::unique_ptr<ReportTransport> t)
      : dsn(std::move(d)), release(std::move(r)), transport(std::move(t)) {}
  // The DSN and release never change, so threads read them without the lock.
  const Dsn dsn;
  const std::string release;
  std::unique_ptr<ReportTransport> transport;
  // Guards the queue, the tags, both flags and worker_id.
  std::mutex mutex;
  std::condition_variable wake;
  // Signalled after each send and when the worker ends; flush waits on it.
  std::condition_variable idle;
  std::deque<ReportEvent> queue;
  std::vector<std::pair<std::string, std::string>> tags;
  bool sending = false;
  bool stopping = false;
  std::thread::id worker_id;

  // The worker's loop. It holds the lock only to take an event or change a flag, so
  // capture_message is not held up by a slow send.
  static void run(const std::shared_ptr<Core>& self) {
    Core& c = *self;
    const std::string url = c.dsn.envelope_url();
    const std::string auth = c.dsn.auth_header(std::string(kClientName) + "/" + std::string(kPackageVersion));
    for (;;) {
      ReportEvent e;
      {
        std::unique_lock lock(c.mutex);
        c.wake.wait(lock, [&] { return c.stopping || !c.queue.empty(); });
        // Stopping is tested before the queue, so events still waiting at that point are not sent.
        if (c.stopping) break;
        e = std::move(c.queue.front());
        c.queue.pop_front();
        // Set under the same lock as the pop; otherwise flush could see an empty queue and report
        // success while this event is still on its way.
        c.sending = true;
      }
      // Without a transport the event counts as sent.
      VoidResult sent = c.transport ? c.transport->post(url, auth, build_envelope(e)) : VoidResult{};
      if (!sent) {
        // An exception that left this thread's function would end the process, so a failing logger
        // is ignored. The failed event is not queued again.
        try {
          log_lib().error("[SENTRY] Failed to send an error report: {}", sent.error());
        } catch (...) {
        }
      }
      {
        std::lock_guard lock(c.mutex);
        c.sending = false;
      }
      c.idle.notify_all();
    }
    c.idle.notify_all();
  }
};

ErrorReporter::ErrorReporter(Dsn dsn, std::string release, std::unique_ptr<ReportTransport> transport)
    : core_(std::make_shared<Core>(std::move(dsn), std::move(release), std::move(transport))) {
  // The thread owns a share of Core and does not use the ErrorReporter itself, so Core stays alive
  // when the destructor detaches the thread.
  thread_ = std::thread([core = core_] { Core::run(core); });
  std::lock_guard lock(core_->mutex);
  core_->worker_id = thread_.get_id();
}

// Gives the queue up to kShutdownLimit to drain, then stops the worker and drops what is left. It
// joins only an idle worker, since joining during a send could block for as long as the send does.
ErrorReporter::~ErrorReporter() {
  bool drained = flush(kShutdownLimit);
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->queue.clear();
    // Looks again under the lock: an event captured after flush returned may already be on its
    // way.
    drained = drained && !core_->sending;
  }
  core_->wake.notify_all();
  if (drained && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
  else
    thread_.detach();  // a hanging send ends with the process
}

// Setting a key again replaces its value, so keys stay unique. Events already queued keep the tags
// they were captured with.
void ErrorReporter::set_tag(std::string key, std::string value) {
  std::lock_guard lock(core_->mutex);
  for (auto& [k, v] : core_->tags)
    if (k == key) {
      v = std::move(value);
      return;
    }
  core_->tags.emplace_back(std::move(key), std::move(value));
}

// For example, "cannot read /home/u/a.txt: denied" becomes "cannot read a.txt: denied": the path
// ends at the blank, its trailing colon is set aside, the part after the last slash is kept and
// the colon is put back.
std::string strip_local_paths(std::string_view text) {
  // A path starts a word with "/" (or "~/") and runs to a blank, a quote or a bracket; it keeps
  // only its last part. Addresses ("https://...") are not words that start with a slash.
  std::string out;
  out.reserve(text.size());
  auto boundary = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '(' || c == '[' || c == '=' || c == ',';
  };
  auto ends = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == ')' || c == ']' || c == ',';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // A slash in the middle of a word does not start a path, so relative names such as "a/b" are
    // copied unchanged.
    bool starts = (i == 0 || boundary(text[i - 1])) &&
                  (text[i] == '/' || (text[i] == '~' && i + 1 < text.size() && text[i + 1] == '/'));
    if (!starts) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ends(text[end])) ++end;
    std::string_view path = text.substr(i, end - i);
    // A trailing ":" belongs to the sentence ("cannot read /a/b: ...").
    std::size_t colon = path.size();
    while (colon > 0 && path[colon - 1] == ':') --colon;
    std::string_view body = path.substr(0, colon);
    // Trailing slashes go first so that "/a/b/" yields "b" and not an empty name; a lone "/"
    // yields nothing.
    std::string_view last = body;
    while (!last.empty() && last.back() == '/') last.remove_suffix(1);
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
    out += last;
    out += path.substr(colon);
    i = end;
  }
  return out;
}

// Builds the event before taking the lock, then adds the tags and queues it. It returns nothing,
// so a report dropped because of stopping or a full queue is not signalled to the caller.
void ErrorReporter::capture_message(std::string raw_text, ReportLevel level) {
  // Native error texts name files by their full paths, which carry the user's name.
  std::string text = strip_local_paths(raw_text);
  ReportEvent e;
  e.event_id = random_event_id();
  e.timestamp = now_seconds();
  e.level = level;
  e.release = core_->release;
  e.message = std::move(text);
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    e.tags = core_->tags;
    // Under a flood of failures keep the earliest reports, which usually name the cause.
    if (core_->queue.size() >= kQueueLimit) return;
    core_->queue.push_back(std::move(e));
  }
  core_->wake.notify_one();
}

// Returns true once the queue is empty and no send is running, or false when the limit passes
// first. True does not mean the reports were delivered, since a failed send also ends the wait.
bool ErrorReporter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(core_->mutex);
  // The worker itself cannot wait for its own queue.
  if (std::this_thread::get_id() == core_->worker_id) return core_->queue.empty();
  return core_->idle.wait_for(lock, limit, [this] { return core_->queue.empty() && !core_->sending; });
}

// ---- The process-wide client ----

namespace {

std::mutex g_client_mutex;
std::shared_ptr<ErrorReporter> g_client;

// Hands out a share of the client, so it stays alive through the caller's use even if the guard
// lets go of it meanwhile.
std::shared_ptr<ErrorReporter> current_client() {
  std::lock_guard lock(g_client_mutex);
  return g_client;
}

}  // namespace

const std::string& release_name() {
  static const std::string name = std::string(kPackageName) + "@" + std::string(kPackageVersion);
  return name;
}

ErrorReportingGuard init_error_reporting(std::string_view dsn_text, const std::string& release,
                                         std::unique_ptr<ReportTransport> transport) {
  // An empty DSN turns reporting off without a log line; an unusable one is logged. Both give an
  // inactive guard, whose destructor leaves the client alone.
  if (dsn_text.empty()) return ErrorReportingGuard(false);
  auto dsn = Dsn::parse(dsn_text);
  if (!dsn) {
    // The DSN carries the project key: never logged.
    log_lib().error("[SENTRY] Error reporting is off: the configured DSN is not usable");
    return ErrorReportingGuard(false);
  }
  if (!transport) transport = make_report_transport();
  auto client = std::make_shared<ErrorReporter>(std::move(*dsn), release, std::move(transport));
  std::lock_guard lock(g_client_mutex);
  g_client = std::move(client);
  return ErrorReportingGuard(true);
}

// The client moves into a local declared outside the locked block, so a flush in its destructor
// runs after the mutex is released and does not block other threads in current_client.
ErrorReportingGuard::~ErrorReportingGuard() {
  if (!active_) return;
  std::shared_ptr<ErrorReporter> client;
  {
    std::lock_guard lock(g_client_mutex);
    client = std::move(g_client);
  }
  // The last holder's release flushes and closes it.
}

bool error_reporting_active() { return current_client() != nullptr; }

// Needs an installed client, so it has an effect only after a successful init_error_reporting;
// events captured earlier do not get these tags.
void configure_error_scope() {
  auto client = current_client();
  if (!client) return;
  client->set_tag("runtime", "c++");
  client->set_tag("app_version", std::string(kPackageVersion));
  client->set_tag("os", "linux");
  client->set_tag("arch", "x86_64");
}

void capture_message(const std::string& text, ReportLevel level) {
  if (auto client = current_client()) client->capture_message(text, level);
}

bool flush_error_reports(std::chrono::milliseconds limit) {
  auto client = current_client();
  // With no client there is nothing to wait for, which counts as flushed.
  return client ? client->flush(limit) : true;
}

// Writes to the log first and then queues the report, so the log has the text even when reporting
// is off.
void report_error(std::string_view context, std::string_view detail) {
  std::string text = std::string(context) + ": " + std::string(detail);
  try {
    log_lib().error("[SENTRY] {}", text);
  } catch (...) {
    // Reporting must never fail its caller.
  }
  capture_message(text, ReportLevel::Error);
}

}  // namespace quillory
