# Set-up in two commands: `make run` and `make test`.
BUILD ?= build
ARGS ?=
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test clean fuzz fuzz-ci sanitize tsan ci demo bench portability

all: build

deps:
	@sh scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/pinelark-quill-setup $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Sanitizer reports need file and line only: line tables build faster than
# full debugging information.
SANITIZE_DEBUG = -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1

# AddressSanitizer and UndefinedBehaviorSanitizer over the whole suite.
sanitize: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug $(SANITIZE_DEBUG) -DPQ_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# ThreadSanitizer over the parts that run threads: the download watchdog
# and the foreground run, in-process and in the built program the
# end-to-end tests drive.
TSAN_TESTS ?= test_runtime test_launch test_e2e
# ThreadSanitizer holds asynchronous signals back and hands them out later,
# so a burst of signals no longer reaches the program as it was sent; that
# test runs in the plain and the address-sanitizer suites instead. So does
# the installation killed mid-unpack, which runs threads in a forked child.
# A termination signal sent while a menu waits for a key is held back by
# ThreadSanitizer until the wait ends, which it then never does; the test
# runs in the plain and the address-sanitizer suites.
# Likewise a SIGINT sent to the program during its download: under
# ThreadSanitizer its default effect is sometimes lost and the program goes
# on to its next question.
# The full-disk runs start the program some hundreds of times with a
# preloaded disk model, while its save runs on one thread; ThreadSanitizer
# has nothing to find there, and the plain and address-sanitizer suites run
# them.
TSAN_SKIP ?= -LaunchPty.SignalBurstsNeverEndTheProgram:InstallTest.KilledUnpackIsNeverAdoptedAndTheNextInstallSweepsIt:MenuPty.TerminationSignalRestoresTheTerminal:Interrupt.SignalOrKillDuringTheDownloadKeepsThePartialForTheNextRun:*/FullDisk.*
# A test program that hangs is stopped after this many seconds.
TSAN_TIMEOUT ?= 900
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug $(SANITIZE_DEBUG) -DPQ_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do echo "== $$t"; \
	  TSAN_OPTIONS=halt_on_error=1 timeout -k 10 $(TSAN_TIMEOUT) \
	    ./build-tsan/tests/$$t --gtest_brief=1 --gtest_filter='$(TSAN_SKIP)'; done

# Each fuzz target for FUZZ_SECONDS (default 5 minutes); CI runs them briefly.
FUZZ_SECONDS ?= 300
fuzz:
	@JOBS=$(JOBS) sh scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-ci:
	@JOBS=$(JOBS) sh scripts/fuzz.sh 20

# The whole wizard against the loopback service with a fake Quill.
demo: build
	@sh scripts/demo.sh $(ARGS)

# Every source file compiled for macOS with zig's macOS headers, so a call
# only Linux has is caught on Linux. zig is fetched once into $(BUILD)/zig.
# (Debian's npm where no npm came with a Node.js of the machine's own.)
portability: deps
	@command -v npm >/dev/null 2>&1 || EXTRA_PACKAGES=npm sh scripts/deps.sh
	@JOBS=$(JOBS) sh scripts/portability.sh $(BUILD)

# What CI runs.
ci: test portability sanitize tsan fuzz-ci

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz

# Portable release files in dist/: static musl Linux files for x64 and
# ARM64 and the two macOS files, cross-built with zig from Debian's source
# packages (scripts/release/build-zig.sh; FILES=linux-amd64 ... picks some).
RELEASE_BUILD ?= build-release
RELEASE_CHILD ?= $(wildcard $(RELEASE_BUILD)/linux-$(if $(filter aarch64,$(shell uname -m)),arm64,amd64)/program/pq_install_child)
.PHONY: release release-check
release:
	@sh scripts/release/build-zig.sh "$(RELEASE_BUILD)" dist $(CMAKE_ARGS)

# Static-file checks and smoke runs of the Linux files in a Debian 11 root
# and an empty root (ARM64 under qemu-user), Mach-O checks of the macOS files.
release-check:
	@sh scripts/release/check.sh "$(RELEASE_BUILD)" dist

# Download + verify and unpack of a ~150 MB package against curl, sha256sum
# and tar, with peak memory. The package is built once into $(BUILD)/bench-data.
# After `make release`, the same install path linked like this machine's
# Linux release file runs beside the build's (--release).
# Then the start-up cost (launch, --version) of the build and of every
# release file in dist/ (those that cannot run on this machine are skipped).
bench:
	@EXTRA_PACKAGES=curl sh scripts/deps.sh
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) --target pq_bench pq_launch_bench pinelark-quill-setup -j $(JOBS)
	./$(BUILD)/bench/pq_bench $(BUILD)/bench-data $(if $(RELEASE_CHILD),--release $(RELEASE_CHILD))
	./$(BUILD)/bench/pq_launch_bench $(BUILD)/pinelark-quill-setup $(wildcard dist/pinelark-quill-setup-*)
