# Quillory: `make run` starts the program, `make test` runs every test, `make bench` the benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps web native run test bench clean install

all: native

deps:
	@scripts/setup-deps

web: deps
	@cd web && npx vite build --logLevel warn

native: web
	@cmake -S . -B $(BUILD) -G Ninja -DQUILLORY_WEB_DIST=$(CURDIR)/web/dist >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: native
	@scripts/run-app $(BUILD)/quillory

test: native
	@scripts/run-tests $(BUILD)

bench: native
	@scripts/run-bench $(BUILD)

install: native
	@scripts/install-desktop-entry $(BUILD)/quillory

clean:
	rm -rf $(BUILD) web/dist
