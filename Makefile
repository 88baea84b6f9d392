# Every target does its own set-up, so each works on a fresh Debian 12 machine.
PRESET ?= release
JOBS ?= $(shell nproc)

FUZZ_SECONDS ?= 30
SOAK_MINUTES ?= 10

.PHONY: all deps openapi-deps configure build relay run test openapi-lint abuse fleet fleet-test \
  fuzz soak audit bench bench-fleet format lint package package-test release release-test clean

all: build

# The Windows build also needs the cross compiler, wine, and OpenSSL and nghttp2 built for Windows
# once.
WINDOWS := $(filter windows,$(PRESET))
BUILD_DIR := build$(if $(filter release,$(PRESET)),,/$(PRESET))

# Installs only what is missing; apt is not touched when nothing is.
deps:
	scripts/install-deps $(if $(WINDOWS),--windows)

# The npm packages of tools/openapi, as its lock file pins them: the suite needs them too.
openapi-deps: deps
	scripts/install-deps --openapi

# Configures the preset from scratch; `build` does it only once, after which CMake re-runs itself
# whenever a CMakeLists.txt changes.
configure: deps
	cmake --preset $(PRESET) $(if $(WINDOWS),-DOPENSSL_ROOT_DIR=$$(scripts/openssl-mingw) \
	  -DNGHTTP2_ROOT_DIR=$$(scripts/nghttp2-mingw))

# Everything: the relay, the test suites, the load tool and the benchmarks.
build: deps
	@test -f $(BUILD_DIR)/CMakeCache.txt || $(MAKE) --no-print-directory configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# The relay and the libraries it links, nothing else: what `run` waits for.
relay: deps
	@test -f $(BUILD_DIR)/CMakeCache.txt || $(MAKE) --no-print-directory configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target vrx-relay

# The relay in the foreground; Ctrl+C stops it in order. PRESET=windows runs the .exe under wine.
run: relay
	$(if $(WINDOWS),scripts/wine-run )./$(BUILD_DIR)/vrx-relay$(if $(WINDOWS),.exe)

# ctest's lines go through scripts/ctest-lines, which keeps each within 120 characters.
test: build openapi-deps
	$(if $(WINDOWS),scripts/wine-run cmd /c exit 0)
	bash -o pipefail -c 'ctest --preset $(PRESET) -j $(JOBS) | scripts/ctest-lines'

# docs/openapi.yaml through Redocly CLI and Spectral; any error or warning fails.
openapi-lint: openapi-deps
	scripts/openapi-lint

test-%:
	$(MAKE) test PRESET=$*

# Floods, slow clients, resets, garbage, descriptor starvation and SIGTERM under load against
# the real executable on 5355/8444 (about a minute).
abuse: build
	ctest --preset abuse

# Three relays (RELAYS=N for another count) behind two HAProxy instances, watched by Prometheus and Alertmanager,
# in a private network namespace; Ctrl+C stops them all.
RELAYS ?= 3
fleet: build
	scripts/fleet.py --relays $(RELAYS)

# The fleet: 1400 nodes through two balancers, a rolling restart of every relay, and 1200 nodes
# through one balancer with a relay killed and started again (about three minutes).
fleet-test: build
	ctest --preset fleet

# Every libFuzzer target for FUZZ_SECONDS each, from the seed corpora in fuzz/corpus.
fuzz:
	scripts/install-deps --fuzz
	scripts/fuzz $(FUZZ_SECONDS)

# SOAK_MINUTES of mixed load, failing if memory or descriptors grow.
soak: build
	scripts/soak --minutes $(SOAK_MINUTES)

# testssl.sh against a relay started for it; the report lands in build/tls-audit.
audit: build
	scripts/install-deps --audit
	scripts/tls-audit

# Side-by-side benchmarks (about twelve minutes on two cores from a fresh clone, and a minute and a
# half more for each core count of the scaling part: 1, 2, 4, 8 and all usable); writes
# docs/performance.md and its chart.
bench: build
	scripts/install-deps --bench
	python3 bench/run.py --build build

# How many paced nodes the fleet carries against one relay, and the CPU per GB of each (a few
# minutes); rewrites the Fleet section of docs/performance.md.
bench-fleet: build
	/usr/bin/python3 bench/fleet_capacity.py --build build

format:
	scripts/install-deps --lint
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# clang-tidy 16 with the checked-in .clang-tidy over src/, tools/ and tests/; any finding fails.
# Needs only the compile commands, not a build (a few minutes on two cores).
lint:
	scripts/install-deps --lint
	cmake --preset lint >/dev/null
	run-clang-tidy-16 -p build/lint -clang-tidy-binary clang-tidy-16 -quiet -j $(JOBS) \
	  '$(CURDIR)/(src|tools|tests)/'

# The Debian package of the release relay in build/package/; configures again so that the preset's
# hardening flags reach a build/ made before them, then builds the relay only, not the tests.
package:
	scripts/install-deps --package
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vrx-relay vrx-package-files
	rm -f build/package/*.deb
	cd build && cpack -B package

# lintian, unit check, install, the installed service run in a private netns, purge (as root).
package-test:
	scripts/package-test

# The downloads of this commit into build/release/: the Windows zip, the Linux tarball, the .deb
# and SHA256SUMS (from a clean tree; builds already there are reused).
release:
	JOBS=$(JOBS) scripts/release

# The archives as a user gets them: sums, files, and each relay unpacked and run (after `release`).
release-test: build
	scripts/release-test

clean:
	rm -rf build
