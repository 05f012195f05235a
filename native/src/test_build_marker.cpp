// Linked into test builds only: scripts/check-shippable refuses a program that carries this section.
__attribute__((section(".quillory_test_build"), used)) static const char kTestBuildMarker[] =
    "quillory test build: automation enabled, not for shipping";
