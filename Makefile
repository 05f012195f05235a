# Quillory: `make run` starts the program, `make test` runs every test, `make bench` the benchmarks.
# The default build (build/) is what `make run` and `make install` use: no automation. Tests and
# benchmarks use their own test build (build-test/) with WebDriver automation and loopback stand-ins.
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
# Warnings are errors in both builds (make WERROR=OFF to look past them while working).
WERROR ?= ON

.PHONY: all deps web native test-build run test bench clean install package

all: native

deps:
	@scripts/setup-deps

web: deps
	@cd web && npx vite build --logLevel warn

native: web
	@cmake -S . -B $(BUILD) -G Ninja -DQUILLORY_WEB_DIST=$(CURDIR)/web/dist -DQUILLORY_TEST_BUILD=OFF -DQUILLORY_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-build: web
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DQUILLORY_WEB_DIST=$(CURDIR)/web/dist -DQUILLORY_TEST_BUILD=ON -DQUILLORY_WERROR=$(WERROR) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

run: native
	@scripts/run-app $(BUILD)/quillory

# Both builds, so the shipped one keeps compiling; the tests run against the test build.
test: native test-build
	@QUILLORY_SHIPPED_BINARY=$(CURDIR)/$(BUILD)/quillory scripts/run-tests $(TEST_BUILD)

bench: test-build
	@scripts/run-bench $(TEST_BUILD)

# The Debian package of the shipping build (never the test build): $(BUILD)/quillory_<version>_<arch>.deb.
package: native
	@scripts/package-deb $(BUILD)

install: native
	@scripts/check-shippable $(BUILD)/quillory
	@scripts/install-desktop-entry $(BUILD)/quillory

clean:
	rm -rf $(BUILD) $(TEST_BUILD) web/dist
