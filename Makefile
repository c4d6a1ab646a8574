# The two commands of the README: `make run` and `make test`. Both install what is missing first:
# `make run` what the program and its build need, `make test` the test tools as well.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Extra ctest arguments, e.g. CTEST_FLAGS="-R server_test".
CTEST_FLAGS ?=
FORMAT_CHECK ?= 1
# `make install` puts the program under $(DESTDIR)$(PREFIX).
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: setup setup-test app build test run bench test-asan test-tsan format format-check lint clean install uninstall

setup:
	bash scripts/setup.sh

setup-test:
	bash scripts/setup.sh --test

# The program alone. A build folder made here leaves the tests and benchmarks out, so that their
# packages are not needed; a folder that `make test` made keeps them. CMake configures a folder
# that is new or whose cache differs from CMAKE_FLAGS (scripts/configure.sh); the build runs it
# again by itself when a CMakeLists.txt changed.
app: setup
	@if [ -f "$(BUILD)/CMakeCache.txt" ]; then bash scripts/configure.sh $(BUILD) $(CMAKE_FLAGS); \
	else bash scripts/configure.sh $(BUILD) -DLEXARO_TESTS=OFF -DLEXARO_BENCH=OFF $(CMAKE_FLAGS); fi
	cmake --build $(BUILD) -j $(JOBS) --target lexaro_programs

# Everything, tests and benchmarks included (CMAKE_FLAGS come last and may turn them off again).
build: setup-test
	@bash scripts/configure.sh $(BUILD) -DLEXARO_TESTS=ON -DLEXARO_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The format check comes first but does not stop the tests: both are reported, either fails the target.
# Tests run side by side, each with several whisper threads: OpenMP workers that spin while they
# wait would take the cores from the others, so they sleep.
test: build
	@status=0; \
	if [ "$(FORMAT_CHECK)" = 1 ]; then bash scripts/format-check.sh || status=1; fi; \
	cd $(BUILD) && OMP_WAIT_POLICY=PASSIVE ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS) || status=1; \
	exit $$status

# One shell for both: when the server ends (SIGTERM), make ends with its status; Ctrl+C interrupts
# make too, which waits for the server and then ends with 130.
run: app
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: starting lexaro-server instead of the window; open the address below in a browser."; \
	  exec $(BUILD)/bin/lexaro-server $(SERVER_ARGS); \
	else \
	  exec $(BUILD)/bin/lexaro; \
	fi

# Both executables, the desktop entry and the icons; the menu's caches are refreshed for a real
# install (no DESTDIR), where the tools exist.
install: app
	cmake --build $(BUILD) -j $(JOBS) --target lexaro_launcher_icons
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"
	@if [ -z "$(DESTDIR)" ]; then \
	  if command -v gtk-update-icon-cache >/dev/null 2>&1; then gtk-update-icon-cache -q -t -f "$(PREFIX)/share/icons/hicolor" || true; fi; \
	  if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database -q "$(PREFIX)/share/applications" || true; fi; \
	fi

# Removes exactly the files that `make install` put there (the build folder's list of them).
uninstall:
	@if [ ! -f "$(BUILD)/install-files.txt" ]; then $(MAKE) --no-print-directory app; fi
	@while read -r f; do \
	  [ -n "$$f" ] || continue; \
	  if [ -e "$(DESTDIR)$(PREFIX)/$$f" ] || [ -L "$(DESTDIR)$(PREFIX)/$$f" ]; then echo "removing $(DESTDIR)$(PREFIX)/$$f"; rm -f "$(DESTDIR)$(PREFIX)/$$f"; fi; \
	done < "$(BUILD)/install-files.txt"
	@if [ -z "$(DESTDIR)" ]; then \
	  if command -v gtk-update-icon-cache >/dev/null 2>&1; then gtk-update-icon-cache -q -t -f "$(PREFIX)/share/icons/hicolor" || true; fi; \
	  if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database -q "$(PREFIX)/share/applications" || true; fi; \
	fi

bench: build
	$(BUILD)/bench/whisper_bench

format:
	bash scripts/format.sh

format-check:
	bash scripts/format-check.sh

# clang-tidy over our own C++ (.clang-tidy), on the build's compile commands; fails on any finding.
# FILES="audio/take.cpp tests/take_test.cpp" checks only those.
FILES ?=
lint: build
	BUILD="$(BUILD)" JOBS="$(JOBS)" bash scripts/lint.sh $(FILES)

# Our own code under the sanitizers (whisper.cpp itself is built as it comes, CPU only here), without
# the benchmarks. The front end (web/dist) is shared with the main build; the media fixtures are
# copied from it when it has them. The front end's own checks and the export readers run no C++ of
# ours, so they are left to `make test`.
# ($$$$: expanded once here and once more by the sub-make.)
SAN_SKIP = -E "^(web_check|web_unit|export_readers|command_contract)$$$$"
SAN_FLAGS = -DLEXARO_VULKAN=OFF -DLEXARO_BENCH=OFF
# Under ThreadSanitizer GTK's file chooser is too slow for the key presses this test types into it
# at fixed pauses; `make test-asan` runs it.
TSAN_SKIP = -E "^(web_check|web_unit|export_readers|command_contract|desktop_queue_test\.DesktopQueue\.ThirtyFilesPickedInTheDialogWhileOneTranscribesAllGetTranscribed)$$$$"

test-asan:
	@if [ -f build/fixtures/.stamp ] && [ ! -f build-asan/fixtures/.stamp ]; then \
	  mkdir -p build-asan && cp -a build/fixtures build-asan/; fi
	LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp $${LSAN_OPTIONS:-}" \
	UBSAN_OPTIONS="suppressions=$(CURDIR)/tests/ubsan.supp print_stacktrace=1 $${UBSAN_OPTIONS:-}" \
	  $(MAKE) test BUILD=build-asan FORMAT_CHECK=0 CMAKE_FLAGS="-DLEXARO_SANITIZE=ON $(SAN_FLAGS)" CTEST_FLAGS='$(SAN_SKIP)'

# whisper.cpp's OpenMP on one thread: ggml's uninstrumented workers would make each of its tensor
# copies a race that the suppressions must dismiss, at seconds apiece.
test-tsan:
	@if [ -f build/fixtures/.stamp ] && [ ! -f build-tsan/fixtures/.stamp ]; then \
	  mkdir -p build-tsan && cp -a build/fixtures build-tsan/; fi
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp $${TSAN_OPTIONS:-}" OMP_THREAD_LIMIT=1 \
	  $(MAKE) test BUILD=build-tsan FORMAT_CHECK=0 CMAKE_FLAGS="-DLEXARO_TSAN=ON $(SAN_FLAGS)" CTEST_FLAGS='$(TSAN_SKIP)'

clean:
	rm -rf $(BUILD) build-asan build-tsan
