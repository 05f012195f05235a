#pragma once
// The release server's manifest and semantic-version order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/config.hpp"
#include "shell/api/result.hpp"

namespace quillory {

// A manifest's version text; a leading "v" is allowed. Pre-release and build identifiers must be
// non-empty, and numeric pre-release identifiers have no leading zero.
std::optional<SemVer> parse_release_version(std::string_view text);
// <0, 0, >0 by semantic-version precedence (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

struct Release {
  SemVer version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

// An update may only move forward, and only to the release that was signed and packaged: the
// offered version must be newer than the running one, the signature's trusted comment must read
// "quillory <offered version>", and the package's own version (when known; a Debian version, with
// '~' for a pre-release) must be the offered one. Answers the refusal shown to the person.
VoidResult check_release_identity(const SemVer& offered, const SemVer& running, std::string_view trusted_comment,
                                  std::optional<std::string_view> package_version = std::nullopt);

// The platform key this build looks for in `platforms`.
std::string_view release_platform();

// Parses the manifest and picks this platform's package. The error texts are shown to the user.
Result<Release> parse_release_manifest(std::string_view body, std::string_view platform = release_platform());

}  // namespace quillory
