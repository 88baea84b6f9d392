# Every target does its own set-up, so each works on a fresh Debian 12 machine.
PRESET ?= release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-debug test-asan test-tsan format clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

test-%:
	$(MAKE) test PRESET=$*

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
