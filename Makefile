BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# On a few cores ctest runs two more tests than JOBS: most of a test's time is
# spent waiting on its peers, windows and clocks, not on a core. On many cores
# the tests that keep cores busy already fill them.
TEST_JOBS ?= $(shell j=$(JOBS); if [ $$j -le 4 ]; then echo $$((j + 2)); else echo $$j; fi)

FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

# The release build: no test seams, no tests, symbols split off when packaged.
RELEASE_DIR ?= build-release
PREFIX ?= /usr/local
DIST_DIR ?= dist

.PHONY: all bootstrap build run test bench release install uninstall package release-test fuzz sanitize tsan clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVANTREL_COMPILE_JOBS=$(JOBS)

# WERROR=ON: every compiler warning fails the build, and stays so in
# BUILD_DIR until WERROR=OFF (CI's build: .ci/run). BENCHMARKS=ON builds the
# benchmarks as well, which no test runs (CI's build, so that none stops
# compiling unseen).
build: bootstrap $(BUILD_DIR)/build.ninja
	$(if $(WERROR),cmake -S . -B $(BUILD_DIR) -DVANTREL_WERROR=$(WERROR) >/dev/null)
	cmake --build $(BUILD_DIR) -j $(JOBS)$(if $(filter ON,$(BENCHMARKS)), --target all benchmarks)

# Only what the program needs: the tests and benchmarks wait for `make build`.
run: bootstrap $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target program
	$(BUILD_DIR)/vantrel

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

# Not part of test (an hour and more): every benchmark of bench/ pinned to the
# timing cores (BENCH_CORES, 11,12 unless set), three times each, against
# bench/budgets.json; the figures go to $(BUILD_DIR)/bench/results.json. Fails
# only when a figure misses its budget by more than its margin. ARGS names
# benchmarks to run alone.
bench: bootstrap $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	bench/run_benchmarks $(BUILD_DIR) $(ARGS)

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_DEV_SOCKET=OFF -DVANTREL_COMPILE_JOBS=$(JOBS) \
	  -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF

release: bootstrap $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# PREFIX=<folder> (default /usr/local); DESTDIR=<folder> installs below it.
# The build runs as you; only the copying goes through sudo, and only when you
# can't write to the prefix yourself.
install: release
	@DESTDIR="$(DESTDIR)" scripts/install-release install $(RELEASE_DIR) "$(PREFIX)"

# Removes what the last `make install` from RELEASE_DIR put there, and the
# folders it made once they are empty (never one that was there before).
uninstall:
	@scripts/install-release uninstall $(RELEASE_DIR)

# dist/vantrel_<version>_<arch>.deb (with its -dbgsym .ddeb) and
# dist/vantrel-<version>-linux-<arch>.tar.zst.
package: release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target package vantrel_tarball
	mkdir -p $(DIST_DIR)
	cp $(RELEASE_DIR)/vantrel_*.deb $(RELEASE_DIR)/vantrel-dbgsym_*.ddeb $(RELEASE_DIR)/vantrel-*-linux-*.tar.zst $(DIST_DIR)/

# Not part of test (a release build of every object takes too long there):
# make package in RELEASE_DIR, then the release programs' seams, the
# package's lintian verdict and sizes, make install into a fresh folder, the
# user-install tarball unpacked into a fresh home and the Debian package in a
# throw-away root, each started in a virtual display.
release-test: build
	JOBS=$(JOBS) tests/packaging/release_check . $(BUILD_DIR) $(RELEASE_DIR) $(DIST_DIR)

# Not part of test: every harness of tests/fuzz under libFuzzer for
# FUZZ_SECONDS each; TARGET=<harness> runs one.
fuzz: bootstrap
	@FUZZ_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) TARGET=$(TARGET) scripts/fuzz

# Not part of test (hours): every test built with clang under AddressSanitizer
# and UBSan; the threaded parts' tests under ThreadSanitizer. ARGS go to ctest.
sanitize: bootstrap
	@JOBS=$(JOBS) scripts/sanitize $(ARGS)

tsan: bootstrap
	@JOBS=$(JOBS) scripts/tsan $(ARGS)

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR)
