#pragma once
// MD5 (RFC 1321) for APOP, the Vetto client, POP retrieval's duplicate key
// and the set-up survey's hash; HMAC-MD5 (RFC 2104) for CRAM-MD5.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct MD5Context {
    uint32_t state[4];  // chaining values A, B, C, D
    uint32_t count[2];  // bits hashed so far, low word first
    uint8_t buffer[64]; // input not yet hashed
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* bytes, size_t length);
// Writes the 16-byte digest and wipes the context.
void MD5Final(uint8_t digest[16], MD5Context* context);

// The digest of text as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);

inline constexpr size_t kHmacMd5HexSize = 33; // 32 hexadecimal digits and a zero byte

// HMAC-MD5 of the message with the key as 32 lower-case hexadecimal digits and
// a terminating zero in out (kHmacMd5HexSize bytes).
void HmacMd5Hex(const char* key, const char* message, char* out);
