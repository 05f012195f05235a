/*
 * Makes the program the desktop's handler for a link scheme. register_scheme_handler_if_missing()
 * asks GIO for an existing handler, writes the desktop entry if there is none on disk, then has
 * set_default_scheme_handler() name that entry in the person's association file. That file is
 * loaded, changed in memory and replaced as a whole, so other associations in it survive. Failures
 * end the registration with a log line and do not reach the caller.
 */
#include "plugins/deep_link/scheme_handler.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <span>

#include <filesystem>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/glib_ptr.hpp"
#include "logging/logging.hpp"
#include "plugins/autostart/desktop_entry.hpp"

namespace quillory {

// The MimeType line must spell the same x-scheme-handler type that is later written to the
// association file, since that type ties the two together.
std::string scheme_handler_entry_text(std::string_view program, std::string_view scheme) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Quillory\n"
         "GenericName=Clipboard Manager\n"
         "Comment=Clipboard history with pinned entries and Smart Paste\n"
         "Exec=" +
         desktop_exec_line(program, {}, "%u") +
         "\n"
         "Icon=quillory\n"
         "Terminal=false\n"
         "Categories=Utility;\n"
         "MimeType=x-scheme-handler/" +
         std::string(scheme) +
         ";\n"
         // KWin lets only the programs whose entry asks for it type through its fake input (the
         // paste keystroke in a Plasma session).
         "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management\n";
}

namespace {

// The file the person keeps their associations in: a link is followed to its target, so their link
// stays a link. Refused (and left alone) when it is no regular file of theirs.
Result<std::filesystem::path> association_file(const std::filesystem::path& mimeapps) {
  // lstat() looks at the link itself, where stat() would follow it. A missing file also returns
  // its own path, so that it can be created later.
  struct stat lst {};
  if (::lstat(mimeapps.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return mimeapps;
  std::error_code ec;
  // Resolves a whole chain of links and fails when the final target does not exist.
  auto target = std::filesystem::canonical(mimeapps, ec);
  if (ec) return make_error(mimeapps.string() + " is a link to nothing (" + ec.message() + "); it was left alone");
  return target;
}

}  // namespace

// Sets the default for one type and also lists the entry among the type's added associations.
// Repeating the call changes neither, as the default is overwritten with the same value and a
// listed entry is not added twice.
VoidResult set_default_scheme_handler(const std::filesystem::path& mimeapps, const std::string& mime,
                                      const std::string& desktop_id) {
  auto file = association_file(mimeapps);
  if (!file) return make_error(file.error());
  struct stat st {};
  bool exists = ::stat(file->c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return make_error(file->string() + " is not a regular file; it was left alone");
  if (exists && st.st_uid != ::geteuid())
    return make_error(file->string() + " belongs to another user; it was left alone");
  GKeyFilePtr kf(g_key_file_new());
  GError* err = nullptr;
  // A missing file starts empty; an unreadable one is left alone rather than replaced.
  if (exists &&
      !g_key_file_load_from_file(kf.get(), file->c_str(), static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), &err))
    return make_error("cannot read " + file->string() + ": " + take_error(err));
  g_key_file_set_string(kf.get(), "Default Applications", mime.c_str(), desktop_id.c_str());
  gsize n = 0;
  // A missing key gives a null list with n at 0, so the loops below do not touch it.
  const GStrvPtr added(g_key_file_get_string_list(kf.get(), "Added Associations", mime.c_str(), &n, nullptr));
  bool listed = false;
  for (gsize i = 0; i < n; ++i) listed = listed || desktop_id == added.get()[i];
  if (!listed) {
    // The new entry goes first and the earlier ones keep their order: "a.desktop;b.desktop;"
    // becomes the new id followed by those two. The pointers borrow from desktop_id and added,
    // which outlive the call.
    std::vector<const gchar*> list{desktop_id.c_str()};
    for (gsize i = 0; i < n; ++i) list.push_back(added.get()[i]);
    g_key_file_set_string_list(kf.get(), "Added Associations", mime.c_str(), list.data(), list.size());
  }
  gsize len = 0;
  const GCharPtr data(g_key_file_to_data(kf.get(), &len, nullptr));
  kf.reset();
  std::error_code ec;
  // The result is not checked here; whether the file could be written is decided by rc below.
  std::filesystem::create_directories(file->parent_path(), ec);
  // The file keeps its mode and owner: a 0600 file stays private.
  int rc = replace_file_atomically(*file, std::span(reinterpret_cast<const std::uint8_t*>(data.get()), len),
                                   exists ? (st.st_mode & 07777) : 0644, exists ? &st : nullptr);
  if (rc != 0) return make_error("cannot write " + file->string() + ": " + std::strerror(rc));
  return {};
}

void register_scheme_handler_if_missing(const std::string& identifier, const std::string& scheme) {
  // A default handler that is already set, whichever program it belongs to, is left as it is.
  if (GObjectPtr<GAppInfo>(g_app_info_get_default_for_uri_scheme(scheme.c_str()))) return;
  const std::string program = program_path();
  if (program.empty()) return;
  // The id must equal the entry's file name, because the association file refers to the entry by
  // it. Identifier "org.example.app" gives org.example.app.desktop in both places.
  const std::string desktop_id = identifier + ".desktop";
  const std::filesystem::path entry = xdg_data_home() / "applications" / desktop_id;
  std::error_code ec;
  if (!std::filesystem::exists(entry, ec)) {
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (auto s = write_file_atomically(entry, scheme_handler_entry_text(program, scheme), 0644); !s) {
      log_lib().error("[DEEP_LINK] Failed to register the {} link handler: {}", scheme, s.error());
      return;
    }
  }
  // Comes after the entry is in place: a failed entry write has returned above, so the association
  // is not pointed at a file that could not be created.
  if (auto s =
          set_default_scheme_handler(xdg_config_home() / "mimeapps.list", "x-scheme-handler/" + scheme, desktop_id);
      !s) {
    log_lib().error("[DEEP_LINK] Failed to register the {} link handler: {}", scheme, s.error());
    return;
  }
  log_lib().info("[DEEP_LINK] Registered the program as the handler of {} links", scheme);
}

}  // namespace quillory
