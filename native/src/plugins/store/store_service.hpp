#pragma once
// Key-value store files in the program's data folder: one store per file name, kept in memory,
// written whole (pretty-printed JSON) a short while after the last change, never later than a fixed
// limit after the first unsaved one, and on request.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/api/clock.hpp"
#include "shell/api/ipc.hpp"
#include "shell/api/result.hpp"

namespace quillory {

using StoreId = std::uint64_t;

// The page's store file (its settings, pinned entries, prompts and sign-in session).
inline constexpr std::string_view kAppStoreFile = "app-store.json";
// The sync state: the device id and the changes waiting to be written.
inline constexpr std::string_view kSyncStoreFile = "sync.json";
// Every store file there is: the page can open these and nothing else of the data folder (which
// also holds the web engine's data, the window state and set-aside copies).
inline constexpr std::array<std::string_view, 2> kStoreFiles = {kAppStoreFile, kSyncStoreFile};

// How many copies of one store file that could not be read are kept (the newest).
inline constexpr std::size_t kKeptSetAsides = 3;

// Nothing when `name` is one of kStoreFiles; otherwise the refusal text.
std::optional<std::string> store_name_refusal(const std::string& name);

// The name a file that could not be read is moved to: "<name>.corrupt-20250307T090502.123".
std::string corrupt_aside_name(const std::string& name, std::int64_t wall_ms);

// A store file that could not be read and was moved aside (or removed); the store started empty.
struct StoreSetAside {
  std::string file;      // "app-store.json"
  std::string moved_to;  // the full path of the kept copy; empty when the file was too large to keep
  std::string reason;    // "it is not valid JSON (at byte 17)", "it is a FIFO", ...
};

class StoreService {
 public:
  static constexpr std::chrono::milliseconds kDefaultDebounce{100};
  // A store with changes is written at the latest this long after the first of them (or after the
  // debounce, when that is longer): a steady run of changes must not keep them all off the disk.
  static constexpr std::chrono::milliseconds kMaxWriteDelay{200};
  // A write that failed (disk full, read-only folder) is tried again after this, then twice as
  // long each time up to kMaxRetry; a write that succeeds meanwhile tries every failed store again at once.
  static constexpr std::chrono::milliseconds kFirstRetry{2000};
  static constexpr std::chrono::milliseconds kMaxRetry{60000};

  // `background`: write due stores on a thread of our own; without it the owner calls save_due.
  StoreService(std::filesystem::path dir, Clock& clock, std::chrono::milliseconds debounce = kDefaultDebounce,
               bool background = true);
  // Writes every change that is still waiting for its debounce.
  ~StoreService();
  StoreService(const StoreService&) = delete;
  StoreService& operator=(const StoreService&) = delete;

  // Opens (or finds the open) store of the file; a missing file is an empty store. A file that is
  // not a JSON object (or not a regular file) is moved aside, one larger than kReadLimitBytes is
  // removed; the store opens empty and the move is kept for take_set_asides. Of the copies set
  // aside only the kKeptSetAsides newest stay. The open fails for a name not in kStoreFiles, for a
  // folder in the file's place (left as it is) and when the file can neither be read nor moved aside.
  Result<StoreId> load(const std::string& name);
  // Starts load(name) on a thread of its own; a later load of that name waits for it.
  void preload(const std::string& name);
  // The files moved aside since the last call.
  std::vector<StoreSetAside> take_set_asides();
  // Whether the last write of some store failed and is waiting to be tried again.
  bool has_failed_writes() const;
  std::optional<StoreId> find(const std::string& name) const;

  // [value, exists]
  Result<std::pair<Json, bool>> get(StoreId id, const std::string& key) const;
  VoidResult set(StoreId id, const std::string& key, Json value);
  Result<bool> remove(StoreId id, const std::string& key);
  Result<bool> has(StoreId id, const std::string& key) const;
  Result<Json> keys(StoreId id) const;
  Result<Json> values(StoreId id) const;
  Result<Json> entries(StoreId id) const;  // [[key, value], ...]
  Result<std::size_t> length(StoreId id) const;
  VoidResult clear(StoreId id);
  VoidResult reset(StoreId id);
  // Reads the file again, replacing what is in memory.
  VoidResult reload(StoreId id);

  // Writes the store now (on the calling thread).
  VoidResult save(StoreId id);
  // Writes the store on the writer thread and reports there (at once without a writer thread).
  void save_async(StoreId id, std::function<void(VoidResult)> done);

  // Writes every store whose debounce ended at or before `now`.
  void save_due(std::chrono::steady_clock::time_point now);
  // Writes every store with a change still waiting (and those asked to save).
  void flush();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Store {
    StoreId id = 0;
    std::string name;
    std::filesystem::path path;
    mutable std::mutex mutex;  // data
    Json data = Json::object();
    std::mutex write_mutex;  // one write of this file at a time
  };
  using StorePtr = std::shared_ptr<Store>;

  Result<StorePtr> lookup(StoreId id) const;
  // `open_empty`: a file moved aside opens as an empty store (load) rather than failing (reload).
  Result<Json> read_file(const std::string& name, const std::filesystem::path& path, bool open_empty);
  Result<StoreId> load_now(const std::string& name);
  // Removes the set-aside copies of `name` beyond the newest kKeptSetAsides and those too large to read.
  void prune_set_asides(const std::string& name);
  void schedule(const StorePtr& store);
  // Takes the store off the debounce: a write is about to take what it holds. Under mutex_.
  void unschedule_locked(StoreId id);
  VoidResult write(const StorePtr& store);
  // Keeps the failed-write bookkeeping: retries, and the rewrite of failed stores after a success.
  void written(const StorePtr& store, const VoidResult& outcome);
  void writer_loop();
  void flush_all(bool answer);

  std::filesystem::path dir_;
  Clock& clock_;
  std::chrono::milliseconds debounce_;

  mutable std::mutex mutex_;  // the tables below and the writer's queue
  std::condition_variable wake_;
  std::map<std::string, StoreId> by_name_;
  std::map<StoreId, StorePtr> by_id_;
  std::map<StoreId, std::chrono::steady_clock::time_point> due_;
  // When the oldest change that no write has taken yet was made, per store.
  std::map<StoreId, std::chrono::steady_clock::time_point> first_unsaved_;
  std::map<StoreId, std::chrono::milliseconds> failed_;  // stores whose last write failed: the next wait
  std::vector<StoreSetAside> set_asides_;
  std::map<std::string, std::shared_future<Result<StoreId>>> preloads_;
  std::vector<std::pair<StorePtr, std::function<void(VoidResult)>>> requests_;
  StoreId next_id_ = 1;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace quillory
