/*
 * Checks the container decryptor against containers encrypted with the openssl command line.
 * CliContainer writes an 8-byte nonce and a body exactly as long as the plain text, whose ending
 * depends on that length. The tests feed such containers to TNoncibleDecryptor through
 * DecryptChunk and close with FinishDecrypt, which releases the data held back until the end is
 * known. Nonce, partial blocks and chaining carry over between calls, so the size of the pieces
 * must not affect the result. The adapter test shows that a stream cipher must be bound to a block
 * cipher and chaining before it can read a key.
 */
#include "crypt_container.h"

#include <gtest/gtest.h>

#include <random>

#include "aes.h"
#include "aes128_crypt.h"
#include "hex_bytes.h"
#include "openssl_cli.h"

namespace {

const std::string kKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kNonce = FromHex("f0e1d2c3b4a59687");

// As 37 is odd, the bytes repeat only after 256, so blocks close to each other differ and a swap
// is noticed.
std::string PlainOfLength(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
  return s;
}

// The container written by the openssl command line, one AES step at a time:
// blocks 1..k-1 in CBC from IV = nonce | 8 zero bytes; for a ragged end with
// S the chaining value before the last full plain block X and Y the final m
// bytes: G = CBC(S, X), H = CBC(S, Y | G[m..15]), body ends with H | G[0..m-1];
// a body under 16 bytes is CFB8 from the IV.
std::string CliContainer(OpenSslCli& cli, const std::string& plain) {
  const std::string iv = kNonce + std::string(8, '\0');
  const size_t b = plain.size();
  if (b == 0) return kNonce;
  if (b < 16) return kNonce + cli.Cfb8Encrypt(kKey, iv, plain);
  if (b % 16 == 0) return kNonce + cli.CbcEncrypt(kKey, iv, plain);
  // For b = 47, k is 2 and m is 15: head encrypts bytes 0 to 15, g bytes 16 to 31, and h bytes 32
  // to 46 plus the last byte of g. The body is 16 + 16 + 15 = 47 bytes. For b = 17, k is 1, so
  // head is empty and s is the IV.
  const size_t k = b / 16, m = b % 16;
  const std::string head = k > 1 ? cli.CbcEncrypt(kKey, iv, plain.substr(0, 16 * (k - 1))) : "";
  const std::string s = k > 1 ? head.substr(head.size() - 16) : iv;
  const std::string g = cli.CbcEncrypt(kKey, s, plain.substr(16 * (k - 1), 16));
  const std::string h = cli.CbcEncrypt(kKey, s, plain.substr(16 * k) + g.substr(m));
  // h comes before the cut g because it must be decrypted first: from s it gives the last m plain
  // bytes and the missing tail of g. Then g is whole and decrypts from s too.
  return kNonce + head + h + g.substr(0, m);
}

class ContainerTest : public ::testing::Test {
 protected:
  ContainerTest() {
    TMemoryStream store(kKey);
    key_ = aes_->ReadKey(store);
  }

  // The decryptor writes to out through the pointer, so the stream must live until the last
  // FinishDecrypt.
  std::unique_ptr<TNoncibleDecryptor> NewDecryptor(TStream* out) {
    return std::make_unique<TNoncibleDecryptor>(key_.get(), out, aes_, cbc_);
  }

  // Feeds the container in pieces of `piece` bytes.
  std::string DecryptInPieces(const std::string& container, size_t piece) {
    TMemoryStream out;
    auto d = NewDecryptor(&out);
    // The last piece may be shorter, as substr stops at the end. An empty container skips the loop
    // and goes straight to FinishDecrypt.
    for (size_t at = 0; at < container.size(); at += piece) {
      TMemoryStream chunk(container.substr(at, piece));
      d->DecryptChunk(chunk);
    }
    d->FinishDecrypt();
    return out.Bytes();
  }

  // The member initialisers run before the constructor's body, so the cipher exists when the key
  // is read from it.
  std::shared_ptr<TAES> aes_ = std::make_shared<TAES>(128);
  std::shared_ptr<TCBC> cbc_ = std::make_shared<TCBC>();
  std::unique_ptr<TSymetricKey> key_;
};

TEST_F(ContainerTest, OpenSslCliFixturesDecryptInPiecesOfEverySize) {
  OpenSslCli cli;
  // The lengths cover each ending: 0 is the nonce alone, 1 and 15 are byte-wise CFB, 16 and 32
  // whole blocks, 17, 31, 47 and 3000 (187 blocks and 8 bytes) ragged ends.
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 47, 3000}) {
    const std::string plain = PlainOfLength(len);
    const std::string container = CliContainer(cli, plain);
    ASSERT_EQ(container.size(), len + 8);
    for (size_t piece = 1; piece <= container.size() + 1; ++piece)
      ASSERT_EQ(ToHex(DecryptInPieces(container, piece)), ToHex(plain))
          << "body " << len << ", pieces of " << piece;

    // The one-call interface must agree with the piecewise decryptor on the same container.
    TAES128_Crypt crypt;
    TAES128Key key;
    std::copy(kKey.begin(), kKey.end(), key.begin());
    crypt.SetKey(key);
    TMemoryStream cipher(container), out;
    crypt.DecryptStream(out, cipher);
    EXPECT_EQ(ToHex(out.Bytes()), ToHex(plain)) << "body " << len;
  }
}

TEST_F(ContainerTest, ShortContainersGiveNoPlainData) {
  // The first three lengths cut the nonce short and 8 is a nonce with an empty body. Neither is an
  // error; both give empty output.
  for (size_t len : {0, 1, 7, 8}) {
    const std::string container = kNonce.substr(0, len);
    EXPECT_EQ(DecryptInPieces(container, 1), "") << len;
    EXPECT_EQ(DecryptInPieces(container, 3), "") << len;
  }
  TMemoryStream out;
  auto d = NewDecryptor(&out);
  d->FinishDecrypt();  // nothing fed at all
  EXPECT_EQ(out.GetSize(), 0);
}

TEST_F(ContainerTest, BlockMultiplesKeepTheirLastBlock) {
  // A last block that looks like padding is plain data like any other.
  OpenSslCli cli;
  std::string plain = PlainOfLength(32);
  // Sixteen bytes of 0x10 are precisely a full PKCS #7 padding block, which a decryptor that
  // strips padding would remove.
  plain.replace(16, 16, std::string(16, '\x10'));
  EXPECT_EQ(DecryptInPieces(CliContainer(cli, plain), 5), plain);
}

TEST_F(ContainerTest, TheLastFullBlockIsHeldBackUntilTheEnd) {
  OpenSslCli cli;
  const std::string c24 = CliContainer(cli, PlainOfLength(16));
  const std::string c40 = CliContainer(cli, PlainOfLength(32));
  TMemoryStream out;
  auto d = NewDecryptor(&out);
  TMemoryStream whole24(c24);
  d->DecryptChunk(whole24);
  // The only block is complete but not written: if 1 to 15 more bytes followed, it would be the H
  // of a ragged end and need them to be decrypted.
  EXPECT_EQ(out.GetSize(), 0);
  d->FinishDecrypt();
  EXPECT_EQ(out.GetSize(), 16);

  TMemoryStream out2;
  auto d2 = NewDecryptor(&out2);
  TMemoryStream whole40(c40);
  d2->DecryptChunk(whole40);
  // With a second block present the first can no longer belong to the ending, so 16 bytes are out
  // and the second block waits.
  EXPECT_EQ(out2.GetSize(), 16);
  d2->FinishDecrypt();
  EXPECT_EQ(out2.Bytes(), PlainOfLength(32));
}

TEST_F(ContainerTest, FinishedDecryptorTakesTheNextContainer) {
  OpenSslCli cli;
  // A short body switches the end to byte-wise CFB; the next container must
  // still be read in CBC.
  const std::vector<size_t> lengths = {5, 47, 0, 16, 9, 33};
  TMemoryStream out;
  auto d = NewDecryptor(&out);
  std::string expected;
  // One decryptor handles all containers, each with its own nonce. The output is never cleared, so
  // expected grows along with it.
  for (size_t len : lengths) {
    const std::string plain = PlainOfLength(len);
    TMemoryStream chunk(CliContainer(cli, plain));
    d->DecryptChunk(chunk);
    d->FinishDecrypt();
    expected += plain;
    EXPECT_EQ(ToHex(out.Bytes()), ToHex(expected)) << "after body " << len;
  }
  // An incomplete nonce is discarded at the end and adds nothing to the output.
  TMemoryStream cut(kNonce.substr(0, 5));
  d->DecryptChunk(cut);
  d->FinishDecrypt();
  EXPECT_EQ(out.Bytes(), expected);
}

TEST_F(ContainerTest, EmptyPiecesChangeNothing) {
  OpenSslCli cli;
  const std::string plain = PlainOfLength(40);
  const std::string container = CliContainer(cli, plain);
  TMemoryStream out;
  auto d = NewDecryptor(&out);
  TMemoryStream empty;
  d->DecryptChunk(empty);
  // The container is 48 bytes, so pieces of 7 split the nonce as 7 + 1 and drift across the block
  // borders.
  for (size_t at = 0; at < container.size(); at += 7) {
    TMemoryStream chunk(container.substr(at, 7));
    chunk.SetPosition(3);  // a piece is taken from its start, whatever its position
    d->DecryptChunk(chunk);
    // An empty piece must not be taken for the end of the data; only FinishDecrypt marks that.
    d->DecryptChunk(empty);
  }
  d->FinishDecrypt();
  EXPECT_EQ(out.Bytes(), plain);
}

TEST_F(ContainerTest, AWrongKeyGivesWrongDataOfTheRightLength) {
  OpenSslCli cli;
  const std::string plain = PlainOfLength(50);
  const std::string container = CliContainer(cli, plain);
  TMemoryStream store(std::string(16, 'w'));
  auto wrong = aes_->ReadKey(store);
  TMemoryStream out;
  TNoncibleDecryptor d(wrong.get(), &out, aes_, cbc_);
  TMemoryStream chunk(container);
  d.DecryptChunk(chunk);
  d.FinishDecrypt();
  // The container holds no check value, so a wrong key raises no error. The length follows from
  // the container's size alone, 58 - 8.
  EXPECT_EQ(out.GetSize(), 50);
  EXPECT_NE(out.Bytes(), plain);
}

TEST(StreamToBlockAdapter, DescriptionAndBinding) {
  // Without a block cipher and chaining the adapter can only describe itself: its seed size is -1,
  // and reading a key gives null.
  TStreamToBlock_Adapter unbound;
  EXPECT_EQ(unbound.DisplayName(), "Block mode");
  EXPECT_EQ(unbound.ProgId(), "native.StreamToBlock");
  EXPECT_EQ(unbound.Features().Value(), 0x2881);
  EXPECT_EQ(unbound.SeedByteSize(), -1);
  TMemoryStream store(std::string(16, 'k'));
  EXPECT_EQ(unbound.ReadKey(&store), nullptr);
  EXPECT_EQ(unbound.Specialise(nullptr), nullptr);

  struct Choice : ICipherChoice {
    std::shared_ptr<IBlockCipher> cipher = std::make_shared<TAES>(128);
    std::shared_ptr<IBlockChainingModel> chaining = std::make_shared<TCBC>();
    std::shared_ptr<IBlockCipher> ChosenBlockCipher() override { return cipher; }
    std::shared_ptr<IBlockChainingModel> ChosenChaining() override { return chaining; }
  } choice;
  // Binding returns a separate adapter that takes its name and seed size from the chosen block
  // cipher. It cannot be bound a second time.
  auto bound = unbound.Specialise(&choice);
  ASSERT_NE(bound, nullptr);
  // The placeholder is expected literally, since the adapter passes the cipher's name on without
  // filling in the key size.
  EXPECT_EQ(bound->DisplayName(), "AES-%d");
  EXPECT_EQ(bound->SeedByteSize(), 16);
  EXPECT_EQ(bound->Specialise(&choice), nullptr);  // already bound
  EXPECT_EQ(bound->ReadKey(nullptr), nullptr);
  auto key = bound->ReadKey(&store);
  ASSERT_NE(key, nullptr);
  TMemoryStream out;
  EXPECT_NE(bound->Start_Decrypt(key.get(), &out), nullptr);
  // The adapter only decrypts; a request to encrypt gives null even with a valid key.
  EXPECT_EQ(bound->Start_Encrypt(key.get(), &out), nullptr);
}

}  // namespace
