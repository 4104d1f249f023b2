# Two commands do everything on a fresh Debian machine:
#   make run   installs what is missing, builds the front end and the release
#              binary, starts it
#   make test  installs what is missing, checks the layout rules of src/
#              (scripts/check-boundaries) and the C++ format (scripts/check-format,
#              `make format` applies it), builds and unit-tests the front end,
#              then runs every test three ways:
#              ASan + UBSan (build/test), ThreadSanitizer (build/tsan), and the
#              fuzz targets over their seed corpora (build/fuzz, clang libFuzzer)
#   make package       builds the Debian package build/release/brivel_<version>_<arch>.deb
#   make package-test  builds it and checks its control data and contents
# `make readme-screenshots` retakes the README's screenshots from the browser test's real flows.
# `make bench-apply` runs the first-apply benchmark (requests per created record, wall time).
# `make bench-http` measures the release binary's HTTP serving with wrk (installed then).
# `make lint` runs clang-tidy (.clang-tidy's checks) over src/ (scripts/lint).
# `make fuzz` fuzzes each target for FUZZ_SECONDS (FUZZ_TARGETS="json url" picks some).
JOBS ?= 2
# Compiler cache entries keyed by paths relative to the checkout, so that
# another clone or worktree of the same sources hits them.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
FUZZ_ENV := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: run test test-web test-browser browser-build readme-screenshots test-asan test-tsan test-fuzz fuzz fuzz-build build bootstrap \
	bench bench-apply bench-http format lint clean package package-test web

bootstrap:
	@scripts/bootstrap

# The front end's build output (web/dist) is embedded into the binary, so it is
# built before CMake is configured.
web: bootstrap
	@scripts/build-web

build: web
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIVEL_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target brivel

run: build
	$(RELEASE_DIR)/src/brivel

# One after the other, also under `make -j`: each run uses all $(JOBS) cores.
test: bootstrap
	@scripts/check-boundaries
	@scripts/check-format
	@$(MAKE) --no-print-directory test-web
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-browser
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-fuzz

test-web: bootstrap
	@scripts/build-web --test

test-asan: bootstrap
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIVEL_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)

# The page in headless Chromium against the sanitizer build of the program,
# the real flows against the loopback fakes of the outside services;
# screenshots of every view and step land in $(TEST_DIR)/screenshots.
# `make readme-screenshots` runs the flows again and retakes docs/screenshot-*.png.
BROWSER_ENV = $(ASAN_ENV) BRIVEL_BINARY=$(CURDIR)/$(TEST_DIR)/src/brivel \
	BRIVEL_FAKE_SERVICES=$(CURDIR)/$(TEST_DIR)/tests/support/brivel_fake_services \
	BRIVEL_SCREENSHOTS=$(CURDIR)/$(TEST_DIR)/screenshots BRIVEL_E2E_OUTPUT=$(CURDIR)/$(TEST_DIR)/browser-results

browser-build: web
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIVEL_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS) --target brivel brivel_fake_services

test-browser: browser-build
	@cd web && $(BROWSER_ENV) npx --no-install playwright test

readme-screenshots: browser-build
	@cd web && $(BROWSER_ENV) BRIVEL_README_SHOTS=1 npx --no-install playwright test e2e/flows.test.ts

test-tsan: bootstrap
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIVEL_SANITIZE_THREAD=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS)

fuzz-build: bootstrap
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIVEL_BUILD_FUZZ=ON \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

# Every seed once, no mutation (the CTest tests fuzz_seeds.<name>).
test-fuzz: fuzz-build
	@cd $(FUZZ_DIR) && $(FUZZ_ENV) ctest --output-on-failure -j $(JOBS)

# New inputs go to $(FUZZ_DIR)/corpus/<name>, crashes to $(FUZZ_DIR)/artifacts/;
# fuzz/corpus/<name> (the seeds) is only read.
fuzz: fuzz-build
	@set -e; \
	targets="$(FUZZ_TARGETS)"; \
	if [ -z "$$targets" ]; then \
	  targets=$$(ctest --test-dir $(FUZZ_DIR) -N | sed -n 's/.*fuzz_seeds\.\([A-Za-z0-9_]*\)$$/\1/p'); \
	fi; \
	mkdir -p $(FUZZ_DIR)/artifacts; \
	for name in $$targets; do \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$name; \
	  $(FUZZ_ENV) $(FUZZ_DIR)/fuzz/$${name}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$$name- \
	    $(FUZZ_DIR)/corpus/$$name fuzz/corpus/$$name; \
	done

package: build
	@rm -f $(RELEASE_DIR)/brivel_*.deb
	@cd $(RELEASE_DIR) && cpack -G DEB >/dev/null
	@ls $(RELEASE_DIR)/brivel_*.deb

package-test: package
	@packaging/check-package $(RELEASE_DIR)/brivel_*.deb

bench: bootstrap
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIVEL_BUILD_TESTS=OFF -DBRIVEL_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

bench-apply: bench
	@build/bench/bench/apply_bench

bench-http: build
	@scripts/bootstrap bench
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIVEL_BUILD_TESTS=OFF -DBRIVEL_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS) --target slow_clients
	@bench/http_bench.sh $(RELEASE_DIR)/src/brivel build/bench/bench/slow_clients

format:
	@scripts/check-format --fix
	@cd web && npm run --silent format

lint:
	@scripts/bootstrap lint
	@scripts/lint

clean:
	rm -rf build web/dist
