# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Extra ctest arguments, e.g. CTEST_FLAGS="-R server_test".
CTEST_FLAGS ?=
FORMAT_CHECK ?= 1

.PHONY: setup configure build test run bench test-asan test-tsan format format-check clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The format check comes first but does not stop the tests: both are reported, either fails the target.
test: build
	@status=0; \
	if [ "$(FORMAT_CHECK)" = 1 ]; then bash scripts/format-check.sh || status=1; fi; \
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS) || status=1; \
	exit $$status

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: starting lexaro-server instead of the window; open the address below in a browser."; \
	  exec $(BUILD)/bin/lexaro-server $(SERVER_ARGS); \
	fi
	$(BUILD)/bin/lexaro

bench: build
	$(BUILD)/bench/whisper_bench

format:
	bash scripts/format.sh

format-check:
	bash scripts/format-check.sh

# Our own code under the sanitizers (whisper.cpp itself is built as it comes, CPU only here), without
# the benchmarks. The front end (web/dist) is shared with the main build; the media fixtures are
# copied from it when it has them. The front end's own checks and the export readers run no C++ of
# ours, so they are left to `make test`.
# ($$$$: expanded once here and once more by the sub-make.)
SAN_SKIP = -E "^(web_check|web_unit|export_readers)$$$$"
SAN_FLAGS = -DLEXARO_VULKAN=OFF -DLEXARO_BENCH=OFF

test-asan:
	@if [ -f build/fixtures/.stamp ] && [ ! -f build-asan/fixtures/.stamp ]; then \
	  mkdir -p build-asan && cp -a build/fixtures build-asan/; fi
	$(MAKE) test BUILD=build-asan FORMAT_CHECK=0 CMAKE_FLAGS="-DLEXARO_SANITIZE=ON $(SAN_FLAGS)" CTEST_FLAGS='$(SAN_SKIP)'

test-tsan:
	@if [ -f build/fixtures/.stamp ] && [ ! -f build-tsan/fixtures/.stamp ]; then \
	  mkdir -p build-tsan && cp -a build/fixtures build-tsan/; fi
	$(MAKE) test BUILD=build-tsan FORMAT_CHECK=0 CMAKE_FLAGS="-DLEXARO_TSAN=ON $(SAN_FLAGS)" CTEST_FLAGS='$(SAN_SKIP)'

clean:
	rm -rf $(BUILD) build-asan build-tsan
