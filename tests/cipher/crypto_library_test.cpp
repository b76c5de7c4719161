/*
 * Checks how a cryptographic library finds ciphers and chaining models by program id, how
 * libraries linked as parent and child answer for one another, and how captions are put together.
 * Each test builds its own libraries, so nothing passes from one test to the next. Links are made
 * from the child's side with SetParentLibrary; a link that would close a ring or make the chain
 * too long has to throw and leave both ends as they were. A throw is turned into text by a small
 * helper, so one comparison covers both the refusal and its message.
 */
#include "crypto_library.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Gives the message of an Exception thrown by f, or an empty text when f returns normally, so
// comparing with "" asserts success. Exceptions of other types pass through to the test framework.
std::string FailureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

TEST(CryptographicLibrary, LooksUpTheStockIgnoringAsciiCase) {
  TCryptographicLibrary lib;
  auto aes = lib.BlockCipherByProgId("native.AES-128");
  ASSERT_NE(aes, nullptr);
  EXPECT_EQ(aes->KeyBits(), 128);
  EXPECT_EQ(lib.BlockCipherByProgId("NATIVE.AES-128"), aes);
  EXPECT_EQ(lib.BlockCipherByProgId("native.aes-128"), aes);
  // The lookup ignores case but doesn't trim, so a trailing blank makes this an unknown id.
  EXPECT_EQ(lib.BlockCipherByProgId("native.AES-128 "), nullptr);
  EXPECT_EQ(lib.BlockCipherByProgId("native.AES-192")->KeyBits(), 192);
  EXPECT_EQ(lib.BlockCipherByProgId("native.AES-256")->KeyBits(), 256);
  EXPECT_NE(lib.StreamCipherByProgId("native.StreamToBlock"), nullptr);
  EXPECT_NE(lib.ChainingByProgId("native.CBC"), nullptr);
  EXPECT_NE(lib.ChainingByProgId("native.cfb-8BIT"), nullptr);
  EXPECT_EQ(lib.ChainingByProgId("native.ECB"), nullptr);
  EXPECT_EQ(lib.StreamCipherByProgId(""), nullptr);

  EXPECT_EQ(lib.Strings(cBlockId).Count(), 3);
  EXPECT_EQ(lib.Strings(cBlockId).Get(0), "native.AES-128");
  // The list holds the raw format text; the key size is filled in for captions, as "AES-256" in
  // the CaptionRule test shows.
  EXPECT_EQ(lib.Strings(cBlockName).Get(2), "AES-%d");
  EXPECT_EQ(lib.Strings(cChainName).Get(1), "CFB 8-bit");
  EXPECT_EQ(lib.Strings(cStreamId).Get(0), "native.StreamToBlock");
  EXPECT_EQ(lib.Strings(cHashId).Count(), 0);
  EXPECT_EQ(lib.About(), "About ...");
}

TEST(CryptographicLibrary, ChildrenAndGrandchildrenAnswerWhatTheParentLacks) {
  TCryptographicLibrary parent, child, grandchild;
  child.SetParentLibrary(&parent);
  grandchild.SetParentLibrary(&child);
  // The custom cipher sits two levels below the parent, so the parent finds it only when the
  // search goes down through child to grandchild.
  grandchild.CustomCipher().SetProgId("test.Custom");
  EXPECT_NE(parent.StreamCipherByProgId("test.Custom"), nullptr);
  EXPECT_EQ(parent.StreamCipherByProgId("test.custom"), nullptr);  // the custom id is exact
  // Null detaches the grandchild. Its entry in the child's list has to go as well, or the parent's
  // search would still reach it.
  grandchild.SetParentLibrary(nullptr);
  EXPECT_EQ(parent.StreamCipherByProgId("test.Custom"), nullptr);
  EXPECT_TRUE(child.ChildLibraries().empty());
}

TEST(CryptographicLibrary, CircularChainingIsRefused) {
  TCryptographicLibrary a, b, c;
  EXPECT_EQ(FailureText([&] { a.SetParentLibrary(&a); }),
            "Circular TCryptographicLibrary chaining is prohibited.");
  b.SetParentLibrary(&a);
  c.SetParentLibrary(&b);
  // c hangs under b and b under a, so this link would close the ring a, c, b, a. Comparing a with
  // its direct new parent isn't enough to notice it; the check has to follow the whole chain.
  EXPECT_EQ(FailureText([&] { a.SetParentLibrary(&c); }),
            "Circular TCryptographicLibrary chaining is prohibited.");
  EXPECT_EQ(a.ParentLibrary(), nullptr);
  EXPECT_EQ(c.ParentLibrary(), &b);
}

TEST(CryptographicLibrary, ChainsAreAtMostTenDeep) {
  std::vector<std::unique_ptr<TCryptographicLibrary>> libs;
  libs.push_back(std::make_unique<TCryptographicLibrary>());
  // libs[0] is the root and pass i hangs libs[i] under libs[i - 1], so eleven libraries joined by
  // ten links are still accepted.
  for (int i = 1; i <= 10; ++i) {
    libs.push_back(std::make_unique<TCryptographicLibrary>());
    ASSERT_EQ(FailureText([&] { libs[i]->SetParentLibrary(libs[i - 1].get()); }), "") << i;
  }
  TCryptographicLibrary eleventh;
  EXPECT_EQ(FailureText([&] { eleventh.SetParentLibrary(libs.back().get()); }),
            "TCryptographicLibrarys cannot chain more than 10 deep.");
  // The refused link leaves no half-made state: the new library has no parent and the last one in
  // the chain has no child.
  EXPECT_EQ(eleventh.ParentLibrary(), nullptr);
  EXPECT_TRUE(libs.back()->ChildLibraries().empty());
  // Children may be freed before or after their parents.
  libs[5].reset();
  // Freeing libs[5] cuts the chain on both sides: number 6 loses its parent and number 4 loses its
  // child entry, so neither keeps a pointer to the freed library.
  EXPECT_EQ(libs[6]->ParentLibrary(), nullptr);
  EXPECT_TRUE(libs[4]->ChildLibraries().empty());
  libs.clear();
}

TEST(CryptographicLibrary, CustomCipherAnswersThroughItsEvents) {
  TCryptographicLibrary lib;
  lib.CustomCipher().SetProgId("my.Cipher");
  lib.CustomCipher().SetDisplayName("Mine");
  lib.CustomCipher().SetSeedByteSize(4);
  auto custom = lib.StreamCipherByProgId("my.Cipher");
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->DisplayName(), "Mine");
  EXPECT_EQ(custom->SeedByteSize(), 4);
  TMemoryStream out;
  EXPECT_EQ(custom->Start_Decrypt(nullptr, &out), nullptr);  // no event set
  TCryptographicLibrary* seen = nullptr;
  // The handler notes which library raised the event and returns an empty decryptor, so this
  // checks the routing and not any decryption.
  lib.OnCustomCipherStart_Decrypt = [&](TCryptographicLibrary* l, TSymetricKey*, TStream*) {
    seen = l;
    return std::shared_ptr<IStreamDecryptor>();
  };
  custom->Start_Decrypt(nullptr, &out);
  EXPECT_EQ(seen, &lib);
}

TEST(CryptographicLibrary, CaptionRule) {
  TCryptographicLibrary lib;
  auto adapter = lib.StreamCipherByProgId("native.StreamToBlock");
  auto aes128 = lib.BlockCipherByProgId("native.AES-128");
  auto aes256 = lib.BlockCipherByProgId("native.AES-256");
  // The caption depends on both arguments: the adapter gives "[Block mode]" with a 128-bit cipher
  // and "Block mode *" with none, while a null stream cipher gives an empty text even though a
  // block cipher is passed.
  EXPECT_EQ(TCryptographicLibrary::CipherCaption(adapter.get(), aes128.get()), "[Block mode]");
  EXPECT_EQ(TCryptographicLibrary::CipherCaption(adapter.get(), nullptr), "Block mode *");
  EXPECT_EQ(TCryptographicLibrary::CipherCaption(nullptr, aes128.get()), "");
  EXPECT_EQ(TCryptographicLibrary::ChainingCaption(lib.ChainingByProgId("native.CBC").get()),
            "CBC *");
  EXPECT_EQ(TCryptographicLibrary::ChainingCaption(lib.ChainingByProgId("native.CFB-8bit").get()),
            "CFB 8-bit");
  // Hands a block cipher and a chaining model to Specialise; its shared pointers keep both alive
  // while the choice exists.
  struct Choice : ICipherChoice {
    std::shared_ptr<IBlockCipher> c;
    std::shared_ptr<IBlockChainingModel> m;
    std::shared_ptr<IBlockCipher> ChosenBlockCipher() override { return c; }
    std::shared_ptr<IBlockChainingModel> ChosenChaining() override { return m; }
  } choice;
  choice.c = aes256;
  choice.m = lib.ChainingByProgId("native.CBC");
  auto bound = adapter->Specialise(&choice);
  // Once bound, the caption names the chosen block cipher instead of the general "Block mode".
  EXPECT_EQ(TCryptographicLibrary::CipherCaption(bound.get(), aes256.get()), "[AES-256 *]");
}

}  // namespace
