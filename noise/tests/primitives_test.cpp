/*
 * Checks the primitives against fixed answers and against each other. The known vectors pin the
 * X25519, cipher, hash and HMAC outputs byte for byte, while other tests compare two calls that
 * must agree or differ, such as both sides of a key exchange or HMAC keys around the block size.
 * Refused inputs are matched to their error code through ErrorOf. The two cipher tests each build
 * their own copy of one vector, so a change in one can't reach the other.
 */
#include "noise/primitives.h"

#include <gtest/gtest.h>

#include "noise/error.h"
#include "noise/tests/test_util.h"

namespace veltraxon::noise {
namespace {

using test::FromHex;
using test::PublicFromHex;
using test::ErrorOf;
using test::ToHex;

// RFC 7748, sections 5.2 and 6.1.
TEST(X25519, Rfc7748Vectors) {
  EXPECT_EQ(ToHex(Dh(SecretKey(FromHex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec")),
                     PublicFromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))
                      .view()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  const SecretKey alice(FromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const SecretKey bob(FromHex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  const PublicKey alice_public = PublicKeyFromPrivate(alice);
  const PublicKey bob_public = PublicKeyFromPrivate(bob);
  EXPECT_EQ(ToHex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's derived public key, so both the
  // derivation and the exchange must be right for the two results to match.
  EXPECT_EQ(ToHex(Dh(alice, bob_public).view()), shared);
  EXPECT_EQ(ToHex(Dh(bob, alice_public).view()), shared);
}

TEST(X25519, LowOrderPublicKeyIsRefused) {
  // A random private key will do: X25519 clears the three low bits of the scalar, which makes it a
  // multiple of 8, and that takes a point whose order divides 8 to the zero result.
  const KeyPair pair = GenerateKeypair();
  // Points of small order give the all-zero secret: the zero point and the
  // point of order 8 listed as a known-bad input by RFC 7748 implementers.
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // Adds the point to a failure message, since the loop runs the same check line for each input.
    SCOPED_TRACE(point);
    EXPECT_EQ(ErrorOf([&] { Dh(pair.private_key, PublicFromHex(point)); }), Errc::kDhFailed);
  }
}

TEST(X25519, GeneratedPairsAgree) {
  const KeyPair a = GenerateKeypair();
  const KeyPair b = GenerateKeypair();
  EXPECT_EQ(PublicKeyFromPrivate(a.private_key), a.public_key);
  EXPECT_EQ(ToHex(Dh(a.private_key, b.public_key).view()), ToHex(Dh(b.private_key, a.public_key).view()));
  // Two calls must not hand out the same pair.
  EXPECT_NE(a.public_key, b.public_key);
}

// RFC 8439, appendix A.5: its nonce 00000000 0102030405060708 is the Noise
// layout (four zero bytes, then the counter little-endian).
struct Rfc8439A5 {
  SecretKey key{FromHex("1c910a590bf1231e9ca0b853083222ffce4dd5447d3881bd092d6fea9adc59ae")};
  // Little-endian order puts the lowest byte first, so this value is written as 01 02 03 up to 08.
  // A nonce built in big-endian order would fail the vector.
  std::uint64_t nonce = 0x0807060504030201ULL;
  Bytes ad = FromHex("f33388860000000000004e91");
  // The last literal is the 16-byte tag, which sits directly behind the encrypted text.
  Bytes ciphertext = FromHex(
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
      "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
      "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e9"
      "9040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
      "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
      "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
      "eead9d67890cbb22392336fea1851f38");
  // The escapes are the UTF-8 bytes of curly quotes. A hex escape runs on while hex digits follow,
  // so \x9c ends here only because the next letter is a w.
  std::string plaintext =
      "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, "
      "replaced, or obsoleted by other documents at any time. It is inappropriate to use "
      "Internet-Drafts as reference material or to cite them other than as /\xe2\x80\x9cwork in "
      "progress./\xe2\x80\x9d";
  Bytes PlaintextBytes() const { return Bytes(plaintext.begin(), plaintext.end()); }
};

TEST(ChaChaPoly, Rfc8439A5) {
  const Rfc8439A5 v;
  EXPECT_EQ(AeadDecrypt(v.key, v.nonce, v.ad, v.ciphertext), v.PlaintextBytes());
  EXPECT_EQ(ToHex(AeadEncrypt(v.key, v.nonce, v.ad, v.PlaintextBytes())), ToHex(v.ciphertext));
}

TEST(ChaChaPoly, RefusesWhatDoesNotAuthenticate) {
  const Rfc8439A5 v;
  Bytes flipped_tag = v.ciphertext;
  // The last byte belongs to the tag, so the encrypted text itself stays intact in this case.
  flipped_tag.back() ^= 0x01;
  Bytes wrong_ad = v.ad;
  wrong_ad[0] ^= 0x80;
  EXPECT_EQ(ErrorOf([&] { AeadDecrypt(v.key, v.nonce, v.ad, flipped_tag); }), Errc::kDecryptFailed);
  // Another counter value gives another one-time Poly1305 key, so an otherwise genuine text no
  // longer matches its tag.
  EXPECT_EQ(ErrorOf([&] { AeadDecrypt(v.key, v.nonce + 1, v.ad, v.ciphertext); }), Errc::kDecryptFailed);
  EXPECT_EQ(ErrorOf([&] { AeadDecrypt(v.key, v.nonce, wrong_ad, v.ciphertext); }), Errc::kDecryptFailed);
  // One byte less than a tag. The plaintext length, 15 - 16, would wrap round to a huge number in
  // unsigned arithmetic.
  EXPECT_EQ(ErrorOf([&] { AeadDecrypt(v.key, v.nonce, v.ad, Bytes(15)); }), Errc::kDecryptFailed);
}

// RFC 7693, appendix B, and the empty input.
TEST(Blake2s, KnownDigests) {
  const std::string abc = "abc";
  // The temporary Bytes lives until the end of the full expression, so the view of it in the list
  // stays valid during the call.
  EXPECT_EQ(ToHex(Hash({Bytes(abc.begin(), abc.end())})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(ToHex(Hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Parts hash as their concatenation.
  EXPECT_EQ(Hash({Bytes{'a'}, Bytes{}, Bytes{'b', 'c'}}), Hash({Bytes(abc.begin(), abc.end())}));
}

TEST(HmacBlake2s, KnownAnswers) {
  const std::string hi = "Hi There";
  EXPECT_EQ(ToHex(HmacBlake2s(Bytes(20, 0x0b), {Bytes(hi.begin(), hi.end())})),
            "65a8b7c5cc9136d424e82c37e2707e74e913c0655b99c75f40edf387453a3260");
  // The first braces make an empty key, which is padded to a block of zeros, and the second an
  // empty list of data parts.
  EXPECT_EQ(ToHex(HmacBlake2s({}, {})), "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd");

  // A key longer than the 64-byte block is hashed first.
  Bytes long_key(100);
  // Fills the key with 0 to 99, so that a dropped or reordered byte would change the answer.
  for (std::size_t i = 0; i < long_key.size(); ++i) long_key[i] = static_cast<std::uint8_t>(i);
  const std::string text = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Bytes data(text.begin(), text.end());
  EXPECT_EQ(ToHex(HmacBlake2s(long_key, {data})),
            "c46ad3379b536bbc91e93e33fa0a1d292913ad21d84d0c62dd64502f02c59e0f");
}

TEST(HmacBlake2s, BlockBoundaryKeys) {
  const Bytes data = {1, 2, 3};
  const Bytes key65(65, 0x42);
  // 65 bytes is the shortest key that HMAC replaces by its digest, so passing the 32-byte digest
  // as the key must give the same result.
  const Digest hashed_key = Hash({key65});
  EXPECT_EQ(HmacBlake2s(key65, {data}), HmacBlake2s(hashed_key, {data}));
  // A 64-byte key is used as it is, not hashed.
  const Bytes key64(64, 0x42);
  EXPECT_NE(HmacBlake2s(key64, {data}), HmacBlake2s(Hash({key64}), {data}));
  // Zero padding: a short key equals itself padded to the block.
  Bytes padded(64, 0);
  padded[0] = 0x42;
  EXPECT_EQ(HmacBlake2s(Bytes{0x42}, {data}), HmacBlake2s(padded, {data}));
}

}  // namespace
}  // namespace veltraxon::noise
