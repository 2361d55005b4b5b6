# Front for the CMake build. Every target installs what it needs first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make install: where the binary and documentation go (DESTDIR, if set, is put before every
# path, the absolute /etc/tidemark included).
PREFIX ?= /usr/local

# The suites ThreadSanitizer runs: everything that starts threads of its own (RPC, task
# service and manager, the record pool, worker loop and rations, multipart part threads, log
# writers, queues).
TSAN_TESTS ?= HttpClient|Md5Lanes|RsaTest|ContentProof|FSDataSourceTest|RpcTest|TaskServiceTest|TaskManagerTest|TransferTaskPool|TaskServer|WorkerLoopTest|FlowControlTest|TokenQueue|Channel|QueueTest|FileWriter|InitTest|MigrationTaskTest|ClientMaps|KvoClient|StaticVarsTest|LoadFlowControl|Generator|AgentClient|FsListing|FsTask|DownloadTest|S3SourceTest|Ks3SourceTest|KodoSourceTest|AgentEndToEnd

.PHONY: all deps configure build test bench fuzz demo soak clean test-asan test-tsan install package

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Sanitizer runs, each in its own build directory so the normal build stays as it is.
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DTIDEMARK_SANITIZE=address $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900

test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DTIDEMARK_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900 -R '$(TSAN_TESTS)'

# Only the binary is built for these two; tests and benchmarks are not needed.
install: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tidemark
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# build/tidemark_<version>_<arch>.deb (docs/packaging.md).
package: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tidemark
	@cd $(BUILD_DIR) && cpack -G DEB --config CPackConfig.cmake

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@bash scripts/run-benchmarks.sh $(BUILD_DIR)

fuzz: deps
	@bash scripts/run-fuzzers.sh

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

# The whole system under injected faults and kills (about 5 minutes on 2 cores; not part of
# `make test`). SOAK_FLAGS="--minutes 60" repeats rounds for an hour, for release checks.
SOAK_FLAGS ?=
soak: build
	@python3 tests/soak/soak.py --build $(BUILD_DIR) $(SOAK_FLAGS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
