# Quillory: `make run` starts the program, `make test` runs every test, `make check` the fast ones
# (no desktop), `make bench` the benchmarks.
# One build tree (build/) compiles the program once and links it twice: build/quillory, the shipped
# program that `make run`, `make install` and `make package` use, has no automation; build/test/quillory,
# the test build (WebDriver automation, loopback stand-ins), is what the tests and benchmarks drive.
# Each quillory there is a launcher beside the program module it loads (quillory-program.so).
# build-test is a link to build/test.
BUILD ?= build
TEST_BUILD := $(BUILD)/test
JOBS ?= $(shell nproc)
# Warnings are errors (make WERROR=OFF to look past them while working).
WERROR ?= ON
CMAKE_OPTIONS := -DQUILLORY_WEB_DIST=$(CURDIR)/web/dist -DQUILLORY_WERROR=$(WERROR)

.PHONY: all deps web configure native test-build run test check format format-check hooks bench clean install package

all: native

deps:
	@scripts/setup-deps

# vite runs only when the page's inputs changed (scripts/build-web).
web: deps
	@scripts/build-web

# CMake is run again by the build itself when a CMakeLists.txt or a globbed folder changes; here only
# when the tree is new or its options changed.
define configure_tree
	@if [ ! -f $(BUILD)/build.ninja ] || [ "$$(cat $(BUILD)/.quillory-options 2>/dev/null)" != "$(CMAKE_OPTIONS)" ]; then \
	  cmake -S . -B $(BUILD) -G Ninja $(CMAKE_OPTIONS) >/dev/null && echo "$(CMAKE_OPTIONS)" > $(BUILD)/.quillory-options; \
	fi
endef

configure: web
	$(configure_tree)

native: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quillory app_icons

# Everything: both programs, the native tests and the benchmarks.
test-build: configure
	@cmake --build $(BUILD) -j $(JOBS)
	@if [ "$(BUILD)" = build ] && [ "$$(readlink build-test 2>/dev/null)" != build/test ]; then rm -rf build-test && ln -s build/test build-test; fi

run: native
	@scripts/run-app $(BUILD)/quillory

# The shipped program is built too, so it keeps compiling, and is checked beside the test build.
test: test-build
	@QUILLORY_SHIPPED_BINARY=$(abspath $(BUILD))/quillory scripts/run-tests $(TEST_BUILD)

# The edit-compile-test loop: the native build, the native and web unit tests, lint and type checks,
# side by side (scripts/run-tests builds, and runs the page's own steps meanwhile). The page is built
# here only when web/dist is missing: its unit tests read the sources, so a change to the page alone
# rebuilds and relinks nothing native (every other target rebuilds and embeds it).
check: deps
	@[ -f web/dist/index.html ] || scripts/build-web
	$(configure_tree)
	@JOBS=$(JOBS) scripts/run-tests --check $(TEST_BUILD)

# C++ through clang-format, TypeScript and JavaScript through Prettier (scripts/format).
format: deps
	@scripts/format

format-check: deps
	@scripts/format --check

bench: test-build
	@scripts/run-bench $(TEST_BUILD)

# The Debian package of the shipped program (never the test build): $(BUILD)/quillory_<version>_<arch>.deb.
package: native
	@scripts/package-deb $(BUILD)

install: native
	@scripts/check-shippable $(BUILD)/quillory
	@scripts/install-desktop-entry $(BUILD)/quillory

clean:
	rm -rf $(BUILD) build-test web/dist web/node_modules/.quillory-dist-inputs

# Turns on the repository's pre-commit hook (scripts/git-hooks/pre-commit) for this clone.
hooks:
	git config core.hooksPath scripts/git-hooks
