/*
 * Keeps the program's JSON store files in memory and writes changes back after a short delay.
 * Loading registers a store under a name and an id; a change alters its data and schedules a
 * write, which the writer thread performs when it falls due, or earlier when a save asks for it.
 * Unreadable files are set aside or removed, and failed writes are tried again with growing waits.
 * The maps and queues are guarded by mutex_ and each store's data by its own mutex; the two are
 * not held together, and files are read and written with mutex_ released.
 */
#include "plugins/store/store_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>
#include <utility>

#include "common/atomic_file.hpp"
#include "logging/logging.hpp"

namespace quillory {

namespace {

// Only the owner may read the files or enter the folder.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

std::string not_open_text(StoreId id) { return "store resource id " + std::to_string(id) + " is not open"; }

}  // namespace

// Nothing means the name is accepted. The comparison is exact, so a path with a folder in it or
// another spelling is refused.
std::optional<std::string> store_name_refusal(const std::string& name) {
  // The page names one of the program's own files, never anything else of the data folder.
  for (std::string_view own : kStoreFiles)
    if (name == own) return std::nullopt;
  // A name of 100 characters is shown as its first 80 and three dots, which keeps the refusal
  // short.
  std::string shown = name.size() > 80 ? name.substr(0, 80) + "..." : name;
  std::string known;
  for (std::string_view own : kStoreFiles) known += (known.empty() ? "" : ", ") + std::string(own);
  return "store path refused: \"" + shown + "\" is not a store file of this program (" + known + ")";
}

// The stamp is in UTC with fixed widths, so that copies sort by time as plain text: 1741338302123
// gives "20250307T090502.123". prune_set_asides checks this exact shape, so the two have to change
// together.
std::string corrupt_aside_name(const std::string& name, std::int64_t wall_ms) {
  std::time_t secs = static_cast<std::time_t>(wall_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(wall_ms % 1000));
  return name + ".corrupt-" + stamp;
}

// Without a background thread nothing is written on its own: changes wait for save_due, a save or
// a flush, and save_async writes on the caller's thread.
StoreService::StoreService(std::filesystem::path dir, Clock& clock, std::chrono::milliseconds debounce, bool background)
    : dir_(std::move(dir)), clock_(clock), debounce_(debounce) {
  if (background) writer_ = std::thread([this] { writer_loop(); });
}

// The order matters. Preloads use this object, so they end first; then the writer stops, and only
// after that is the remainder written, with no other thread of the service still at work.
StoreService::~StoreService() {
  std::vector<std::shared_future<Result<StoreId>>> reading;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, f] : preloads_) reading.push_back(f);
  }
  // The wait happens with mutex_ released, because a preload needs that mutex to register its
  // store.
  for (auto& f : reading) f.wait();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  // The process is ending: write everything, but nobody is left to hear the answers.
  flush_all(/*answer=*/false);
}

// Takes mutex_ itself to record a set-aside, so it must be called without it. With open_empty, a
// file that was moved aside or removed counts as an empty store; without it the caller gets an
// error and can keep what it has.
Result<Json> StoreService::read_file(const std::string& name, const std::filesystem::path& path, bool open_empty) {
  FileRead read = read_regular_file(path);
  std::string problem;
  Json parsed;
  switch (read.kind) {
    case FileRead::Kind::Missing:
      // A missing file is an empty store whatever open_empty says, so a reload after the file was
      // deleted empties the store too.
      return Json::object();
    case FileRead::Kind::Failed:
      log_lib().error("[STORE] Failed to read {}: {}", name, read.reason);
      return make_error("Failed to read store file " + name + ": cannot read " + name + ": " + read.reason);
    case FileRead::Kind::NotRegular:
      // A folder is nothing we wrote (the store files are files): refused, and left where it is.
      if (std::error_code ec;
          std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory) {
        log_lib().error("[STORE] Store file {} cannot be opened: it is a folder; left it as it is", name);
        return make_error("Store file " + name + " cannot be opened: it is a folder");
      }
      problem = read.reason;
      break;
    case FileRead::Kind::TooLarge: {
      // No copy larger than a store may be is kept: it could never be read back.
      std::error_code ec;
      // The entry has to go before an empty store is opened in its place; if it cannot be removed,
      // the open fails.
      std::filesystem::remove(path, ec);
      if (ec) {
        log_lib().error("[STORE] Store file {} cannot be read ({}) and could not be removed: {}", name, read.reason,
                        ec.message());
        return make_error("Store file " + name + " cannot be read: " + read.reason +
                          "; removing it failed: " + ec.message());
      }
      log_lib().error("[STORE] Store file {} cannot be read ({}); removed it, a copy that large is not kept", name,
                      read.reason);
      {
        std::lock_guard lock(mutex_);
        set_asides_.push_back({name, std::string(), read.reason});
      }
      if (open_empty) return Json::object();
      return make_error("Store file " + name + " cannot be read: " + read.reason + "; it was removed");
    }
    case FileRead::Kind::Text:
      try {
        parsed = Json::parse(read.text);
        // Valid JSON of another kind, such as [1, 2], is set aside as well, since the service
        // works with keys.
        if (!parsed.is_object()) problem = "it does not hold a JSON object";
      } catch (const Json::parse_error& e) {
        // The parser's own text quotes the file; the file may hold a sign-in session.
        problem = "it is not valid JSON (at byte " + std::to_string(e.byte) + ")";
      }
      break;
  }
  if (problem.empty()) return parsed;

  // Never overwrite what we could not read: keep it under a new name for the user. A link, FIFO or
  // device is renamed itself; what it points at is left alone.
  std::string aside = corrupt_aside_name(name, clock_.now_ms());
  std::filesystem::path aside_path = dir_ / aside;
  std::error_code ec;
  // A rename would silently replace an existing file, so a free name is sought first: the plain
  // stamp, then "-1", "-2" and so on. The link itself is examined, so a dangling one also counts
  // as taken.
  for (int n = 1; std::filesystem::symlink_status(aside_path, ec).type() != std::filesystem::file_type::not_found; ++n)
    aside_path = dir_ / (aside + "-" + std::to_string(n));
  std::filesystem::rename(path, aside_path, ec);
  if (ec) {
    log_lib().error("[STORE] Store file {} cannot be read ({}) and could not be moved aside: {}", name, problem,
                    ec.message());
    return make_error("Store file " + name + " cannot be read: " + problem +
                      "; moving it aside failed: " + ec.message());
  }
  log_lib().error("[STORE] Store file {} cannot be read ({}); moved it aside to {}", name, problem,
                  aside_path.filename().string());
  {
    std::lock_guard lock(mutex_);
    set_asides_.push_back({name, aside_path.string(), problem});
  }
  if (open_empty) return Json::object();
  return make_error("Store file " + name + " cannot be read: " + problem + "; it was moved aside to " +
                    aside_path.filename().string());
}

// Does nothing for a name that is already open or being read. The future is shared so that several
// loads and the destructor can wait for the same read.
void StoreService::preload(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (preloads_.contains(name) || by_name_.contains(name)) return;
  preloads_[name] = std::async(std::launch::async, [this, name] { return load_now(name); }).share();
}

Result<StoreId> StoreService::load(const std::string& name) {
  std::shared_future<Result<StoreId>> pending;
  {
    std::lock_guard lock(mutex_);
    if (auto it = preloads_.find(name); it != preloads_.end()) pending = it->second;
  }
  if (pending.valid()) {
    // This blocks until the preload ends. A successful one stays in the map and answers later
    // loads at once.
    auto r = pending.get();
    if (r) return r;
    // A preload that failed is tried again, as any open is.
    std::lock_guard lock(mutex_);
    preloads_.erase(name);
  }
  return load_now(name);
}

// Hands the list over and leaves an empty one, so each set-aside is reported once.
std::vector<StoreSetAside> StoreService::take_set_asides() {
  std::lock_guard lock(mutex_);
  return std::exchange(set_asides_, {});
}

// A store counts as failed from its first failed write until a later write of it succeeds.
bool StoreService::has_failed_writes() const {
  std::lock_guard lock(mutex_);
  return !failed_.empty();
}

Result<StoreId> StoreService::load_now(const std::string& name) {
  if (auto refusal = store_name_refusal(name)) return make_error(*refusal);
  {
    std::lock_guard lock(mutex_);
    if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  }
  auto store = std::make_shared<Store>();
  store->name = name;
  store->path = dir_ / name;
  auto data = read_file(name, store->path, /*open_empty=*/true);
  // Runs after the read, so a copy just made is counted among the newest, and also when the read
  // failed.
  prune_set_asides(name);
  if (!data) return make_error(data.error());
  store->data = std::move(*data);
  std::lock_guard lock(mutex_);
  // Two opens of one name may race; the first one registered wins.
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  // The id is given and both maps are filled under one lock, so a store found by name can also be
  // found by id.
  StoreId id = next_id_++;
  store->id = id;
  by_name_[name] = id;
  by_id_[id] = store;
  return id;
}

void StoreService::prune_set_asides(const std::string& name) {
  // Our copies only: "<name>.corrupt-" + a stamp of corrupt_aside_name, perhaps "-<n>" after it.
  const std::string prefix = name + ".corrupt-";
  constexpr std::size_t kStampLength = 19;  // 20250307T090502.123
  struct Copy {
    std::string stamp;
    unsigned long n = 0;
    std::string file;
  };
  std::vector<Copy> copies;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    std::string file = entry.path().filename().string();
    // The length check comes first because the fixed positions 8 and 15 of the stamp are read
    // below.
    if (!file.starts_with(prefix) || file.size() < prefix.size() + kStampLength) continue;
    std::string stamp = file.substr(prefix.size(), kStampLength);
    std::string rest = file.substr(prefix.size() + kStampLength);
    bool ours = stamp[8] == 'T' && stamp[15] == '.';
    for (std::size_t i = 0; i < stamp.size() && ours; ++i)
      if (i != 8 && i != 15 && (stamp[i] < '0' || stamp[i] > '9')) ours = false;
    if (!rest.empty())
      ours = ours && rest.size() > 1 && rest.size() < 10 && rest[0] == '-' &&
             rest.find_first_not_of("0123456789", 1) == std::string::npos;
    // A folder under such a name is left alone: we never move folders aside.
    if (!ours || entry.symlink_status(ec).type() == std::filesystem::file_type::directory) continue;
    // The suffix has at most eight digits here, so the conversion cannot overflow. It is compared
    // as a number, which puts "-10" after "-2"; a copy without a suffix counts as 0, the oldest of
    // its stamp.
    copies.push_back({stamp, rest.empty() ? 0 : std::stoul(rest.substr(1)), file});
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return std::tie(b.stamp, b.n) < std::tie(a.stamp, a.n);
  });  // newest first
  std::size_t kept = 0;
  for (const auto& copy : copies) {
    const auto path = dir_ / copy.file;
    struct stat st {};
    // The entry's own size is measured, not that of a link's target. A copy over the limit is
    // removed however new it is and takes none of the kept places.
    const bool too_large = ::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kReadLimitBytes;
    if (!too_large && kept < kKeptSetAsides) {
      ++kept;
      continue;
    }
    if (!std::filesystem::remove(path, ec) || ec) continue;
    if (too_large)
      log_lib().info("[STORE] Removed {}: a set-aside copy larger than {} MiB is not kept", copy.file,
                     kReadLimitBytes >> 20);
    else
      log_lib().info("[STORE] Removed {}: only the {} newest set-aside copies of {} are kept", copy.file,
                     kKeptSetAsides, name);
  }
}

// Knows registered stores only; a file whose preload is still running is not found yet.
std::optional<StoreId> StoreService::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

// The shared pointer lets the caller go on with the store after mutex_ is released.
Result<StoreService::StorePtr> StoreService::lookup(StoreId id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return make_error(not_open_text(id));
  return it->second;
}

Result<std::pair<Json, bool>> StoreService::get(StoreId id, const std::string& key) const {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  std::lock_guard lock((*s)->mutex);
  auto it = (*s)->data.find(key);
  if (it == (*s)->data.end()) return std::pair<Json, bool>{nullptr, false};
  return std::pair<Json, bool>{*it, true};
}

VoidResult StoreService::set(StoreId id, const std::string& key, Json value) {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  {
    std::lock_guard lock((*s)->mutex);
    (*s)->data[key] = std::move(value);
  }
  // The store's own mutex is released before scheduling, which takes mutex_.
  schedule(*s);
  return {};
}

Result<bool> StoreService::remove(StoreId id, const std::string& key) {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  bool existed;
  {
    std::lock_guard lock((*s)->mutex);
    existed = (*s)->data.erase(key) > 0;
  }
  // Removing a key that was not there changes nothing, so it causes no write.
  if (existed) schedule(*s);
  return existed;
}

Result<bool> StoreService::has(StoreId id, const std::string& key) const {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  std::lock_guard lock((*s)->mutex);
  return (*s)->data.contains(key);
}

Result<Json> StoreService::keys(StoreId id) const {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  std::lock_guard lock((*s)->mutex);
  Json out = Json::array();
  for (auto it = (*s)->data.begin(); it != (*s)->data.end(); ++it) out.push_back(it.key());
  return out;
}

Result<Json> StoreService::values(StoreId id) const {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  std::lock_guard lock((*s)->mutex);
  Json out = Json::array();
  for (const auto& v : (*s)->data) out.push_back(v);
  return out;
}

Result<Json> StoreService::entries(StoreId id) const {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  std::lock_guard lock((*s)->mutex);
  Json out = Json::array();
  // The store {"a": 1, "b": 2} gives [["a", 1], ["b", 2]].
  for (auto it = (*s)->data.begin(); it != (*s)->data.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
  return out;
}

Result<std::size_t> StoreService::length(StoreId id) const {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  std::lock_guard lock((*s)->mutex);
  return (*s)->data.size();
}

VoidResult StoreService::clear(StoreId id) {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  {
    std::lock_guard lock((*s)->mutex);
    (*s)->data = Json::object();
  }
  schedule(*s);
  return {};
}

// Stores are opened without defaults, so a reset empties the store like a clear.
VoidResult StoreService::reset(StoreId id) { return clear(id); }

// A failed read returns before the data is touched, so the store keeps its content and its pending
// write.
VoidResult StoreService::reload(StoreId id) {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  auto data = read_file((*s)->name, (*s)->path, /*open_empty=*/false);
  prune_set_asides((*s)->name);
  if (!data) return make_error(data.error());
  {
    std::lock_guard lock((*s)->mutex);
    (*s)->data = std::move(*data);
  }
  // What is in memory now is what the file holds.
  std::lock_guard lock(mutex_);
  unschedule_locked(id);
  return {};
}

void StoreService::schedule(const StorePtr& store) {
  auto now = clock_.steady_now();
  {
    std::lock_guard lock(mutex_);
    // The first unsaved change keeps its time while later ones push the write back, which bounds
    // the delay. If debounce_ were 100 ms and kMaxWriteDelay 1 s, a change every 50 ms would still
    // be written 1 s after the first.
    auto first = first_unsaved_.try_emplace(store->id, now).first->second;
    due_[store->id] = std::min(now + debounce_, first + std::max(debounce_, kMaxWriteDelay));
  }
  wake_.notify_all();
}

// The caller holds mutex_. Both entries go together: a leftover first time would make the next
// change look old and cut its delay short.
void StoreService::unschedule_locked(StoreId id) {
  due_.erase(id);
  first_unsaved_.erase(id);
}

VoidResult StoreService::write(const StorePtr& store) {
  // Writes of one file never overlap, and each takes its snapshot inside the write lock, so the
  // file always ends with the newest content.
  std::lock_guard write_lock(store->write_mutex);
  std::string text;
  {
    std::lock_guard lock(store->mutex);
    // Text that is not valid UTF-8 gets replacement characters; the default handling would throw
    // and leave the store unsaved.
    text = store->data.dump(2, ' ', false, Json::error_handler_t::replace);
  }
  VoidResult s = ensure_dir(dir_, kDirMode);
  if (s) s = write_file_atomically(store->path, text, kFileMode);
  written(store, s);
  return s;
}

// Called after each write, good or bad, to keep the retry state and wake the writer when its
// schedule may have changed.
void StoreService::written(const StorePtr& store, const VoidResult& outcome) {
  bool first_failure = false;
  bool recovered = false;
  {
    std::lock_guard lock(mutex_);
    auto now = clock_.steady_now();
    auto failed = failed_.find(store->id);
    if (!outcome) {
      // Kept in memory and tried again, so it reaches the disk without waiting for the next change.
      first_failure = failed == failed_.end();
      // The wait doubles with each failure in a row: kFirstRetry, then two and four times that, up
      // to kMaxRetry.
      auto wait = first_failure ? kFirstRetry : std::min(failed->second * 2, kMaxRetry);
      failed_[store->id] = wait;
      // A time already set by a change made during the write is kept. While stopping, no retry is
      // planned, as the writer will not run again.
      if (!stopping_) due_.try_emplace(store->id, now + wait);
    } else {
      recovered = failed != failed_.end();
      if (recovered) failed_.erase(failed);
      // The disk takes writes again: what failed before goes now, not at its next try.
      for (const auto& [id, wait] : failed_) due_[id] = now;
    }
  }
  // Only the first failure in a row is logged, so a full disk does not fill the log with retries.
  if (first_failure) log_lib().error("[STORE] Failed to save {}: {}", store->name, outcome.error());
  if (recovered) log_lib().info("[STORE] Saved {} again after a failed write", store->name);
  if (recovered || !outcome) wake_.notify_all();
}

VoidResult StoreService::save(StoreId id) {
  auto s = lookup(id);
  if (!s) return make_error(s.error());
  {
    std::lock_guard lock(mutex_);
    // Unscheduling comes before the write, so a change made while the write runs schedules its
    // own; done afterwards, it would drop that change's write.
    unschedule_locked(id);
  }
  return write(*s);
}

// The answer comes on the caller's thread when the id is not open or there is no writer, otherwise
// from the thread that performs the write.
void StoreService::save_async(StoreId id, std::function<void(VoidResult)> done) {
  auto s = lookup(id);
  if (!s) {
    done(make_error(s.error()));
    return;
  }
  if (!writer_.joinable()) {
    done(save(id));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    unschedule_locked(id);
    requests_.emplace_back(*s, std::move(done));
  }
  wake_.notify_all();
}

void StoreService::save_due(std::chrono::steady_clock::time_point now) {
  std::vector<StorePtr> ready;
  {
    std::lock_guard lock(mutex_);
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second <= now) {
        ready.push_back(by_id_.at(it->first));
        // The next change then starts a new delay of its own.
        first_unsaved_.erase(it->first);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Written with mutex_ released, because the outcome is recorded under it.
  for (const auto& s : ready) (void)write(s);
}

void StoreService::flush() { flush_all(/*answer=*/true); }

// Writes pending changes before their time, then the queued save requests. Without answer the
// requests are still written, but their callbacks are not called.
void StoreService::flush_all(bool answer) {
  std::vector<StorePtr> ready;
  std::vector<std::pair<StorePtr, std::function<void(VoidResult)>>> requests;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, when] : due_) ready.push_back(by_id_.at(id));
    due_.clear();
    first_unsaved_.clear();
    // Taking the whole queue under the lock keeps the writer from serving the same requests again.
    requests.swap(requests_);
  }
  for (const auto& s : ready) (void)write(s);
  for (auto& [s, done] : requests) {
    auto r = write(s);
    if (answer) done(std::move(r));
  }
}

void StoreService::writer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!requests_.empty()) {
      // Requests go ahead of scheduled writes. The lock is released while they are written and
      // answered, so a callback may use the service again; what is queued meanwhile is picked up
      // by the next round.
      auto requests = std::move(requests_);
      requests_.clear();
      lock.unlock();
      for (auto& [s, done] : requests) done(write(s));
      lock.lock();
      continue;
    }
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    // The map is ordered by store id, not by time, so the earliest entry has to be searched for.
    auto next = due_.begin()->second;
    for (const auto& [id, when] : due_) next = std::min(next, when);
    auto now = clock_.steady_now();
    if (next > now) {
      // A new change, a request or the stop ends this wait early, and the loop then works out
      // everything afresh. Whatever is left when it stops is written by the destructor.
      wake_.wait_for(lock, next - now);
      continue;
    }
    lock.unlock();
    save_due(now);
    lock.lock();
  }
}

}  // namespace quillory
