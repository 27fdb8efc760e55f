# Entry points for users and CI: every target installs what it needs first.
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The developers' builds treat warnings as errors; a plain CMake build does not.
DEV_FLAGS = -DBLDPREP_WERROR=ON
PREFIX ?= /usr/local
# QGIS looks for system plugins only under its own prefix (Debian's QGIS: /usr/share/qgis/python/plugins),
# so the default prefix /usr/local puts the plugin there; any other prefix keeps it under itself.
QGIS_PREFIX ?= $(if $(filter /usr/local /usr/local/,$(PREFIX)),/usr,$(PREFIX))

# QGIS is large: only the targets of the QGIS plugin install it.
QGIS_PACKAGES = qgis python3-qgis xvfb xauth
# cpack's Debian generator reads the executables' libraries with file and dpkg-shlibdeps.
PACKAGE_TOOLS = file dpkg-dev
# The plugin's translation catalogues are made with pylupdate5 and lrelease.
I18N_TOOLS = pyqt5-dev-tools qttools5-dev-tools

.PHONY: all deps build demo test test-asan fuzz install package qgis-plugin qgis-check qgis-check-trixie qgis-screenshots slurm-check fault-check fresh-check clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) -- --no-print-directory

demo: build
	@./scripts/demo.sh $(BUILD_DIR)/bldprep

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan

# Every test again, built with AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer.
test-asan: deps
	@./scripts/test-asan.sh $(ASAN_BUILD_DIR) $(JOBS) $(DEV_FLAGS) $(CMAKE_FLAGS)

# Each libFuzzer target for FUZZ_SECONDS seconds, starting from its seed corpus under fuzz/corpus;
# then the raster property tests over about 40 generated rasters per FUZZ_SECONDS, with a new seed.
# Installs clang and the sanitizer and libFuzzer runtime of that clang's version (14 on Debian 12,
# 19 on Debian 13).
fuzz:
	@./scripts/install-deps.sh clang
	@./scripts/install-deps.sh libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DBLDPREP_FUZZ=ON -DBLDPREP_TESTS=OFF $(DEV_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_all -- --no-print-directory
	@./scripts/run-fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)
	@$(MAKE) --no-print-directory build
	@./scripts/run-property.sh $(BUILD_DIR) $(FUZZ_SECONDS)

# bldprep, bldprep-batch and their manual pages under $(PREFIX)/bin and $(PREFIX)/share/man/man1,
# the QGIS plugin under $(QGIS_PREFIX)/share/qgis/python/plugins/bldprep.
install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX) --component Unspecified
	@cmake --install $(BUILD_DIR) --prefix $(QGIS_PREFIX) --component qgis-plugin

# A Debian package of the same files, written into $(BUILD_DIR).
package: build
	@./scripts/install-deps.sh $(PACKAGE_TOOLS)
	@cd $(BUILD_DIR) && cpack -G DEB

# The QGIS plugin as a zip for QGIS's "Install from ZIP": $(BUILD_DIR)/bldprep-qgis-plugin.zip.
qgis-plugin: build
	@cmake --build $(BUILD_DIR) --target qgis-plugin -- --no-print-directory

# The plugin in a headless QGIS: every algorithm against plain bldprep runs, its dialogs' widgets,
# qgis_process and the Debian package's plugin (installs QGIS).
qgis-check: build
	@./scripts/install-deps.sh $(QGIS_PACKAGES) $(PACKAGE_TOOLS) $(I18N_TOOLS)
	@./scripts/qgis-check.sh $(BUILD_DIR)

# make qgis-check again on Debian 13 (QGIS 3.40), in a throw-away Debian 13 root made by
# scripts/fresh-root.sh with a clone of this checkout; the tests besides the plugin's are left
# to make test and fresh-check (root only; about 3 minutes, stopped after 30).
qgis-check-trixie:
	@./scripts/install-deps.sh mmdebstrap
	@timeout --kill-after=60 1800 ./scripts/fresh-root.sh -p make trixie \
		"make qgis-check JOBS=$(JOBS) CMAKE_FLAGS=-DBLDPREP_TESTS=OFF"

# The README's pictures of the plugin, taken in a QGIS window under Xvfb (installs QGIS).
qgis-screenshots: build
	@./scripts/install-deps.sh $(QGIS_PACKAGES)
	@./scripts/qgis-screenshots.sh $(BUILD_DIR)

# The Slurm recipes of the README on a throw-away cluster of three nodes (root only; installs
# slurm-wlm and munge). Not part of make test; run by .ci/run after it.
slurm-check: build
	@./scripts/slurm-check.sh $(BUILD_DIR)

# Runs killed at random moments, outputs and logs on small full file systems, bldprep-batch
# stopped by each signal: prints the figures, fails on any partial or changed output, changed
# input, failure reported ok or leftover (root only: it mounts tmpfs; skipped otherwise).
fault-check: build
	@./scripts/fault-check.sh $(BUILD_DIR)

# The README's first commands (prerequisites, make demo, make test) in a throw-away fresh Debian
# root of each SUITE made by mmdebstrap, with a clone of this checkout (root only; installs
# mmdebstrap). Not part of make test; run by .ci/run for both suites.
SUITE ?= bookworm trixie
fresh-check:
	@./scripts/fresh-check.sh $(SUITE)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(FUZZ_BUILD_DIR) examples/out
