#pragma once
// Which program this is. The libraries are compiled once for both programs, and each program links
// one of two small objects that defines this (native/src/shipped_build.cpp, native/src/test_build_marker.cpp):
// only the test build honours --automation, the inspector variables and the stand-ins' overrides.
namespace quillory::build {

extern const bool test_build;

}  // namespace quillory::build
