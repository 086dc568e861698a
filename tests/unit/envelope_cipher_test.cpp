#include "scripts/envelope_cipher.h"

#include <gtest/gtest.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "text/base64.h"
#include "text/json_writer.h"

namespace {

using namespace std::literals;

std::string toHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  return hex;
}

std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// docs/vectors.json holds one vector object per line inside the arrays "seal", "open" and
// "nonce". The fields read here hold hex, base64, names and decimal digits only, so a
// value runs from after `"key":"` to the next quote.
using Vector = std::map<std::string, std::string>;

struct VectorFile {
  std::vector<Vector> seal, open, nonce;
};

std::string field(std::string_view line, std::string_view key) {
  std::string marker = "\"";
  marker.append(key).append("\":\"");
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return "<absent>";
  const std::size_t from = at + marker.size();
  return std::string(line.substr(from, line.find('"', from) - from));
}

VectorFile loadVectors() {
  std::ifstream in(DLT_SOURCE_DIR "/docs/vectors.json");
  VectorFile file;
  std::vector<Vector>* section = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"seal\": [") != std::string::npos) section = &file.seal;
    if (line.find("\"open\": [") != std::string::npos) section = &file.open;
    if (line.find("\"nonce\": [") != std::string::npos) section = &file.nonce;
    if (section == nullptr || line.find('{') == std::string::npos) continue;
    Vector v;
    for (const char* key :
         {"name", "secret_hex", "nonce_hex", "plaintext_hex", "nonce_md5_hex", "key_hex",
          "iv_seed_hex", "iv_hex", "data", "error", "unix_nanos", "nonce"}) {
      v[key] = field(line, key);
    }
    section->push_back(std::move(v));
  }
  return file;
}

const VectorFile& vectors() {
  static const VectorFile file = loadVectors();
  return file;
}

const Vector& sealVector(std::string_view name) {
  for (const auto& v : vectors().seal) {
    if (v.at("name") == name) return v;
  }
  static const Vector none;
  ADD_FAILURE() << "no seal vector " << name;
  return none;
}

void encryptBlocks(const void* context, std::size_t length, uint8_t* dst, const uint8_t* src) {
  aes256_encrypt(static_cast<const aes256_ctx*>(context), length, dst, src);
}

constexpr std::string_view kSecret = "test-secret-20-chars";
constexpr std::string_view kNonce = "17979cfe3d85cd15";
constexpr std::string_view kPayload =
    R"({"identifier":"test-device-001","user_agent":"TestDevice/1.0"})";

// --- Known answers ---------------------------------------------------------------------

TEST(EnvelopeVectors, FileHoldsTheCasesThatMatter) {
  ASSERT_FALSE(vectors().seal.empty());
  for (std::string_view name :
       {"login-payload", "aligned-16-bytes", "empty-plaintext", "empty-nonce", "empty-secret",
        "non-ascii-secret-and-nonce", "six-hundred-bytes"}) {
    EXPECT_NE(sealVector(name).at("name"), "<absent>") << name;
  }
  EXPECT_EQ(fromHex(sealVector("login-payload").at("plaintext_hex")), kPayload);
}

TEST(EnvelopeVectors, KeyAndIvDerivation) {
  for (const auto& v : vectors().seal) {
    const std::string secret = fromHex(v.at("secret_hex"));
    const std::string nonce = fromHex(v.at("nonce_hex"));
    EXPECT_EQ(toHex(generateKey(secret)), v.at("key_hex")) << v.at("name");
    EXPECT_EQ(toHex(generateIv(nonce, secret)), v.at("iv_seed_hex")) << v.at("name");
    EXPECT_EQ(toHex(generateIv(nonce, secret)).substr(0, 32), v.at("iv_hex")) << v.at("name");
  }
}

TEST(EnvelopeVectors, SealGivesTheRecordedData) {
  for (const auto& v : vectors().seal) {
    Result<Sealed> sealed = aesEncryptWithNonce(
        fromHex(v.at("plaintext_hex")), fromHex(v.at("secret_hex")), fromHex(v.at("nonce_hex")));
    ASSERT_FALSE(sealed.error) << v.at("name");
    EXPECT_EQ(sealed.value.data, v.at("data")) << v.at("name");
    EXPECT_EQ(sealed.value.nonce, fromHex(v.at("nonce_hex"))) << v.at("name");
  }
}

TEST(EnvelopeVectors, OpenGivesThePlaintextBack) {
  for (const auto& v : vectors().seal) {
    Result<std::string> opened =
        aesDecrypt(v.at("data"), fromHex(v.at("secret_hex")), fromHex(v.at("nonce_hex")));
    ASSERT_FALSE(opened.error) << v.at("name") << ": " << opened.error.message();
    EXPECT_EQ(toHex(opened.value), v.at("plaintext_hex")) << v.at("name");
  }
}

// Blocks without proper padding: a last byte of 0 keeps everything, 32 in 48 bytes leaves
// 16, 48 leaves nothing, more than the length fails.
TEST(EnvelopeVectors, OpenUnpadsLeniently) {
  ASSERT_FALSE(vectors().open.empty());
  for (const auto& v : vectors().open) {
    Result<std::string> opened =
        aesDecrypt(v.at("data"), fromHex(v.at("secret_hex")), fromHex(v.at("nonce_hex")));
    if (v.at("error") != "<absent>") {
      ASSERT_TRUE(opened.error) << v.at("name");
      EXPECT_EQ(opened.error.message(), v.at("error")) << v.at("name");
    } else {
      ASSERT_FALSE(opened.error) << v.at("name") << ": " << opened.error.message();
      EXPECT_EQ(toHex(opened.value), v.at("plaintext_hex")) << v.at("name");
    }
  }
}

TEST(EnvelopeVectors, NonceTexts) {
  ASSERT_FALSE(vectors().nonce.empty());
  for (const auto& v : vectors().nonce) {
    EXPECT_EQ(nonceText(std::stoll(v.at("unix_nanos"))), v.at("nonce")) << v.at("unix_nanos");
  }
}

// --- Key and IV ------------------------------------------------------------------------

TEST(GenerateIv, HashesLowercaseHexOfTheNonceDigestThenTheSecret) {
  const Vector& v = sealVector("login-payload");
  const std::string lower = v.at("nonce_md5_hex");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, lower);
  EXPECT_EQ(generateIv(kNonce, kSecret), generateKey(lower + std::string(kSecret)));
  EXPECT_NE(generateIv(kNonce, kSecret), generateKey(upper + std::string(kSecret)));
}

TEST(GenerateIv, EmptySecretHashesTheHexAlone) {
  EXPECT_EQ(generateIv("", ""), generateKey("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_EQ(toHex(generateKey("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// --- Sealing ---------------------------------------------------------------------------

TEST(AesEncrypt, LoginPayloadSealsToEightyEightCharacters) {
  Result<Sealed> sealed = aesEncryptWithNonce(kPayload, kSecret, kNonce);
  ASSERT_FALSE(sealed.error);
  ASSERT_EQ(kPayload.size(), 62u);
  EXPECT_EQ(sealed.value.data.size(), 88u);
  EXPECT_EQ(sealed.value.data.substr(86), "==");
  EXPECT_NE(sealed.value.data[85], '=');
  EXPECT_EQ(base64::decode(sealed.value.data).value.size(), 64u);
}

TEST(AesEncrypt, SixteenBytesSealToFortyFourCharactersWithOnePad) {
  Result<Sealed> sealed = aesEncryptWithNonce("0123456789abcdef", kSecret, kNonce);
  ASSERT_FALSE(sealed.error);
  EXPECT_EQ(sealed.value.data.size(), 44u);
  EXPECT_EQ(sealed.value.data.back(), '=');
  EXPECT_NE(sealed.value.data[42], '=');
  EXPECT_EQ(base64::decode(sealed.value.data).value.size(), 32u);
}

TEST(AesEncrypt, CiphertextIsAlwaysWholeBlocksWithOneMoreWhenAligned) {
  std::string plain;
  for (std::size_t n = 0; n <= 48; ++n) {
    Result<Sealed> sealed = aesEncryptWithNonce(plain, kSecret, kNonce);
    ASSERT_FALSE(sealed.error);
    const std::size_t cipherBytes = (n / 16 + 1) * 16;
    EXPECT_EQ(sealed.value.data.size(), (cipherBytes + 2) / 3 * 4) << n;
    Result<std::string> opened = aesDecrypt(sealed.value.data, kSecret, kNonce);
    ASSERT_FALSE(opened.error) << n;
    EXPECT_EQ(opened.value, plain);
    plain.push_back(static_cast<char>('a' + n % 26));
  }
}

TEST(AesEncrypt, SameNonceSameData) {
  Result<Sealed> first = aesEncryptWithNonce(kPayload, kSecret, kNonce);
  Result<Sealed> second = aesEncryptWithNonce(kPayload, kSecret, kNonce);
  EXPECT_EQ(first.value.data, second.value.data);
  Result<Sealed> other = aesEncryptWithNonce(kPayload, kSecret, "17979cfe3d85cd16");
  EXPECT_NE(first.value.data, other.value.data);
}

TEST(AesEncrypt, ReadsTheNanosecondClockOnce) {
  const std::int64_t before = unixNanosNow();
  Result<Sealed> first = aesEncrypt(kPayload, kSecret);
  Result<Sealed> second = aesEncrypt(kPayload, kSecret);
  const std::int64_t after = unixNanosNow();
  ASSERT_FALSE(first.error);
  ASSERT_FALSE(second.error);
  for (const Sealed* sealed : {&first.value, &second.value}) {
    ASSERT_EQ(sealed->nonce.size(), 16u) << sealed->nonce;
    EXPECT_EQ(sealed->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::int64_t stamp = static_cast<std::int64_t>(std::stoull(sealed->nonce, nullptr, 16));
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    Result<std::string> opened = aesDecrypt(sealed->data, kSecret, sealed->nonce);
    EXPECT_EQ(opened.value, kPayload);
  }
  // A nonce that moved gives other data; an equal one (a coarse clock) the same data.
  EXPECT_EQ(first.value.nonce == second.value.nonce, first.value.data == second.value.data);
}

TEST(NonceText, LowercaseHexWithoutPaddingOrPrefix) {
  EXPECT_EQ(nonceText(0), "0");
  EXPECT_EQ(nonceText(0xabcdef), "abcdef");
  EXPECT_EQ(nonceText(1'152'921'504'606'846'975), "fffffffffffffff");  // July 2006
  EXPECT_EQ(nonceText(-0x10), "-10");
  EXPECT_EQ(nonceText(INT64_MIN), "-8000000000000000");
  EXPECT_EQ(nonceText(INT64_MAX), "7fffffffffffffff");
}

// --- Opening ---------------------------------------------------------------------------

struct BadDataCase {
  const char* what;
  std::string data;
  std::string error;
};

TEST(AesDecrypt, RefusesBadDataWithTheDecoderOffset) {
  const std::string data = sealVector("login-payload").at("data");  // 88 chars, "==" at the end
  ASSERT_EQ(data.size(), 88u);
  const std::string stripped = data.substr(0, 86);
  const std::string sixteen = sealVector("aligned-16-bytes").at("data");  // 44, one "="
  std::string urlSafe = data;
  for (char& c : urlSafe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  const std::size_t firstUrlSafe = urlSafe.find_first_of("-_");
  ASSERT_NE(firstUrlSafe, std::string::npos);
  auto at = [](std::size_t offset) {
    return "illegal base64 data at input byte " + std::to_string(offset);
  };
  const BadDataCase cases[] = {
      {"padding stripped", stripped, at(84)},
      {"one symbol", "b", at(0)},
      {"two symbols", "bo", at(0)},
      {"three symbols", "boQ", at(0)},
      {"one = where two are needed", data.substr(0, 87), at(87)},
      {"URL-safe alphabet", urlSafe, at(firstUrlSafe)},
      {"two padded texts joined", data + sixteen, at(88)},
      {"data after padding", sixteen + "A", at(44)},
      {"blank after padding", sixteen + " ", at(44)},
      {"a quote", "\"" + data, at(0)},
      // Whole blocks or nothing.
      {"3 bytes", base64::encode("abc"), "ciphertext is not a multiple of the block size"},
      {"18 bytes", base64::encode(std::string(18, 'x')),
       "ciphertext is not a multiple of the block size"},
      {"15 bytes", base64::encode(std::string(15, 'x')),
       "ciphertext is not a multiple of the block size"},
      {"empty", "", "UnPadding error"},
      {"line breaks only", "\r\n", "UnPadding error"},
  };
  for (const auto& c : cases) {
    Result<std::string> opened = aesDecrypt(c.data, kSecret, kNonce);
    ASSERT_TRUE(opened.error) << c.what;
    EXPECT_EQ(opened.error.message(), c.error) << c.what;
  }
}

TEST(AesDecrypt, EmptyDataFailsWhateverTheNonce) {
  for (std::string_view nonce : {""sv, "0"sv, kNonce, "not hex at all"sv}) {
    Result<std::string> opened = aesDecrypt("", kSecret, nonce);
    ASSERT_TRUE(opened.error);
    EXPECT_EQ(opened.error.message(), "UnPadding error");
  }
}

TEST(AesDecrypt, LineBrokenDataOpensLikeUnbrokenData) {
  const Vector& v = sealVector("six-hundred-bytes");
  const std::string data = v.at("data");
  for (std::string_view newline : {"\n"sv, "\r\n"sv, "\r"sv}) {
    for (std::size_t width : {1, 3, 64, 76}) {
      std::string broken;
      for (std::size_t at = 0; at < data.size(); at += width) {
        broken.append(data, at, width);
        broken.append(newline);
      }
      Result<std::string> opened = aesDecrypt(broken, kSecret, kNonce);
      ASSERT_FALSE(opened.error) << width << ": " << opened.error.message();
      EXPECT_EQ(toHex(opened.value), v.at("plaintext_hex")) << width;
    }
  }
}

TEST(AesDecrypt, WrongNonceGarblesOnlyTheFirstBlock) {
  const Vector& v = sealVector("login-payload");
  Result<std::string> opened = aesDecrypt(v.at("data"), kSecret, "17979cfe3d85cd16");
  ASSERT_FALSE(opened.error) << opened.error.message();
  ASSERT_EQ(opened.value.size(), kPayload.size());
  EXPECT_NE(opened.value.substr(0, 16), kPayload.substr(0, 16));
  EXPECT_EQ(opened.value.substr(16), kPayload.substr(16));
  // CBC: the first block is XORed with the IV, so exactly the bits in which the two IVs
  // differ are flipped in the first 16 bytes.
  const std::string ivA = generateIv(kNonce, kSecret);
  const std::string ivB = generateIv("17979cfe3d85cd16", kSecret);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(opened.value[i] ^ kPayload[i]),
              static_cast<unsigned char>(ivA[i] ^ ivB[i]))
        << i;
  }
}

TEST(AesDecrypt, WrongSecretFailsOrGivesOtherBytes) {
  for (const auto& v : vectors().seal) {
    Result<std::string> opened =
        aesDecrypt(v.at("data"), "test-secret-20-charz", fromHex(v.at("nonce_hex")));
    if (opened.error) {
      EXPECT_EQ(opened.error.message(), "UnPadding error") << v.at("name");
    } else {
      EXPECT_NE(toHex(opened.value), v.at("plaintext_hex")) << v.at("name");
    }
  }
}

TEST(AesDecrypt, LargeTextsRoundTrip) {
  std::string plain(1 << 20, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + i / 251);
  for (std::size_t size : {511, 512, 513, 4096, 1 << 20}) {
    std::string_view part(plain.data(), size);
    Result<Sealed> sealed = aesEncryptWithNonce(part, kSecret, kNonce);
    ASSERT_FALSE(sealed.error);
    Result<std::string> opened = aesDecrypt(sealed.value.data, kSecret, kNonce);
    ASSERT_FALSE(opened.error) << size;
    EXPECT_TRUE(opened.value == part) << size;
  }
}

// Sealing works a chunk at a time; the result must be one CBC chain over the whole padded
// text, as a single call of the block cipher gives it.
TEST(AesEncrypt, ChunkedSealEqualsOneChain) {
  for (std::size_t size : {49151, 49152, 49153, 200000}) {
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i ^ (i >> 8));
    Result<Sealed> sealed = aesEncryptWithNonce(plain, kSecret, kNonce);
    ASSERT_FALSE(sealed.error);

    std::string blocks = plain + std::string(16 - size % 16, static_cast<char>(16 - size % 16));
    aes256_ctx context;
    aes256_set_encrypt_key(&context, reinterpret_cast<const uint8_t*>(generateKey(kSecret).data()));
    std::string iv = generateIv(kNonce, kSecret).substr(0, 16);
    auto* data = reinterpret_cast<uint8_t*>(blocks.data());
    cbc_encrypt(&context, encryptBlocks, 16, reinterpret_cast<uint8_t*>(iv.data()), blocks.size(),
                data, data);
    EXPECT_TRUE(sealed.value.data == base64::encode(blocks)) << size;
  }
}

// --- Envelope JSON (writing) -----------------------------------------------------------

TEST(WriteEnvelope, CompactDataThenTime) {
  const Vector& v = sealVector("login-payload");
  const std::string body = writeEnvelope({v.at("data"), std::string(kNonce)});
  EXPECT_EQ(body, R"({"data":")" + v.at("data") + R"(","time":"17979cfe3d85cd15"})");
  EXPECT_EQ(body.size(), 125u);
  EXPECT_EQ(body.find('\\'), std::string::npos);
}

TEST(WriteEnvelope, SameBytesAsTheMapWriter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ab+/==", "-1"},
      {"a\"b\\<>&\n\x01", "\xe2\x80\xa8\xff/"},
  };
  for (const auto& [data, time] : cases) {
    EXPECT_EQ(writeEnvelope({data, time}), json::writeObject({{"data", data}, {"time", time}}));
  }
}

}  // namespace
