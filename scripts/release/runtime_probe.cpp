// Linked like a release file; run in the bare root. Throwing across frames
// goes through the unwinder's object lookup and std::random_device through
// the random source, the two places where the local stand-ins for newer C
// library symbols replace the C library's.
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

[[gnu::noinline]] static void deep(int n) {
  if (n == 0) throw std::runtime_error("unwound");
  deep(n - 1);
}

int main() {
  std::string caught;
  try {
    deep(8);
  } catch (const std::exception& e) {
    caught = e.what();
  }
  if (caught != "unwound") {
    std::puts("exception not caught");
    return 1;
  }
  unsigned seen = 0;
  for (const char* token : {"default", "arc4random"}) {
    try {
      std::random_device rd(token);
      unsigned a = rd(), b = rd(), c = rd();
      if (a == b && b == c) {
        std::printf("random_device(%s) repeats\n", token);
        return 1;
      }
      ++seen;
    } catch (const std::exception&) {
      // A token this libstdc++ was built without.
    }
  }
  if (seen == 0) {
    std::puts("no random source");
    return 1;
  }
  std::puts("probe ok");
  return 0;
}
