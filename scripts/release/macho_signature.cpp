// Checks the ad-hoc code signature of a 64-bit Mach-O executable without a
// Mac:  macho_signature FILE
// macOS on Apple Silicon refuses to run a program whose signature is missing
// or does not match its pages, and a file changed after linking (stripped,
// patched) keeps a signature that no longer matches. So this reads the
// signature's code directory and hashes every page it covers, as the kernel
// does when it maps them. Exit 0 and one line of facts when every page
// matches; 1 and the reason otherwise.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> file;

bool fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
}
bool inside(uint64_t offset, uint64_t size) {
    return offset <= file.size() && size <= file.size() - offset;
}
// Mach-O headers are little-endian on both targets; the signature's blobs
// are big-endian.
uint32_t le32(uint64_t at) {
    uint32_t v;
    std::memcpy(&v, &file[at], 4);
    return v;
}
uint32_t be32(uint64_t at) {
    return uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 | file[at + 3];
}

bool check(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string("cannot read ") + path);
    file.assign(std::istreambuf_iterator<char>(in), {});
    if (!inside(0, 32) || le32(0) != 0xfeedfacf) return fail("not a 64-bit Mach-O file");
    const uint32_t ncmds = le32(16);
    uint64_t at = 32, sigOffset = 0, sigSize = 0;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (!inside(at, 8)) return fail("load commands run past the end of the file");
        const uint32_t cmd = le32(at), size = le32(at + 4);
        if (size < 8) return fail("a load command of impossible size");
        if (cmd == 0x1d) {  // LC_CODE_SIGNATURE
            if (!inside(at, 16)) return fail("truncated LC_CODE_SIGNATURE");
            sigOffset = le32(at + 8);
            sigSize = le32(at + 12);
        }
        at += size;
    }
    if (sigSize == 0) return fail("no LC_CODE_SIGNATURE");
    if (!inside(sigOffset, sigSize) || sigSize < 12) return fail("the signature lies outside the file");
    if (be32(sigOffset) != 0xfade0cc0) return fail("the signature is not an embedded signature blob");
    const uint32_t count = be32(sigOffset + 8);
    uint64_t cd = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = sigOffset + 12 + uint64_t(i) * 8;
        if (!inside(entry, 8)) return fail("the signature's index runs past its end");
        if (be32(entry) == 0) cd = sigOffset + be32(entry + 4);  // the code directory slot
    }
    if (cd == 0 || !inside(cd, 44) || be32(cd) != 0xfade0c02) return fail("no code directory");
    const uint32_t flags = be32(cd + 12), hashOffset = be32(cd + 16), nCodeSlots = be32(cd + 28),
                   codeLimit = be32(cd + 32);
    const unsigned hashSize = file[cd + 36], hashType = file[cd + 37], pageShift = file[cd + 39];
    if (hashType != 2 || hashSize != 32) return fail("the code directory does not hash with SHA-256");
    if (pageShift == 0 || pageShift > 16) return fail("a page size this checker does not know");
    // The kernel hashes the file up to the signature; every byte before it
    // must be covered, or unchecked bytes could be changed at will.
    if (codeLimit != sigOffset) return fail("the signature does not cover the whole file before it");
    const uint64_t page = uint64_t(1) << pageShift;
    if (nCodeSlots != (codeLimit + page - 1) / page) return fail("the number of page hashes does not fit the file");
    if (!inside(cd + hashOffset, uint64_t(nCodeSlots) * 32)) return fail("the page hashes lie outside the file");
    for (uint32_t slot = 0; slot < nCodeSlots; ++slot) {
        const uint64_t begin = slot * page, length = std::min<uint64_t>(page, codeLimit - begin);
        unsigned char digest[32];
        unsigned int digestLength = 0;
        if (EVP_Digest(&file[begin], length, digest, &digestLength, EVP_sha256(), nullptr) != 1)
            return fail("SHA-256 failed");
        if (std::memcmp(digest, &file[cd + hashOffset + uint64_t(slot) * 32], 32) != 0)
            return fail("page " + std::to_string(slot) + " does not match its hash: the file changed after signing");
    }
    std::printf("%u pages of %llu bytes match, flags 0x%x%s\n", nCodeSlots, (unsigned long long)page, flags,
                (flags & 0x2) ? " (ad-hoc)" : "");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: macho_signature FILE\n");
        return 2;
    }
    return check(argv[1]) ? 0 : 1;
}
