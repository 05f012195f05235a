/*
 * Ties a folder's life to an object: the constructor creates it, the destructor deletes the tree,
 * and the member read and write take names relative to it, while the free functions take whole
 * paths.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with its contents afterwards, and
// whole-file reads and writes for the tests' files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillory::test_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillory-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so tmpl then holds the real name; on failure the path
    // stays empty.
    path_ = ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& name) const {
    // A file that can't be opened reads as an empty string.
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace quillory::test_support
