// SHA-256 against the published test vectors, fed whole and in uneven pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/sha256.h"

namespace {

std::string Digest(const std::string& text, std::size_t piece) {
    platform::Sha256 sha;
    for (std::size_t at = 0; at < text.size(); at += piece) sha.Update(text.data() + at, std::min(piece, text.size() - at));
    return sha.HexDigest();
}

// One object serves for digest after digest: HexDigest and Reset start afresh, and a moved
// object carries what it was fed.
TEST(Sha256, DigestAfterDigest) {
    platform::Sha256 sha;
    sha.Update("abc", 3);
    EXPECT_EQ(sha.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    sha.Update("dropped", 7);
    sha.Reset();
    sha.Update("ab", 2);
    platform::Sha256 moved(std::move(sha));
    moved.Update("c", 1);
    EXPECT_EQ(moved.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sha = std::move(moved);
    sha.Update("abc", 3);
    EXPECT_EQ(sha.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, KnownVectorsInAnyPieces) {
    struct Case {
        const char* what;
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // 55 and 56 bytes: the length fits after the padding byte, or needs a block of its own.
        {"55 bytes", std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {"56 bytes", std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
    };
    // The processor's SHA instructions where it has them; ctest runs this again with libcrypto
    // told that the processor has neither them nor the vector units (tests/platform/CMakeLists.txt).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t piece : {std::size_t{1000000}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{200}})
            EXPECT_EQ(Digest(c.text, piece), c.digest) << "in pieces of " << piece;
    }
}

}  // namespace
