# make run  - installs what is missing, builds the application, starts it
# make test - installs what is missing, builds everything, runs every test through ctest
PRESET ?= dev
BUILD  := build/$(PRESET)

.PHONY: run test setup web build build-asan build-tsan build-fuzz test-asan test-tsan clean FORCE

setup:
	@scripts/setup.sh

# The web build runs again only when one of its inputs is newer than its stamp: a source, a
# folder of sources (whose time moves when a file is added or removed), the configuration or the
# lock file; and always when web-dist has no entry page. It rewrites only the files of web-dist
# whose bytes changed, so nothing that embeds web-dist is built again for nothing.
WEB_INPUTS := $(shell find web/src web/public web/design) web/index.html web/package.json \
  web/package-lock.json web/vite.config.ts web/tsconfig.json web/tsconfig.node.json \
  web/scripts/sync-dist.mjs
WEB_STAMP := build/web.stamp

web: $(WEB_STAMP)

$(WEB_STAMP): $(WEB_INPUTS) $(if $(wildcard web-dist/index.html),,FORCE) | setup
	@cd web && npm run build --silent
	@mkdir -p $(@D) && touch $@

# A build tree is configured from its preset once, and again when the presets change; in
# between, cmake --build configures again by itself when a CMake file or a globbed folder changes.
build/%/preset.stamp: CMakePresets.json
	@cmake --preset $* >/dev/null
	@touch $@

build: web $(BUILD)/preset.stamp
	@cmake --build --preset $(PRESET)

run: web $(BUILD)/preset.stamp
	@cmake --build --preset $(PRESET) --target orlavie-desktop
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  $(BUILD)/host/orlavie-desktop; \
	else \
	  echo "run: no display found, starting the application under xvfb-run"; \
	  xvfb-run -a -s "-screen 0 1920x1080x24" $(BUILD)/host/orlavie-desktop; \
	fi

build-asan: web build/asan/preset.stamp
	@cmake --build --preset asan

build-tsan: web build/tsan/preset.stamp
	@cmake --build --preset tsan

# The fuzz targets read only the test fixtures, not the web build.
build-fuzz: setup build/fuzz/preset.stamp
	@cmake --build --preset fuzz

test: build build-asan build-tsan build-fuzz
	@ctest --preset dev
	@ctest --preset asan
	@ctest --preset tsan
	@ctest --preset fuzz

clean:
	rm -rf build web-dist
