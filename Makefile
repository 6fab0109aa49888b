# make run  - installs what is missing, builds, starts the application
# make test - installs what is missing, builds, runs every test through ctest
PRESET ?= dev
BUILD  := build/$(PRESET)

.PHONY: run test setup web build build-asan build-tsan build-fuzz test-asan test-tsan clean

setup:
	@scripts/setup.sh

web: setup
	@cd web && npm run build --silent

build: web
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  $(BUILD)/host/orlavie-desktop; \
	else \
	  echo "run: no display found, starting the application under xvfb-run"; \
	  xvfb-run -a -s "-screen 0 1920x1080x24" $(BUILD)/host/orlavie-desktop; \
	fi

build-asan: web
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan

build-tsan: web
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan

# The fuzz targets read only the test fixtures, not the web build.
build-fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

test: build build-asan build-tsan build-fuzz
	@ctest --preset dev
	@ctest --preset asan
	@ctest --preset tsan
	@ctest --preset fuzz

clean:
	rm -rf build web-dist
