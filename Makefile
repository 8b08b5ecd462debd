# Thin wrapper around CMake: `make run` and `make test` are all a new
# checkout needs.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PORT       ?= 11112
FUZZ_SECONDS ?= 60
CTEST_ARGS ?=
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all build run test install package sanitize test-sanitize tsan test-tsan bench fuzz e2e-deps build-deps test-deps fuzz-deps clean

all: build

# Debian build dependencies: installed when run as root, otherwise the one
# command to run is printed. The tests' own peers and servers likewise.
build-deps:
	@sh tools/install-build-deps.sh

test-deps:
	@sh tools/install-build-deps.sh test

$(BUILD)/CMakeCache.txt: | build-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: build-deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/taskfind --verbose --database-path example/database $(PORT)

# The end-to-end tests talk to the server with an independent DICOM client
# (npm package dcmjs-dimse), installed into the build tree without root.
e2e-deps: test-deps
	@sh tests/e2e/install-deps.sh $(BUILD)

test: build e2e-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

$(SAN_BUILD)/CMakeCache.txt: | build-deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTASKFIND_SANITIZE=ON -DTASKFIND_BENCH=OFF

sanitize: build-deps $(SAN_BUILD)/CMakeCache.txt
	cmake --build $(SAN_BUILD) -j $(JOBS)

test-sanitize: sanitize test-deps
	@sh tests/e2e/install-deps.sh $(SAN_BUILD)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The concurrency tests under ThreadSanitizer: the locks, the console, the
# concurrent end-to-end tests. Only the programs they run are built.
TSAN_TESTS ?= ^(PlatformFile|Console|ConsoleHold|ConsoleLogFile|ConsoleErrorGate|Hangup|Mutex|Sync|ReadWriteLock|Semaphore|Switches|ReadLock|ConcurrentFinds|WorklistCache|WatchedOrNot/CacheModes|DirectoryWatch|FileReadAhead|DirectoryStore|AuditTrail|AuditFile|PostgresConcurrent)\.|^e2e_(concurrency|query|tls|audit|mpps|hl7|http|http_api|signals|log_rate)$$|^postgres_mpps$$
TSAN_TARGETS ?= taskfind taskfind-query taskfind-worklist taskfind-hl7 test_foundation test_worklist test_net test_postgres

$(TSAN_BUILD)/CMakeCache.txt: | build-deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTASKFIND_TSAN=ON -DTASKFIND_BENCH=OFF

tsan: build-deps $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)

test-tsan: tsan test-deps
	@sh tests/e2e/install-deps.sh $(TSAN_BUILD)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)' $(CTEST_ARGS)

# The programs, man pages, systemd units, options file and example worklist
# below PREFIX (the units and man pages name the prefix, hence the configure).
install: build-deps $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# The Debian package, built in build-deb/ from a copy of the checkout and
# checked: contents, lintian, and a find served by its unpacked tree.
package:
	@sh tools/install-build-deps.sh package
	JOBS=$(JOBS) sh tools/build-package.sh build-deb
	sh tools/check-package.sh build-deb

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

fuzz-deps:
	@sh tools/install-build-deps.sh fuzz

$(FUZZ_BUILD)/CMakeCache.txt: | fuzz-deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTASKFIND_FUZZ=ON -DTASKFIND_BENCH=OFF

fuzz: fuzz-deps $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) build-deb
