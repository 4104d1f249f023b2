# Two commands do everything on a fresh Debian machine:
#   make run   installs what is missing, builds the release binary, starts it
#   make test  installs what is missing, builds with sanitizers, runs every test
#   make package       builds the Debian package build/release/brivel_<version>_<arch>.deb
#   make package-test  builds it and checks its control data and contents
JOBS ?= 2
RELEASE_DIR := build/release
TEST_DIR := build/test

.PHONY: run test build bootstrap bench format clean package package-test

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIVEL_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target brivel

run: build
	$(RELEASE_DIR)/src/brivel

test: bootstrap
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIVEL_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

package: build
	@rm -f $(RELEASE_DIR)/brivel_*.deb
	@cd $(RELEASE_DIR) && cpack -G DEB >/dev/null
	@ls $(RELEASE_DIR)/brivel_*.deb

package-test: package
	@packaging/check-package $(RELEASE_DIR)/brivel_*.deb

bench: bootstrap
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIVEL_BUILD_TESTS=OFF -DBRIVEL_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

format:
	@find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
