/*
 * Pins the encrypted backup's byte layout and its error reporting with fixed vectors and
 * single-fault inputs. The cipher tests first tie the primitive to a published answer, then
 * rebuild nonces by hand to check how chunks are sealed and what refuses to open. The header and
 * trailer tests build a good block, damage one property at a time and check which complaint comes
 * back. The rest covers nonce prefix draws, error texts, the passage of stream errors through I/O
 * errors and back, and the bounds of the in-memory source.
 */
#include "core/stream/format.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/stream/aead.hpp"
#include "core/stream/source.hpp"
#include "core/stream/stream_error.hpp"

namespace carrivo::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two digits make one byte, so "5051" gives 0x50, 0x51. A character pair that does not start with
// a hex digit makes std::stoi throw, which fails the test.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Comparing i + 1 with the size skips a lone last digit and keeps an empty string from wrapping
  // an unsigned subtraction.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// draft-irtf-cfrg-xchacha, appendix A.3.1: the primitive every chunk is sealed with.
TEST(ChunkCipher, XChaCha20Poly1305KnownAnswer) {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes want = from_hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6"
      "70"
      "8c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637d"
      "a9"
      "768812f615c68b13b52ec0875924c1c7987947deafd8780acf49");
  // The combined mode appends the 16-byte tag to the ciphertext, so the output is that much longer
  // than the text.
  Bytes got(pt.size() + TAG_LEN);
  unsigned long long n = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                got.data(), &n, reinterpret_cast<const std::uint8_t*>(pt.data()), pt.size(), aad.data(),
                aad.size(), nullptr, nonce.data(), key.data()),
            0);
  // libsodium has to reproduce the vector first, because the next test uses it as the reference
  // for hand-built nonces.
  EXPECT_EQ(got, want);
  // The chunk cipher's own primitive (libcrypto's where it is linked) seals and opens the same bytes.
  const std::span<const std::uint8_t, 32> key32(key.data(), 32);
  const std::span<const std::uint8_t, 24> nonce24(nonce.data(), 24);
  const Bytes pt_bytes(pt.begin(), pt.end());
  Bytes ours(pt.size() + TAG_LEN);
  ASSERT_TRUE(xchacha_seal(key32, nonce24, aad, pt_bytes, ours));
  EXPECT_EQ(ours, want);
  Bytes opened(pt.size());
  // Opening the published bytes rather than `ours` keeps a matching mistake in seal and open from
  // cancelling out.
  ASSERT_TRUE(xchacha_open(key32, nonce24, aad, want, opened));
  EXPECT_EQ(opened, pt_bytes);
}

// The nonce is prefix, big-endian counter, last flag: checked against the primitive called with
// hand-built nonces.
TEST(ChunkCipher, NonceCarriesPrefixCounterAndLastFlag) {
  Key key;
  for (std::size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(i * 7);
  NoncePrefix prefix;
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes ad = {1, 2, 3};
  const Bytes pt = {'c', 'h', 'u', 'n', 'k'};
  ChunkCipher cipher = new_chunk_cipher(key, prefix);
  // Chunks 0 and 1 are sealed as non-final and chunk 2 as final, so the last nonce ends in 00 00
  // 00 02 01.
  for (std::uint32_t counter = 0; counter < 3; ++counter) {
    const bool last = counter == 2;
    Bytes sealed(pt.size() + TAG_LEN);
    ASSERT_TRUE(seal_chunk(cipher, last, ad, pt, sealed));
    std::uint8_t nonce[24];
    std::memcpy(nonce, prefix.data(), 19);
    // Bytes 19 to 22 hold the counter with the highest byte first; below 3 only byte 22 can be
    // nonzero.
    nonce[19] = 0, nonce[20] = 0, nonce[21] = 0, nonce[22] = static_cast<std::uint8_t>(counter);
    nonce[23] = last ? 1 : 0;
    Bytes want(pt.size() + TAG_LEN);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(want.data(), &n, pt.data(), pt.size(), ad.data(), ad.size(),
                                               nullptr, nonce, key.data());
    EXPECT_EQ(sealed, want) << "chunk " << counter;
  }
  // Sealing with the last flag used the cipher up.
  EXPECT_FALSE(cipher.present());
}

// Two chunks are sealed in sequence, then opened under altered conditions. A new cipher per
// attempt puts the counter back at 0, so no earlier failure can influence the next result.
TEST(ChunkCipher, OpenRefusesOtherPositionFlagOrData) {
  Key key;
  key.data()[0] = 9;
  const NoncePrefix prefix{};
  const Bytes ad = {7};
  const Bytes pt(100, 0x42);
  ChunkCipher sealer(key, prefix);
  Bytes first(pt.size() + TAG_LEN), second(pt.size() + TAG_LEN);
  ASSERT_TRUE(seal_chunk(sealer, false, ad, pt, first));
  ASSERT_TRUE(seal_chunk(sealer, true, ad, pt, second));
  Bytes out(pt.size());

  ChunkCipher c1(key, prefix);
  // `second` was sealed at counter 1 as the final chunk, while c1 tries counter 0 as a non-final
  // one.
  EXPECT_EQ(open_chunk(c1, false, ad, second, out).error().kind, StreamError::Kind::Auth);  // wrong counter
  ChunkCipher c2(key, prefix);
  EXPECT_EQ(open_chunk(c2, true, ad, first, out).error().kind, StreamError::Kind::Auth);  // wrong flag
  ChunkCipher c3(key, prefix);
  EXPECT_EQ(open_chunk(c3, false, Bytes{8}, first, out).error().kind, StreamError::Kind::Auth);  // other data
  ChunkCipher c4(key, prefix);
  // With 15 bytes, subtracting the 16-byte tag would wrap the plaintext length, so the output span
  // is passed empty.
  EXPECT_EQ(open_chunk(c4, false, ad, std::span(first.data(), 15), std::span(out.data(), 0)).error().kind,
            StreamError::Kind::Auth);  // shorter than a tag
  ChunkCipher c5(key, prefix);
  // The same bytes open when taken in order with the right flags, which shows that the refusals
  // above come from the altered conditions.
  ASSERT_TRUE(open_chunk(c5, false, ad, first, out).has_value());
  ASSERT_TRUE(open_chunk(c5, true, ad, second, out).has_value());
  EXPECT_EQ(out, pt);
  EXPECT_FALSE(c5.present());
}

// Builds one good header and checks that it round-trips, then that a fault in a given byte yields
// the matching detail text.
TEST(StreamHeader, ParseChecksInOrder) {
  NoncePrefix prefix;
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(i + 1);
  const HeaderBytes good = build_header(prefix);
  EXPECT_EQ(std::string(good.begin(), good.begin() + 4), "CVBK");
  ASSERT_TRUE(parse_header(good).has_value());
  EXPECT_EQ(*parse_header(good), prefix);

  struct Case {
    std::size_t at;
    std::uint8_t value;
    const char* detail;
  };
  // The offsets trace the layout: magic in 0 to 3, version in 4, zero bytes in 5 to 7, the 19-byte
  // prefix in 8 to 26, zero bytes in 27 to 31. The cases sit on the edges of these fields, and 'k'
  // for 'K' shows that the magic is case-sensitive.
  for (const Case& c :
       {Case{0, 'X', "bad header magic"}, Case{3, 'k', "bad header magic"}, Case{4, 2, "unsupported version"},
        Case{4, 0, "unsupported version"}, Case{5, 1, "nonzero flags or reserved bytes in header"},
        Case{7, 0x80, "nonzero flags or reserved bytes in header"},
        Case{27, 1, "nonzero flags or reserved bytes in header"},
        Case{31, 1, "nonzero flags or reserved bytes in header"}}) {
    // Starting from the good header again leaves exactly one wrong byte per case.
    HeaderBytes h = good;
    h[c.at] = c.value;
    auto r = parse_header(h);
    ASSERT_FALSE(r.has_value()) << c.at;
    EXPECT_EQ(r.error().kind, StreamError::Kind::BadFormat);
    EXPECT_EQ(r.error().detail, c.detail) << c.at;
  }
  // A wrong magic is reported before a wrong version.
  HeaderBytes both = good;
  both[0] = 0, both[4] = 9;
  EXPECT_EQ(parse_header(both).error().detail, "bad header magic");
  // A header one byte short is reported as bad magic too, although its first four bytes are
  // intact.
  EXPECT_EQ(parse_header(std::span(good.data(), 31)).error().detail, "bad header magic");
}

// Checks field positions and byte order, the link to the manifest's associated data, and then the
// refusals. The length cases pass a file length that matches their altered fields, so the sum
// alone cannot be what refuses them.
TEST(StreamTrailer, LayoutAndConsistency) {
  StreamTrailer t;
  t.manifest_offset = 1000;
  // 17 is the smallest length accepted: a 16-byte tag and one byte of content.
  t.manifest_len = 17;
  for (std::size_t i = 0; i < 19; ++i) t.manifest_nonce_prefix[i] = static_cast<std::uint8_t>(0x30 + i);
  // Four different bytes make a swapped order visible: little-endian storage puts 04 at offset 40
  // and 01 at offset 43.
  t.data_chunk_count = 0x01020304;
  const TrailerBytes b = build_trailer(t);
  EXPECT_EQ(b[0], 0xE8);  // 1000 little-endian
  EXPECT_EQ(b[1], 0x03);
  EXPECT_EQ(b[8], 17);
  EXPECT_EQ(b[40], 4);
  EXPECT_EQ(b[43], 1);
  EXPECT_EQ(std::string(b.begin() + 44, b.end()), "CVBK");
  // The manifest must end exactly where the 48-byte trailer begins, which gives 1065 bytes here.
  const std::uint64_t file_len = 1000 + 17 + 48;
  auto parsed = parse_trailer(b, file_len);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->manifest_offset, 1000u);
  EXPECT_EQ(parsed->data_chunk_count, 0x01020304u);

  // The manifest's associated data repeats the trailer's bytes 0..35 and 40..44 after the digest.
  Digest d{};
  d[0] = 0xDD;
  const ManifestAd ad = manifest_associated_data(d, t.manifest_offset, t.manifest_len,
                                                 t.manifest_nonce_prefix, t.data_chunk_count);
  EXPECT_EQ(ad[0], 0xDD);
  // Offset, length and nonce prefix take 8 + 8 + 19 = 35 bytes and follow the 32-byte digest. The
  // chunk count then lands at 67 and ends the 71 bytes; the trailer's reserved bytes 35 to 39 are
  // left out.
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 35, ad.begin() + 32));
  EXPECT_TRUE(std::equal(b.begin() + 40, b.begin() + 44, ad.begin() + 67));

  // For input that must be refused: error() may be called only when the result holds no value.
  auto fails = [&](TrailerBytes bytes, std::uint64_t len) {
    return parse_trailer(bytes, len).error().detail;
  };
  TrailerBytes bad = b;
  bad[47] = 'X';
  EXPECT_EQ(fails(bad, file_len), "bad trailer magic");
  bad = b;
  bad[37] = 1;
  EXPECT_EQ(fails(bad, file_len), "nonzero reserved bytes in trailer");
  // One extra byte in the file already breaks the sum, so the fit is exact and not just an upper
  // bound.
  EXPECT_EQ(fails(b, file_len + 1), "inconsistent trailer");
  StreamTrailer odd = t;
  // 16 bytes would be a tag with no content, one below the minimum.
  odd.manifest_len = 16;
  EXPECT_EQ(fails(build_trailer(odd), 1000 + 16 + 48), "inconsistent trailer");
  odd = t;
  // Only the length is stated, so the upper limit is tested without allocating 64 MiB.
  odd.manifest_len = MANIFEST_MAX_BYTES + 1;
  EXPECT_EQ(fails(build_trailer(odd), 1000 + MANIFEST_MAX_BYTES + 1 + 48), "inconsistent trailer");
  odd = t;
  // The manifest would start inside the 32-byte header.
  odd.manifest_offset = 31;
  EXPECT_EQ(fails(build_trailer(odd), 31 + 17 + 48), "inconsistent trailer");
  odd = t;
  odd.manifest_offset = ~std::uint64_t{0} - 10;  // the sum overflows and wraps to a small length
  // The offset is 2^64 - 11, so adding 65 wraps to 54; the passed length equals that wrapped sum,
  // and a plain comparison of the two would accept it.
  EXPECT_EQ(fails(build_trailer(odd), (odd.manifest_offset + 17 + 48)), "inconsistent trailer");
}

// Two random 19-byte draws coincide with a chance of 2^-152, so equality means the generator
// repeats itself.
TEST(NoncePrefix, FreshForEveryDraw) { EXPECT_NE(random_nonce_prefix(), random_nonce_prefix()); }

// Fixes the exact message wording, and that the detail and the two lengths stay readable as
// separate fields.
TEST(StreamError, MessagesAndDebugForms) {
  EXPECT_EQ(StreamError::from_io(platform::IoError::other("disk gone")).message(), "io error: disk gone");
  EXPECT_EQ(StreamError::bad_format("bad header magic").message(),
            "not a carrivo backup or unsupported format: bad header magic");
  EXPECT_EQ(StreamError::corrupt("file too short").message(),
            "backup is truncated or inconsistent: file too short");
  EXPECT_EQ(StreamError::auth().message(), "authentication failed (wrong key, tampered or reordered data)");
  EXPECT_EQ(StreamError::length_mismatch(10, 11).message(),
            "archive length mismatch: expected 10 bytes, got 11");
  EXPECT_EQ(StreamError::too_large("manifest").message(), "data exceeds the allowed size: manifest");
  EXPECT_EQ(fmt::format("{}", StreamError::auth()), StreamError::auth().message());

  EXPECT_EQ(StreamError::corrupt("file too short").kind, StreamError::Kind::Corrupt);
  EXPECT_EQ(StreamError::corrupt("file too short").detail, "file too short");
  EXPECT_EQ(StreamError::length_mismatch(1, 2).expected, 1u);
  EXPECT_EQ(StreamError::length_mismatch(1, 2).actual, 2u);
  EXPECT_EQ(StreamError::auth().kind, StreamError::Kind::Auth);
  // An error made from an I/O error exposes it as its cause; an authentication error has none.
  EXPECT_NE(StreamError::from_io(platform::IoError::other("x")).cause(), nullptr);
  EXPECT_EQ(StreamError::auth().cause(), nullptr);
}

// The reader passes stream errors through interfaces that speak I/O errors, so the conversion must
// return the same kind, detail and lengths.
TEST(StreamError, TravelsThroughAnIoErrorAndBack) {
  const platform::IoError inner =
      platform::IoError::of_kind(platform::IoKind::UnexpectedEof, "incomplete frame");
  // Io gives back its own I/O error, not a wrapper.
  platform::IoError back = to_io_error(StreamError::from_io(inner));
  EXPECT_EQ(back.kind, platform::IoKind::UnexpectedEof);
  EXPECT_EQ(back.message, "incomplete frame");
  // An I/O error that never wrapped a stream error comes back as kind Io.
  EXPECT_EQ(stream_error_from_io(back).kind, StreamError::Kind::Io);

  for (const StreamError& e :
       {StreamError::auth(), StreamError::corrupt("more data chunks than the trailer states"),
        StreamError::length_mismatch(3, 4)}) {
    platform::IoError io = to_io_error(e);
    EXPECT_EQ(io.kind, platform::IoKind::InvalidData);
    EXPECT_EQ(io.message, e.message());
    io.kind = platform::IoKind::Other;  // the kind is not what carries it back
    const StreamError out = stream_error_from_io(io);
    EXPECT_EQ(out.kind, e.kind);
    EXPECT_EQ(out.detail, e.detail);
    EXPECT_EQ(out.actual, e.actual);
  }
}

// A range is delivered whole or refused: running past the end is an error and not a short read.
TEST(MemorySource, RangesUpToTheEnd) {
  const Bytes data = {1, 2, 3, 4, 5};
  MemorySource src(data);
  EXPECT_EQ(*src.total_len(), 5u);
  Bytes out(2);
  // Offset 3 plus 2 bytes ends exactly at the length of 5, the furthest a range may reach.
  ASSERT_EQ(*src.read_range(3, out), 2u);
  EXPECT_EQ(out, (Bytes{4, 5}));
  Bytes three(3);
  // 3 + 3 = 6 exceeds the 5 bytes held, though two of them could have been delivered.
  auto past = src.read_range(3, three);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind, platform::IoKind::UnexpectedEof);
  EXPECT_EQ(past.error().message, "range out of bounds");
  EXPECT_FALSE(src.read_range(~std::uint64_t{0}, out).has_value());  // offset + length overflows
  // An empty range starting right at the end is still within bounds and reads 0 bytes.
  EXPECT_EQ(*src.read_range(5, std::span<std::uint8_t>()), 0u);
}

}  // namespace
}  // namespace carrivo::stream
