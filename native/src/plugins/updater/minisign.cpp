/*
 * Parses minisign public keys and signatures and checks Ed25519 signatures with libsodium. Both
 * parsers first unwrap an optional outer base64 layer, then split the text into lines and cut the
 * decoded bytes into fixed fields. A signature covers either the BLAKE2b digest of the content or
 * the content itself, and its `prehashed` flag picks the path. Content can arrive in pieces
 * through MinisignVerifier, as one buffer or as a file; all of these end in the same check of two
 * signatures.
 */
#include "plugins/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace quillory {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  text = trim(text);
  // Room for the largest possible result: 56 characters give 45 bytes, enough for the 42 of a
  // public key.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character without failing, so the
  // comparison with the text's end is what rejects trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line,
// but blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A file's text, or that text in base64: configuration and manifests carry the base64 form.
std::string file_text(std::string_view text) {
  text = trim(text);
  if (text.starts_with("untrusted comment:")) return std::string(text);
  // A bare key line is valid base64 too, so the decoded form is taken only when it begins like a
  // minisign file; otherwise the text goes back as it came, trimmed.
  if (auto decoded = base64_decode(text)) {
    std::string inner(decoded->begin(), decoded->end());
    if (trim(inner).starts_with("untrusted comment:")) return inner;
  }
  return std::string(text);
}

}  // namespace

// Accepts a whole key file, its base64 form or the key line alone. `body` owns the characters that
// `lines` and `key_line` point into.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string body = file_text(text);
  auto lines = lines_of(body);
  std::string_view key_line;
  if (!lines.empty() && lines[0].starts_with("untrusted comment:")) {
    if (lines.size() < 2) return make_error("the public key file has no key line");
    key_line = lines[1];
  } else {
    key_line = trim(body);
  }
  auto raw = base64_decode(key_line);
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (!raw || raw->size() != 42) return make_error("the public key is not a minisign public key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return make_error("the public key uses an unsupported algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string body = file_text(text);
  auto lines = lines_of(body);
  // The four lines are the untrusted comment, the signature, the trusted comment and the signature
  // over that comment. Further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
    return make_error("the signature is not a minisign signature file");
  auto raw = base64_decode(lines[1]);
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return make_error("the signature line is malformed");
  MinisignSignature sig;
  // "ED" marks a signature over the BLAKE2b digest, "Ed" one over the content itself.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    sig.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    sig.prehashed = false;
  else
    return make_error("the signature uses an unsupported algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return make_error("the signature has no trusted comment");
  // Kept without its prefix, because the second signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return make_error("the trusted comment's signature is malformed");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

namespace {

// `signed_bytes` is the digest for a prehashed signature and the whole content otherwise. The key
// id comparison only gives a clearer message for the wrong key; the proof lies in the two
// verifications below.
VoidResult check(const MinisignPublicKey& key, const MinisignSignature& sig, const std::uint8_t* signed_bytes,
                 std::size_t signed_len) {
  if (sig.key_id != key.key_id) return make_error("the signature was made with a different key");
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes, signed_len, key.key.data()) != 0)
    return make_error("the signature does not match the file");
  // The trusted comment is signed together with the file's signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  // The order matters: 64 signature bytes, then the comment, so a comment of 20 bytes makes a
  // message of 84.
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return make_error("the signature's trusted comment has been altered");
  return {};
}

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, which is success as well.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

struct MinisignVerifier::State {
  crypto_generichash_blake2b_state hash;
};

MinisignVerifier::MinisignVerifier(MinisignPublicKey key, MinisignSignature signature)
    : key_(key), sig_(std::move(signature)), state_(std::make_unique<State>()) {
  sodium_ready();
  // Unkeyed, with a 64-byte output; finish has to ask for the same length, and minisign_verify
  // uses it too.
  crypto_generichash_blake2b_init(&state_->hash, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
}

// Defined here, where State is complete, as the unique_ptr needs to delete it.
MinisignVerifier::~MinisignVerifier() = default;

// Pieces must come in file order, each once. Without prehashing they are ignored, and finish reads
// the file instead.
void MinisignVerifier::update(std::span<const std::uint8_t> bytes) {
  if (sig_.prehashed) crypto_generichash_blake2b_update(&state_->hash, bytes.data(), bytes.size());
}

// Call it once, after the last update, since finalising uses up the hash state. For a prehashed
// signature `file` is not opened: the result speaks for the bytes given to update.
VoidResult MinisignVerifier::finish(const std::filesystem::path& file) {
  if (!sig_.prehashed) return minisign_verify_file(key_, sig_, file);
  std::uint8_t digest[crypto_generichash_blake2b_BYTES_MAX];
  crypto_generichash_blake2b_final(&state_->hash, digest, sizeof digest);
  return check(key_, sig_, digest, sizeof digest);
}

VoidResult minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                           std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return make_error("the signature library could not start");
  if (!sig.prehashed) return check(key, sig, message.data(), message.size());
  std::uint8_t digest[crypto_generichash_blake2b_BYTES_MAX];
  crypto_generichash_blake2b(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
  return check(key, sig, digest, sizeof digest);
}

VoidResult minisign_verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("the downloaded file cannot be read");
  // Holds the whole file in memory. The extra parentheses keep the line from being parsed as a
  // function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_error("the downloaded file cannot be read");
  return minisign_verify(key, sig, bytes);
}

}  // namespace quillory
