#pragma once
// Whole-file writes that a crash cannot tear: a reader sees the old file or the new one.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/api/result.hpp"

namespace quillory {

// Writes `text` to a temporary file beside `path` (mode `mode`), flushes it to disk, renames it
// over `path` and flushes the folder, so the rename itself survives a power cut.
VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode);

// Creates `dir` (and its parents) and gives it `mode`.
VoidResult ensure_dir(const std::filesystem::path& dir, mode_t mode);

// The whole file as text; nothing when it does not exist; an error when it cannot be read.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

}  // namespace quillory
