/*
 * Checks the image's signature, asks for a destination and writes the bytes there, on a worker
 * where one can be started. The callback gets true when the file was written, false when the
 * dialog gave no choice, and an error otherwise. On the way a URL is turned into a path if the
 * dialog gave no path, the name must end in .png, and links owned by the user are followed to the
 * real file. That file is then replaced whole, keeping the mode of the one it replaces.
 */
#include "lib/clipboard/png_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/atomic_file.hpp"
#include "lib/settings_mirror.hpp"
#include "shell/api/png.hpp"

namespace quillory {

namespace {

namespace fs = std::filesystem;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The process's umask without changing it (reading it with umask() would race other threads).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // The rest of the line is a blank and octal digits: stoul skips the blank, and 0022 read
        // in base 8 gives 18, the same as 022.
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

std::string system_error_text(int err) { return std::strerror(err); }

}  // namespace

std::optional<fs::path> file_url_to_path(const std::string& url) {
  constexpr std::string_view scheme = "file://";
  if (url.size() < scheme.size() || !iequals(std::string_view(url).substr(0, scheme.size()), scheme))
    return std::nullopt;
  std::string_view rest = std::string_view(url).substr(scheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !iequals(host, "localhost")) return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  // A bare ? or # starts a query or a fragment; as part of a file name they arrive encoded, as %3F
  // and %23.
  if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // Both digits must be there: in "/%4" the sign is at index 1, and 1 + 2 reaches the size 3, so
    // the URL is refused.
    if (i + 2 >= encoded.size()) return std::nullopt;
    int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%20" this is 2 * 16 + 0 = 32, a space.
    char c = static_cast<char>(hi * 16 + lo);
    // A zero byte would cut the name short in the system calls, which take C strings.
    if (c == '\0') return std::nullopt;
    path += c;
    i += 2;
  }
  return fs::path(path);
}

Result<fs::path> checked_png_save_path(const SaveDialogChoice& choice) {
  fs::path path;
  // A path from the dialog is used as it is; the URL is decoded only when there is none.
  if (!choice.path.empty()) {
    path = choice.path;
  } else {
    auto local = file_url_to_path(choice.uri);
    if (!local) return make_error(kNotLocalPathText);
    path = *local;
  }
  // The extension is what follows the file name's last dot; a leading dot alone is no extension.
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  // "a.PNG" passes, while "a.png.txt", "png" and ".png" are refused.
  if (dot == std::string::npos || dot == 0 || !iequals(std::string_view(name).substr(dot + 1), "png"))
    return make_error(kNotPngExtensionText);
  return path;
}

// Follows the chosen path's symbolic links the way the user meant them, but only links the user
// owns: in a folder others may write to, a link planted by someone else would redirect the file.
Result<fs::path> resolve_own_links(const fs::path& target, uid_t user) {
  fs::path at = target;
  // The bound ends a loop such as a to b to a. A chain of 39 links still resolves, as the fortieth
  // look finds the file; one more link gives ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A failing lstat ends the walk too, which is the ordinary case of a file yet to be created.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (st.st_uid != user) return make_error(std::string(kWriteFailedPrefix) + kForeignLinkText);
    std::error_code ec;
    fs::path link = fs::read_symlink(at, ec);
    if (ec) return make_error(kWriteFailedPrefix + ec.message());
    // A relative link counts from the folder that holds it: "pics/b.png" found at /home/a.png
    // leads to /home/pics/b.png.
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
  return make_error(kWriteFailedPrefix + system_error_text(ELOOP));
}

VoidResult replace_file_contents(const fs::path& target, const Bytes& bytes) {
  auto fail = [](int err) { return make_error(kWriteFailedPrefix + system_error_text(err)); };
  // Links are resolved first because the rename at the end of the write would replace a link
  // itself and leave the file it points to untouched.
  auto dest = resolve_own_links(target, ::geteuid());
  if (!dest) return make_error(dest.error());
  struct stat existing {};
  bool exists = ::stat(dest->c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return fail(EISDIR);
  // An existing file keeps its permission, setuid, setgid and sticky bits. A new one gets what the
  // umask leaves: 0666 with umask 022 gives 0644.
  mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~current_umask());
  int err = replace_file_atomically(*dest, bytes, mode, exists ? &existing : nullptr);
  if (err != 0) return fail(err);
  return {};
}

SaveDialogOptions png_save_dialog_options(const std::string& default_filename, std::uint8_t language) {
  struct Texts {
    const char* title;
    const char* accept;
    const char* cancel;
  };
  // The title is the page's text of the "Save as file" action; the underscores mark GTK mnemonics.
  static constexpr Texts kTexts[] = {
      {"Save image to file", "_Save", "_Cancel"},
      {"Guardar la imagen en un archivo", "_Guardar", "_Cancelar"},
      {"Salvar a imagem em um arquivo", "_Salvar", "_Cancelar"},
  };
  // An index past the table falls back to the first entry, English.
  const Texts& texts = kTexts[language < std::size(kTexts) ? language : 0];
  return SaveDialogOptions{"PNG Image", {"png"}, default_filename, texts.title, texts.accept, texts.cancel};
}

void save_png_image_file_with(std::string default_filename, Bytes png_bytes, SaveDone done, const SaveDialogFn& dialog,
                              const WorkerStarter& start_worker) {
  // Checked before the dialog opens, so nobody is asked to place data that will be refused.
  if (!has_png_signature(png_bytes)) {
    done(make_error(kNotPngText));
    return;
  }
  // Shared by the dialog's callback and the worker's, which may run after this function has
  // returned; copying either one does not copy the image.
  auto bytes = std::make_shared<Bytes>(std::move(png_bytes));
  dialog(png_save_dialog_options(default_filename, tray_language_index()),
         [bytes, done, start_worker](std::optional<SaveDialogChoice> choice) {
           if (!choice) {
             done(false);
             return;
           }
           auto path = checked_png_save_path(*choice);
           if (!path) {
             done(make_error(path.error()));
             return;
           }
           // The dialog answers on the event-loop thread; the disk write happens elsewhere.
           auto started = start_worker([bytes, done, target = *path] {
             auto written = replace_file_contents(target, *bytes);
             done(written ? Result<bool>(true) : Result<bool>(make_error(written.error())));
           });
           // Without a worker the write happens on this thread: it blocks for as long as the disk
           // takes, but the chosen file is still written and the callback still answered.
           if (!started) {
             auto written = replace_file_contents(*path, *bytes);
             done(written ? Result<bool>(true) : Result<bool>(make_error(written.error())));
           }
         });
}

void save_png_image_file(AppHandle& app, std::string default_filename, Bytes png_bytes, SaveDone done) {
  AppHandle* handle = &app;
  save_png_image_file_with(
      std::move(default_filename), std::move(png_bytes), std::move(done),
      [handle](SaveDialogOptions options, SaveDialogDone answered) {
        show_save_dialog(*handle, std::move(options), std::move(answered));
      },
      start_detached_worker);
}

}  // namespace quillory
