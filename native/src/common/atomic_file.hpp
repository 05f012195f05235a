#pragma once
// Whole-file writes that a crash cannot tear: a reader sees the old file or the new one.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/api/result.hpp"

namespace quillory {

// Writes `data` to a temporary file beside `path` (mode `mode`; the owner of `keep_owner` where
// permitted), flushes it to disk, renames it over `path` and flushes the folder, so the rename
// itself survives a power cut. The temporary name is short and unpredictable, so a file name of
// the longest legal length can still be written. Answers 0, or the errno of the failing step.
int replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> data, mode_t mode,
                            const struct stat* keep_owner = nullptr);

// The same for text; the error names the file (not its folder) and the reason.
VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode);

// Creates `dir` (and its parents) and gives it `mode`.
VoidResult ensure_dir(const std::filesystem::path& dir, mode_t mode);

// The whole file as text; nothing when it does not exist; an error when it cannot be read.
// Reads only a regular file (see read_regular_file; a link is followed) of at most kReadLimitBytes.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// Larger than any file the program writes for itself.
inline constexpr std::uint64_t kReadLimitBytes = 256ull << 20;

// What read_regular_file found.
struct FileRead {
  enum class Kind {
    Missing,     // nothing there
    Text,        // `text` holds the whole file
    NotRegular,  // a link, FIFO, device, socket or folder: never opened for reading, never followed
    TooLarge,    // a regular file above the limit: not read
    Failed,      // it could not be read; `reason` says why
  };
  Kind kind = Kind::Missing;
  std::string text;
  std::string reason;  // for everything but Missing and Text: a short text for logs and people
};

// Reads a file the program keeps for itself without following a link at its name (unless
// `follow_link`), without blocking on a FIFO and without reading more than `limit` bytes: the
// descriptor is opened with O_NOFOLLOW | O_NONBLOCK and checked to be a regular file before
// anything is read.
FileRead read_regular_file(const std::filesystem::path& path, std::uint64_t limit = kReadLimitBytes,
                           bool follow_link = false);

// True for the names replace_file_atomically gives its temporary files.
bool is_atomic_temporary_name(std::string_view name);

// Removes what a write killed half-way left in `dir`: regular files of the temporary naming above
// (never links or folders) that no living writer holds (each holds its copy locked until the
// rename). Answers how many were removed.
int remove_stale_temporaries(const std::filesystem::path& dir);

// Makes `dir` (its last component) a folder of this user with mode 0700 and checks it on the opened
// descriptor, never following a link there: a link is removed and replaced by a new folder when
// `replace_link` (folders whose content the program makes again), and refused otherwise. A folder
// that another user owns, or that group or others may write, is refused. Missing parents are
// created (0700).
VoidResult make_own_dir(const std::filesystem::path& dir, bool replace_link);

}  // namespace quillory
