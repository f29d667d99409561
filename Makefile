# Thin wrapper around CMake + Ninja. See README.md.
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
BUILD    ?= build
SANITIZE ?= build-sanitize
RELEASE  ?= build-release
RUN      ?= build-run
FUZZ     ?= build-fuzz
FUZZ_SECONDS ?= 30
CMAKE    ?= cmake
# Every Makefile build treats warnings as errors.
CONFIG   := -G Ninja -DVELORADB_WERROR=ON

.PHONY: all deps build-deps build test sanitize release-test bench run demo smoke install-check fuzz clean

all: build

# Installs the missing build tools and test libraries (as root with apt-get),
# or names the command that does; CI runs the same script.
deps:
	.ci/install-deps
build-deps:
	.ci/install-deps --build

$(BUILD)/build.ninja: | deps
	$(CMAKE) -S . -B $(BUILD) $(CONFIG) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: deps build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

$(SANITIZE)/build.ninja: | deps
	$(CMAKE) -S . -B $(SANITIZE) $(CONFIG) -DCMAKE_BUILD_TYPE=Debug -DVELORADB_SANITIZE=ON

sanitize: $(SANITIZE)/build.ninja
	$(CMAKE) --build $(SANITIZE) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE) -j $(JOBS) --output-on-failure

# One Release tree holds the tests, the benchmarks and the programs: -O3
# finds warnings of its own, so CI builds and runs the tests here too.
RELEASE_CONFIG := -DCMAKE_BUILD_TYPE=Release -DVELORADB_BUILD_TESTS=ON -DVELORADB_BUILD_BENCH=ON

$(RELEASE)/build.ninja: | deps
	$(CMAKE) -S . -B $(RELEASE) $(CONFIG) $(RELEASE_CONFIG)

# The programs alone, in Release: no tests, no benchmarks, so a C++20
# compiler, CMake and Ninja are all `make run`, `demo` and `smoke` need.
RUN_CONFIG := -DCMAKE_BUILD_TYPE=Release -DVELORADB_BUILD_TESTS=OFF -DVELORADB_BUILD_BENCH=OFF

$(RUN)/build.ninja: | build-deps
	$(CMAKE) -S . -B $(RUN) $(CONFIG) $(RUN_CONFIG)

# Re-applies the Release options, so a tree configured by an older Makefile
# (tests off) gets its tests.
release-test: $(RELEASE)/build.ninja
	$(CMAKE) -S . -B $(RELEASE) $(CONFIG) $(RELEASE_CONFIG) >/dev/null
	$(CMAKE) --build $(RELEASE) -j $(JOBS)
	ctest --test-dir $(RELEASE) -j $(JOBS) --output-on-failure

bench: $(RELEASE)/build.ninja
	$(CMAKE) --build $(RELEASE) -j $(JOBS) --target veloradb_benchmarks
	@for b in $(RELEASE)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# The server in the foreground on a local database (dimension 64) until it
# is stopped; PORT= and DB= override the defaults.
PORT ?= 8080
DB   ?= $(RUN)/run-db
run: $(RUN)/build.ninja
	$(CMAKE) --build $(RUN) -j $(JOBS) --target veloradb_server
	@echo "veloradb_server: $(DB) on http://127.0.0.1:$(PORT) (Ctrl-C stops it). Try:"
	@echo "  curl -s http://127.0.0.1:$(PORT)/v1/health"
	@echo "  curl -s http://127.0.0.1:$(PORT)/v1/metrics"
	@echo "  curl -s -X POST http://127.0.0.1:$(PORT)/v1/admin/checkpoint"
	$(RUN)/server/veloradb_server $(DB) 64 $(PORT)

# A short command-line session over the example data, on a fresh database.
demo: $(RUN)/build.ninja
	$(CMAKE) --build $(RUN) -j $(JOBS) --target veloradb_cli
	examples/demo.sh $(RUN)/cli/veloradb_cli $(RUN)/demo-db

# The Release server starts on a free port, answers GET /v1/health and
# exits 0 on SIGTERM.
smoke: $(RUN)/build.ninja
	$(CMAKE) --build $(RUN) -j $(JOBS) --target veloradb_server
	.ci/server-smoke $(RUN)/server/veloradb_server

# Installs the libraries into a temporary prefix and builds and runs a small
# program against them with find_package(VeloraDB).
install-check: $(RUN)/build.ninja
	JOBS=$(JOBS) .ci/install-check $(RUN)

# Each fuzz target runs for FUZZ_SECONDS under ASan+UBSan (needs clang).
$(FUZZ)/build.ninja:
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(FUZZ) $(CONFIG) -DCMAKE_BUILD_TYPE=Debug \
	  -DVELORADB_BUILD_TESTS=OFF -DVELORADB_BUILD_FUZZ=ON

fuzz: $(FUZZ)/build.ninja
	$(CMAKE) --build $(FUZZ) -j $(JOBS)
	@for f in $(FUZZ)/fuzz/*_fuzz; do \
	  name=$$(basename $$f); mkdir -p $(FUZZ)/corpus/$$name; \
	  seeds=; [ -d fuzz/corpus/$$name ] && seeds=fuzz/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS)s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 $(FUZZ)/corpus/$$name $$seeds || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(SANITIZE) $(RELEASE) $(RUN) $(FUZZ)
