/*
 * Checks MD5 digests and HMAC-MD5 codes against fixed vectors and, where the openssl command is
 * installed, against its output for random inputs. DigestInPieces makes the context calls in the
 * order they need, start, updates, finish, so that one input can be fed in different cuts and must
 * still give one digest. Hmac goes through an interface of zero-terminated texts, which limits its
 * keys and messages to bytes other than zero.
 */
#include "foundation/text/Md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/text/tests/CharsetTestTools.h"

namespace {

// A piece size of 0 means one update with the whole input. Otherwise the last piece is whatever
// remains, and an empty input gets no update at all, so its digest comes from start and finish
// alone.
std::string DigestInPieces(const std::string& data, size_t pieceSize) {
    MD5Context context;
    MD5Init(&context);
    if (pieceSize == 0) {
        MD5Update(&context, data.data(), data.size());
    } else {
        for (size_t i = 0; i < data.size(); i += pieceSize)
            MD5Update(&context, data.data() + i, std::min(pieceSize, data.size() - i));
    }
    uint8_t digest[16];
    MD5Final(digest, &context);
    return qmtest::ToHex(std::string(reinterpret_cast<char*>(digest), 16));
}

std::string Hmac(const std::string& key, const std::string& message) {
    char out[kHmacMd5HexSize];
    HmacMd5Hex(key.c_str(), message.c_str(), out);
    return out;
}

// Random bytes without zero (keys and messages are zero-terminated texts).
std::string RandomText(std::mt19937& random, size_t length) {
    std::uniform_int_distribution<int> byte(1, 255);
    std::string s;
    for (size_t i = 0; i < length; ++i) s += static_cast<char>(byte(random));
    return s;
}

} // namespace

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        std::string input, digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Md5Hex(c.input), c.digest) << c.input;
        EXPECT_EQ(DigestInPieces(c.input, 0), c.digest) << c.input;
        // The sizes straddle the 64-byte block: the 80-digit input arrives as 63 + 17, 64 + 16 or
        // 65 + 15 bytes, so a block is completed from two calls, by one call exactly, or with a
        // byte left over.
        for (size_t piece : {1, 3, 63, 64, 65})
            EXPECT_EQ(DigestInPieces(c.input, piece), c.digest) << c.input << " in pieces of " << piece;
    }
}

TEST(Md5, FinalWipesTheContext) {
    MD5Context context;
    MD5Init(&context);
    // Six bytes do not fill a block, so the context must still hold them when the digest is
    // finished.
    MD5Update(&context, "secret", 6);
    uint8_t digest[16];
    MD5Final(digest, &context);
    const MD5Context zero{};
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
}

TEST(HmacMd5, Rfc2202TestCases) {
    struct Case {
        std::string key, data, digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {qmtest::FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const Case& c : cases) EXPECT_EQ(Hmac(c.key, c.data), c.digest) << c.data;
}

// Random inputs against the openssl command: digests of every length around
// the block boundaries, and HMAC keys of 64 bytes (used as they are) and 65
// bytes (hashed first).
TEST(HmacMd5, AgreesWithOpensslOnRandomInputs) {
    if (!qmtest::ToolAvailable("openssl")) GTEST_SKIP() << "openssl not installed";
    std::mt19937 random(1321);
    // Padding takes one byte and the length eight: 55 + 1 + 8 = 64 still fits one block, while 56
    // needs a second. 119 and 120 repeat this one block later.
    for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 1000}) {
        std::string data = RandomText(random, length);
        auto out = qmtest::RunTool("openssl dgst -md5 -r", data);
        ASSERT_TRUE(out);
        // With -r the digest comes first on the line, and its 16 bytes are 32 hex digits.
        EXPECT_EQ(out->substr(0, 32), Md5Hex(data)) << "length " << length;
    }
    for (size_t keyLength : {1, 16, 63, 64, 65, 100}) {
        std::string key = RandomText(random, keyLength);
        std::string message = RandomText(random, 1 + random() % 200);
        // The key is passed in hex because its random bytes could not stand in a command line as
        // they are.
        auto out = qmtest::RunTool("openssl dgst -md5 -r -mac HMAC -macopt hexkey:" + qmtest::ToHex(key), message);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->substr(0, 32), Hmac(key, message)) << "key length " << keyLength;
    }
}

TEST(HmacMd5, KeyOf64BytesIsUsedAsItIsAndOf65BytesIsHashed) {
    const std::string key64(64, 'k');
    EXPECT_NE(Hmac(key64, "m"), Hmac(key64 + "k", "m"));
    // A 65-byte key acts as its 16-byte digest would.
    MD5Context context;
    MD5Init(&context);
    const std::string key65(65, 'k');
    MD5Update(&context, key65.data(), key65.size());
    uint8_t digest[16];
    MD5Final(digest, &context);
    std::string hashedKey(reinterpret_cast<char*>(digest), 16);
    // Hmac passes the key as a zero-terminated text, so a zero byte in this digest would cut it
    // short and make the comparison below meaningless.
    ASSERT_EQ(hashedKey.find('\0'), std::string::npos);
    EXPECT_EQ(Hmac(key65, "m"), Hmac(hashedKey, "m"));
}
