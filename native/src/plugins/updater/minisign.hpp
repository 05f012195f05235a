#pragma once
// minisign signatures (Ed25519), as the release channel signs its packages: the pre-hashed form
// ("ED", BLAKE2b-512 of the file) and the legacy form ("Ed", the file itself), each with the
// signed trusted comment.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/api/result.hpp"

namespace quillory {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the text of a public-key file, that text in base64 (as the configuration holds it),
// or the bare key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// Accepts the text of a signature file or that text in base64 (as release manifests carry it).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Feeds the signed bytes piece by piece, so a download is checked as it arrives; the legacy
// form needs the whole file, which `verify_file` reads again.
class MinisignVerifier {
 public:
  MinisignVerifier(MinisignPublicKey key, MinisignSignature signature);
  ~MinisignVerifier();
  MinisignVerifier(const MinisignVerifier&) = delete;
  MinisignVerifier& operator=(const MinisignVerifier&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Pre-hashed form: checks what was fed. Legacy form: reads `file` (what was fed is ignored).
  VoidResult finish(const std::filesystem::path& file);

 private:
  MinisignPublicKey key_;
  MinisignSignature sig_;
  struct State;
  std::unique_ptr<State> state_;
};

VoidResult minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                           std::span<const std::uint8_t> message);
VoidResult minisign_verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                const std::filesystem::path& file);

}  // namespace quillory
