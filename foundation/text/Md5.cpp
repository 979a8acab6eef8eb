/*
 * Computes MD5 digests and the keyed HMAC built on them. A context goes through MD5Init, then
 * MD5Update as often as there is input, then MD5Final. The updates hand whole 64-byte blocks to
 * Transform and keep the rest in the buffer; the final step sends its padding through the same
 * path before it writes the digest. It also wipes the context, so MD5Init has to run again before
 * the next message, as HmacMd5Hex does between its passes.
 */
#include "foundation/text/Md5.h"

#include "foundation/text/TextFunctions.h"

#include <openssl/crypto.h>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// T[i] = floor(2^32 * |sin(i + 1)|), the additive constants of RFC 1321.
const uint32_t* SineTable() {
    // Built on the first call and shared from then on; C++ runs the initialisation of a local
    // static once, even with several threads.
    static const auto table = [] {
        struct Table {
            uint32_t t[64];
        } result{};
        for (int i = 0; i < 64; ++i)
            result.t[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
        return result;
    }();
    return table.t;
}

constexpr int kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay within 1 to 31, since a shift by 32 is undefined; the table above holds 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Transform(uint32_t state[4], const uint8_t block[64]) {
    // Words are assembled low byte first whatever the machine's own order: the bytes 01 02 03 04
    // give 0x04030201.
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) | (uint32_t(block[i * 4 + 2]) << 16) |
               (uint32_t(block[i * 4 + 3]) << 24);
    const uint32_t* t = SineTable();
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        const uint32_t rotated = RotateLeft(a + f + x[k] + t[i], kShifts[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // The block's result is added to the previous chaining values, not stored over them, so each
    // block depends on all before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    // These words are a plain copy of the input, which may hold a key. A memset here could be
    // optimised away as a dead store.
    OPENSSL_cleanse(x, sizeof x);
}

} // namespace

void MD5Init(MD5Context* context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = context->count[1] = 0;
}

void MD5Update(MD5Context* context, const void* bytes, size_t length) {
    auto input = static_cast<const uint8_t*>(bytes);
    // The count is in bits: shifted by 3 it gives bytes, and their low six bits say how full the
    // buffer is. This must be read before the count is raised.
    size_t used = (context->count[0] >> 3) & 63;
    const uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) + uint64_t(length) * 8;
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    if (used != 0) {
        const size_t take = std::min<size_t>(64 - used, length);
        std::memcpy(context->buffer + used, input, take);
        used += take;
        input += take;
        length -= take;
        if (used < 64) return;
        Transform(context->state, context->buffer);
    }
    for (; length >= 64; input += 64, length -= 64) Transform(context->state, input);
    if (length != 0) std::memcpy(context->buffer, input, length);
}

void MD5Final(uint8_t digest[16], MD5Context* context) {
    // The length is saved before padding, because MD5Update counts the padding as well.
    uint8_t length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<uint8_t>(context->count[0] >> (8 * i));
        length[i + 4] = static_cast<uint8_t>(context->count[1] >> (8 * i));
    }
    const size_t used = (context->count[0] >> 3) & 63;
    static const uint8_t padding[64] = {0x80};
    // Fills up to 56 bytes of a block, leaving eight for the length. With 3 bytes in use it adds
    // 53; with 56 in use the length no longer fits, so it adds 64 and the length closes the next
    // block.
    MD5Update(context, padding, used < 56 ? 56 - used : 120 - used);
    MD5Update(context, length, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(context->state[i] >> (8 * j));
    OPENSSL_cleanse(context, sizeof *context);
}

std::string Md5Hex(std::string_view text) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, text.data(), text.size());
    uint8_t digest[16];
    MD5Final(digest, &context);
    return LowerHex(digest, sizeof digest);
}

void HmacMd5Hex(const char* key, const char* message, char* out) {
    constexpr size_t kBlock = 64;
    uint8_t paddedKey[kBlock] = {};
    const size_t keyLength = std::strlen(key);
    MD5Context context;
    // A key longer than a block is replaced by its 16-byte digest, and the other 48 bytes stay
    // zero. A key of exactly 64 bytes is used as it is.
    if (keyLength > kBlock) {
        MD5Init(&context);
        MD5Update(&context, key, keyLength);
        MD5Final(paddedKey, &context);
    } else {
        std::memcpy(paddedKey, key, keyLength);
    }

    uint8_t pad[kBlock];
    uint8_t inner[16];
    for (size_t i = 0; i < kBlock; ++i) pad[i] = paddedKey[i] ^ 0x36;
    MD5Init(&context);
    MD5Update(&context, pad, kBlock);
    MD5Update(&context, message, std::strlen(message));
    MD5Final(inner, &context);

    uint8_t outer[16];
    for (size_t i = 0; i < kBlock; ++i) pad[i] = paddedKey[i] ^ 0x5C;
    MD5Init(&context);
    MD5Update(&context, pad, kBlock);
    MD5Update(&context, inner, sizeof inner);
    MD5Final(outer, &context);

    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[i * 2] = digits[outer[i] >> 4];
        out[i * 2 + 1] = digits[outer[i] & 15];
    }
    out[32] = '\0';
    OPENSSL_cleanse(paddedKey, sizeof paddedKey);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
}
