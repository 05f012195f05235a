#pragma once
// The package-kind marker: a dedicated 16-byte writable section, ".quillory_bundle", that the
// packaging step rewrites for the package it builds. Layout: "QBUNDLE\0", a 32-bit little-endian
// length, then up to four bytes of text ("DEB"). An executable no packaging step touched holds
// length 0 and names no kind.
#include <optional>
#include <string>

namespace quillory {

// The kind the marker names: "DEB", "RPM", "APP", "MSI" or "NSS"; nothing for any other text
// or a length other than 3.
std::optional<std::string> bundle_type();

}  // namespace quillory
