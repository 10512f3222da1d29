// Linked like a Linux release file (static musl, libc++, the replacement
// allocator) and run in the check roots: exceptions thrown and caught on
// the main thread and another one, aligned and plain blocks made on one
// thread and freed on another, and std::random_device, which must either
// work or throw where the root has no /dev/urandom, never crash.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

[[gnu::noinline]] static void deep(int n) {
  if (n == 0) throw std::runtime_error("unwound");
  deep(n - 1);
}

static bool caught() {
  try {
    deep(8);
  } catch (const std::exception& e) {
    return std::string(e.what()) == "unwound";
  }
  return false;
}

struct alignas(64) Wide {
  char bytes[200];
};

int main() {
  if (!caught()) {
    std::puts("exception not caught on the main thread");
    return 1;
  }
  bool threadCaught = false;
  std::vector<std::unique_ptr<Wide>> wide;
  std::vector<void*> plain;
  std::thread t([&] {
    threadCaught = caught();
    for (int i = 0; i < 10000; ++i) {
      wide.push_back(std::make_unique<Wide>());
      plain.push_back(std::malloc(static_cast<size_t>(i % 300 + 1)));
      void* a = std::aligned_alloc(64, 128);
      std::free(a);
    }
  });
  t.join();
  if (!threadCaught) {
    std::puts("exception not caught on a second thread");
    return 1;
  }
  for (void* p : plain) std::free(p);
  wide.clear();
  try {
    std::random_device rd;
    unsigned a = rd(), b = rd(), c = rd();
    if (a == b && b == c) {
      std::puts("random_device repeats");
      return 1;
    }
  } catch (const std::exception&) {
    // No random source in this root: thrown and caught is the contract.
  }
  std::puts("probe ok");
  return 0;
}
