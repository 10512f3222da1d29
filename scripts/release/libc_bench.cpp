// What the C library costs on the install path, so the same program can be
// built against musl (static) and glibc and compared in one run:
//   libc_bench [MB] [hostname]
// Each step works on a gzip of MB megabytes (default 100) of text-like data:
//   sha256   the download's digest, in 16 KiB pieces as they arrive, each
//            piece copied into a fresh buffer first (allocator + memcpy);
//   inflate  zlib, into 64 KiB pieces appended to a growing buffer;
//   isal     the same with ISA-L, when built with -DPQ_BENCH_ISAL;
//   small    a million short strings made and freed (names, paths);
//   threads  the same from 4 threads at once (a transfer thread and the UI).
// Prints seconds per step (best of 3) and, with a hostname, what
// getaddrinfo gives for it (the /etc/hosts check of an empty root).
#include <openssl/evp.h>
#include <zlib.h>
#ifdef PQ_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif
#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string make_text(std::size_t bytes) {
  // Words from a small vocabulary with a simple generator: compresses about
  // like source files and packaged JavaScript do (3 to 4 times).
  static const char* words[] = {"function", "return", "const", "let", "var", "this", "value",
                                "undefined", "null", "=>", "{", "}", "(", ")", ";", "\n",
                                "import", "export", "default", "async", "await", "0x1f", "42"};
  std::string s;
  s.reserve(bytes + 16);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  while (s.size() < bytes) {
    x ^= x << 13; x ^= x >> 7; x ^= x << 17;
    s += words[x % (sizeof words / sizeof *words)];
    if (x & 0x100) s += ' ';
    if ((x & 0xff0000) == 0) s += std::to_string(x & 0xffff);
  }
  s.resize(bytes);
  return s;
}

std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

double best_of_3(const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

volatile std::size_t sink;

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  std::string text = make_text(mb << 20);
  std::string gz = gzip(text);
  std::printf("data %zu MB, gzip %zu MB\n", text.size() >> 20, gz.size() >> 20);

  double sha = best_of_3([&] {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    for (std::size_t off = 0; off < text.size(); off += 16384) {
      std::size_t n = std::min<std::size_t>(16384, text.size() - off);
      auto piece = std::make_unique<char[]>(n);
      std::memcpy(piece.get(), text.data() + off, n);
      EVP_DigestUpdate(c, piece.get(), n);
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(c, md, &len);
    EVP_MD_CTX_free(c);
    sink = md[0];
  });
  std::printf("sha256   %.3f s  (%.0f MB/s)\n", sha, static_cast<double>(mb) / sha);

  double inf = best_of_3([&] {
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    std::string out;
    std::vector<unsigned char> buf(65536);
    z.next_in = reinterpret_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    }
    if (rc != Z_STREAM_END || out.size() != text.size()) std::abort();
    inflateEnd(&z);
    sink = out.size();
  });
  std::printf("inflate  %.3f s  (%.0f MB/s out)\n", inf, static_cast<double>(mb) / inf);

#ifdef PQ_BENCH_ISAL
  double isal = best_of_3([&] {
    inflate_state st;
    isal_inflate_init(&st);
    st.crc_flag = ISAL_GZIP;
    st.next_in = reinterpret_cast<uint8_t*>(gz.data());
    st.avail_in = static_cast<uint32_t>(gz.size());
    std::string out;
    std::vector<unsigned char> buf(65536);
    for (;;) {
      st.next_out = buf.data();
      st.avail_out = static_cast<uint32_t>(buf.size());
      if (isal_inflate(&st) != ISAL_DECOMP_OK) std::abort();
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - st.avail_out);
      if (st.block_state == ISAL_BLOCK_FINISH) break;
    }
    if (out.size() != text.size()) std::abort();
    sink = out.size();
  });
  std::printf("isal     %.3f s  (%.0f MB/s out)\n", isal, static_cast<double>(mb) / isal);
#endif

  auto small_strings = [] {
    std::vector<std::string> v;
    v.reserve(1024);
    for (int i = 0; i < 1000000; ++i) {
      v.emplace_back("package/node_modules/some-name/lib/file-" + std::to_string(i) + ".js");
      if (v.size() == 1024) v.clear();
    }
    sink = v.size();
  };
  double small = best_of_3(small_strings);
  std::printf("small    %.3f s\n", small);
  double threads = best_of_3([&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back(small_strings);
    for (auto& t : ts) t.join();
  });
  std::printf("threads  %.3f s\n", threads);

  if (argc > 2) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(argv[2], "443", &hints, &res);
    if (rc != 0) {
      std::printf("resolve  %s: %s\n", argv[2], gai_strerror(rc));
      return 1;
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
      char host[INET6_ADDRSTRLEN] = "";
      void* addr = a->ai_family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                           : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      inet_ntop(a->ai_family, addr, host, sizeof host);
      std::printf("resolve  %s -> %s\n", argv[2], host);
    }
    freeaddrinfo(res);
  }
  return 0;
}
