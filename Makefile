# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build test run bench test-asan test-tsan clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: starting lexaro-server instead of the window; open the address below in a browser."; \
	  exec $(BUILD)/bin/lexaro-server $(SERVER_ARGS); \
	fi
	$(BUILD)/bin/lexaro

bench: build
	$(BUILD)/bench/whisper_bench

# Our own code under the sanitizers (whisper.cpp itself is built as it comes, CPU only here).
test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DLEXARO_SANITIZE=ON -DLEXARO_VULKAN=OFF -DLEXARO_BENCH=OFF"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DLEXARO_TSAN=ON -DLEXARO_VULKAN=OFF -DLEXARO_BENCH=OFF"

clean:
	rm -rf $(BUILD) build-asan build-tsan
