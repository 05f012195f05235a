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
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

}  // namespace quillory
