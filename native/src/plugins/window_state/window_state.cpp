/*
 * Keeps window geometry and flags across runs in one JSON file. The store holds two maps under
 * mutex_: states_, what was loaded or last saved for each label, and normal_, the last geometry
 * seen while a window was neither maximized nor fullscreen. Move and resize events feed normal_, a
 * save merges it with the window's present state, and a restore applies the saved values after
 * fitting them to the monitors. The plugin loads the file before it restores any window, and its
 * commands fail until initialize has made the store.
 */
#include "plugins/window_state/window_state.hpp"

#include "common/atomic_file.hpp"
#include "plugins/window_state/fit_on_screen.hpp"
#include "shell/api/args.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace quillory {

namespace fs = std::filesystem;
namespace f = window_state_flags;

// The keys must match those read in saved_state_from_json: all but prev_x and prev_y are required
// there, so renaming one would make existing entries unreadable.
Json to_json(const SavedWindowState& s) {
  return Json{{"width", s.width},
              {"height", s.height},
              {"x", s.x},
              {"y", s.y},
              {"prev_x", s.prev_x},
              {"prev_y", s.prev_y},
              {"maximized", s.maximized},
              {"visible", s.visible},
              {"decorated", s.decorated},
              {"fullscreen", s.fullscreen}};
}

namespace {

// Answers false and leaves the output untouched when the key is absent or the value is no integer,
// so the caller can choose a fallback.
template <class T>
bool read_int(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    // The JSON library parses negative numbers as signed, so -1 is refused here instead of
    // wrapping to a huge width.
    if (!it->is_number_unsigned()) return false;
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
  } else {
    auto v = it->get<std::int64_t>();
    // Checked at 64 bits before narrowing: 2147483648 does not fit a 32-bit position and is
    // refused, not wrapped to a negative one.
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
  }
  return true;
}

bool read_bool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::string timestamp_suffix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // Local time to the second, 15 characters for a four-digit year, which fits the buffer with its
  // terminator.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

std::optional<SavedWindowState> saved_state_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  SavedWindowState s;
  // All or nothing: one missing or mistyped key drops the whole entry, so a window is never
  // restored from half a state.
  bool ok = read_int(j, "width", s.width) && read_int(j, "height", s.height) && read_int(j, "x", s.x) &&
            read_int(j, "y", s.y) && read_bool(j, "maximized", s.maximized) && read_bool(j, "visible", s.visible) &&
            read_bool(j, "decorated", s.decorated) && read_bool(j, "fullscreen", s.fullscreen);
  if (!ok) return std::nullopt;
  // Older files may lack the pre-maximize position: it is then the position itself.
  if (!read_int(j, "prev_x", s.prev_x)) s.prev_x = s.x;
  if (!read_int(j, "prev_y", s.prev_y)) s.prev_y = s.y;
  return s;
}

WindowStateStore::WindowStateStore(fs::path file, std::vector<std::string> labels, ErrorSink on_error)
    : file_(std::move(file)), labels_(std::move(labels)), on_error_(std::move(on_error)) {}

void WindowStateStore::load() {
  // Read before the window exists: never a FIFO, a device or a link, and nothing of a size no
  // window state has.
  constexpr std::uint64_t kLimit = 1 << 20;
  FileRead read = read_regular_file(file_, kLimit);
  if (read.kind == FileRead::Kind::Missing || read.kind == FileRead::Kind::Failed) return;  // no saved state yet
  // A file that was refused without being read becomes a discarded value, so it takes the same
  // path as broken JSON, with the reader's reason as the explanation.
  Json j = read.kind == FileRead::Kind::Text ? Json::parse(read.text, nullptr, false) : Json(Json::value_t::discarded);
  if (j.is_discarded() || !j.is_object()) {
    const std::string problem = read.kind == FileRead::Kind::Text ? "not valid JSON" : read.reason;
    // Never overwrite what cannot be read: keep it beside, under a dated name.
    fs::path aside = file_;
    aside += ".corrupt-" + timestamp_suffix();
    std::error_code ec;
    // The new name is in the same directory, so this is a plain rename. A failure is put into the
    // message and does not stop the start; the store then begins empty.
    fs::rename(file_, aside, ec);
    if (on_error_)
      on_error_("[WINDOW_STATE] Failed to read " + std::string(kWindowStateFileName),
                ec ? problem + ", and it could not be moved aside: " + ec.message()
                   : problem + "; moved aside as " + aside.filename().string());
    return;
  }
  std::lock_guard lock(mutex_);
  // An unusable entry is skipped by itself, and the other windows keep theirs.
  for (auto& [label, value] : j.items())
    if (auto s = saved_state_from_json(value)) states_[label] = *s;
}

// Maximized and fullscreen geometry is ignored so that normal_ keeps the size and place to return
// to. The window is queried before the lock is taken.
void WindowStateStore::track(Window& window) {
  auto maximized = window.is_maximized();
  auto fullscreen = window.is_fullscreen();
  if ((maximized && *maximized) || (fullscreen && *fullscreen)) return;
  auto g = window.geometry();
  if (!g) return;
  std::lock_guard lock(mutex_);
  normal_[window.label()] = *g;
}

std::optional<SavedWindowState> WindowStateStore::cached(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// Starts from the earlier state, so whatever the flags leave out keeps its saved value. Example
// with all flags: a window of 1200 by 800 at 100,50 is maximized to 1920 by 1040 at 0,0. Saved are
// width 1200, height 800, x 0, y 0, prev_x 100, prev_y 50 and maximized true, and restore_state
// then uses the prev pair.
SavedWindowState WindowStateStore::capture(Window& window, std::uint32_t flags, const SavedWindowState* before) const {
  SavedWindowState s = before ? *before : SavedWindowState{};
  bool maximized = window.is_maximized().value_or(false);
  bool fullscreen = window.is_fullscreen().value_or(false);
  std::optional<WindowGeometry> normal;
  {
    std::lock_guard lock(mutex_);
    if (auto it = normal_.find(window.label()); it != normal_.end()) normal = it->second;
  }
  auto current = window.geometry();
  // The live geometry is more recent than the last event, but it only counts as normal when the
  // window is neither maximized nor fullscreen.
  if (current && !maximized && !fullscreen) normal = *current;
  if (flags & f::kMaximized) s.maximized = maximized;
  if (flags & f::kFullscreen) s.fullscreen = fullscreen;
  if (flags & f::kVisible) s.visible = window.is_visible().value_or(false);
  if (flags & f::kDecorations) s.decorated = window.is_decorated().value_or(false);
  // Without a known, non-zero normal size the earlier width and height stay, since restore_state
  // ignores zero sizes.
  if ((flags & f::kSize) && normal && normal->width > 0 && normal->height > 0) {
    s.width = normal->width;
    s.height = normal->height;
  }
  if (flags & f::kPosition) {
    if (current) {
      s.x = current->x;
      s.y = current->y;
    }
    if (normal) {
      s.prev_x = normal->x;
      s.prev_y = normal->y;
    }
  }
  return s;
}

VoidResult WindowStateStore::save_window_state(AppHandle& app, std::uint32_t flags) {
  for (const auto& label : labels_) {
    auto window = app.get_window(label);
    // A window that is not open keeps its earlier state, which is written out again below.
    if (!window) continue;
    auto before = cached(label);
    SavedWindowState s = capture(*window, flags, before ? &*before : nullptr);
    // Taken only after cached and capture, which lock the same mutex, and released at the end of
    // each round because write_file locks it as well.
    std::lock_guard lock(mutex_);
    states_[label] = s;
  }
  return write_file();
}

VoidResult WindowStateStore::write_file() const {
  Json j = Json::object();
  {
    // Held only while the states are copied into JSON, so other threads do not wait for the disk.
    std::lock_guard lock(mutex_);
    for (const auto& [label, s] : states_) j[label] = to_json(s);
  }
  return write_file_atomically(file_, j.dump(2), 0600);
}

VoidResult WindowStateStore::restore_state(Window& window, std::uint32_t flags) {
  auto saved = cached(window.label());
  if (!saved) return {};  // nothing saved for this window yet
  const SavedWindowState& s = *saved;
  if (flags & f::kDecorations)
    if (auto r = window.set_decorated(s.decorated); !r) return r;
  auto g = window.geometry();
  if (!g) return make_error(g.error());
  // Starts from the present geometry, so a size or position that is not asked for, or not saved,
  // stays as it is.
  WindowGeometry target = *g;
  if ((flags & f::kSize) && s.width > 0 && s.height > 0) {
    target.width = s.width;
    target.height = s.height;
  }
  if (flags & f::kPosition) {
    // A maximized window goes back to where it was before maximizing when it is restored later.
    target.x = s.maximized ? s.prev_x : s.x;
    target.y = s.maximized ? s.prev_y : s.y;
  }
  if (flags & (f::kSize | f::kPosition)) {
    // The screen may have shrunk or lost a monitor since the state was saved.
    const WindowGeometry minimum = window.minimum_size();
    target = fit_on_screen(target, window.monitor_work_areas(), minimum.width, minimum.height);
    if (auto r = window.set_geometry(target); !r) return r;
  }
  {
    // Recorded before maximizing below, so that a later save of the maximized window still knows
    // its normal size and place. It holds the fitted values, not the saved ones.
    std::lock_guard lock(mutex_);
    normal_[window.label()] = target;
  }
  // This and the two steps below only switch a state on. A saved false leaves the window as it is:
  // it is not unmaximized, taken out of fullscreen or hidden.
  if ((flags & f::kMaximized) && s.maximized)
    if (auto r = window.set_maximized(true); !r) return r;
  if ((flags & f::kFullscreen) && s.fullscreen)
    if (auto r = window.set_fullscreen(true); !r) return r;
  if ((flags & f::kVisible) && s.visible)
    if (auto r = window.show(); !r) return r;
  return {};
}

// ---- The plugin ----

WindowStatePlugin::WindowStatePlugin(WindowStateStore::ErrorSink on_error, std::vector<std::string> labels)
    : on_error_(std::move(on_error)), labels_(std::move(labels)) {}

void WindowStatePlugin::register_commands(CommandRegistry& registry) {
  registry.add(name(), "filename", [](Invocation inv) { inv.respond(Reply::json(kWindowStateFileName)); });
  registry.add(name(), "save_window_state", [this](Invocation inv) {
    auto flags = Args(inv.args, "save_window_state", Args::Shown::AsJson).u32("flags");
    if (!flags) return inv.respond(Reply::fail(flags.failure()));
    // Both are set in initialize; a call before that gets an answer instead of reaching a null
    // store.
    if (!store_ || !app_) return inv.respond(Reply::fail("the window-state service is not started"));
    inv.respond(Reply::from(store_->save_window_state(*app_, *flags)));
  });
  // Any open window can be named, not only those in labels_. One without a saved state is answered
  // as a success and left unchanged.
  registry.add(name(), "restore_state", [this](Invocation inv) {
    const Args args(inv.args, "restore_state", Args::Shown::AsJson);
    auto label = args.string("label");
    if (!label) return inv.respond(Reply::fail(label.failure()));
    auto flags = args.u32("flags");
    if (!flags) return inv.respond(Reply::fail(flags.failure()));
    if (!store_ || !app_) return inv.respond(Reply::fail("the window-state service is not started"));
    auto window = app_->get_window(*label);
    if (!window) return inv.respond(Reply::fail("window not found"));
    inv.respond(Reply::from(store_->restore_state(*window, *flags)));
  });
}

VoidResult WindowStatePlugin::initialize(AppHandle& app) {
  app_ = &app;
  store_ = std::make_shared<WindowStateStore>(app.app_data_dir() / kWindowStateFileName, labels_, on_error_);
  // Must come before the loop, as restore_state reads only what is already in memory.
  store_->load();
  for (const auto& label : labels_) {
    auto window = app.get_window(label);
    if (!window) continue;
    // Comes before the restore, which returns early when nothing is saved; the window's starting
    // geometry is then already known to a later save.
    store_->track(*window);
    // A failure is reported and the loop goes on, so one window cannot keep the others from being
    // restored or the plugin from starting.
    if (auto r = store_->restore_state(*window, window_state_flags::kAll); !r && on_error_)
      on_error_("[WINDOW_STATE] Failed to restore the saved state of window " + label, r.error());
  }
  // Shares ownership of the store, so other code can reach it through the app as a service.
  app.manage<WindowStateService>(store_);
  return {};
}

void WindowStatePlugin::on_window_event(AppHandle&, Window& window, const WindowEvent& event) {
  // Events can arrive before initialize has made the store. Later ones only update memory; the
  // file is written by save_window_state.
  if (!store_) return;
  if (event.kind == WindowEventKind::Moved || event.kind == WindowEventKind::Resized) store_->track(window);
}

}  // namespace quillory
