#pragma once
// save_png_image_file: check the bytes are a PNG, ask where to save, check the path, write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "lib/window_visibility.hpp"
#include "shell/api/app_handle.hpp"
#include "shell/api/save_dialog.hpp"

namespace quillory {

inline constexpr const char* kNotPngText = "Image data is not a PNG";
inline constexpr const char* kNotLocalPathText = "Save path is not a local filesystem path";
inline constexpr const char* kNotPngExtensionText = "Save path must use a .png extension";
inline constexpr const char* kWriteFailedPrefix = "Failed to write PNG image: ";
inline constexpr const char* kForeignLinkText = "the chosen file is a symbolic link that belongs to another user";

// The path of a file: URL ("file:///x", "file://localhost/x", percent-decoded), or nullopt.
std::optional<std::filesystem::path> file_url_to_path(const std::string& url);
// The chosen location as a local .png path (the path is never changed), or the error text.
Result<std::filesystem::path> checked_png_save_path(const SaveDialogChoice& choice);

// Writes through a short-named temporary file in the same folder and a rename, so a failed write
// leaves an existing file as it was. A symbolic link of the user's keeps pointing where it did and
// its target is replaced; a link that belongs to another user is refused.
VoidResult replace_file_contents(const std::filesystem::path& path, const Bytes& bytes);

// true: written; false: the dialog was cancelled; or an error text. Called once, from a worker
// thread or the event-loop thread.
using SaveDone = std::function<void(Result<bool>)>;

// The dialog's settings for a suggested file name: one "PNG Image" filter, extension png, and the
// title and buttons in the program's language (0 English, 1 Spanish, 2 Portuguese).
SaveDialogOptions png_save_dialog_options(const std::string& default_filename, std::uint8_t language);

void save_png_image_file(AppHandle& app, std::string default_filename, Bytes png_bytes, SaveDone done);
// The same with the dialog and the writer's thread supplied (tests).
void save_png_image_file_with(std::string default_filename, Bytes png_bytes, SaveDone done, const SaveDialogFn& dialog,
                              const WorkerStarter& start_worker);

}  // namespace quillory
