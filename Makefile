# The two commands a newcomer needs: `make run` and `make test`.
BUILD      := build
TEST_BUILD := build-test
TSAN_BUILD := build-tsan
# Test programs whose code shares state across threads get a ThreadSanitizer run too.
TSAN_TESTS := store app ssh metrics sync syncd sftp
JOBS       ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/nimbrel

test: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DNIMBREL_SANITIZE=address,undefined >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DNIMBREL_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target nimbrel $(addsuffix _tests,$(TSAN_TESTS))
	@scripts/run-tests.sh $(TEST_BUILD) $(TSAN_BUILD) "$(TSAN_TESTS)"

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD)
