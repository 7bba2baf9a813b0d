/*
 * Checks the chain that stores renders under names made from their content: sha256 gives the
 * digest, renderName turns its first half and a checked extension into a file name, and
 * writeRender puts the bytes there. Since the name follows from the bytes, writing the same render
 * again gives the same name, and a file with other bytes under that name is an error. The file
 * tests work in a TempDir of their own.
 */
#include <gtest/gtest.h>
#include <pagebridge/render_store.h>

#include "support/helper_process.h"

namespace pb::kit {
namespace {

std::string hex(const std::array<uint8_t, 32>& d) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    // High half of the byte first, as digests are usually written: 0xba gives "ba".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Lengths around the 55/56/64-byte padding boundaries take one or two final blocks.
TEST(Sha256, MatchesKnownDigests) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Padding adds one byte and an 8-byte length. 55 + 9 = 64 still fits one block, while 56 + 9 =
  // 65 needs a second. The 63, 64 and 65 byte rows cross the point where the message itself fills
  // a block.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"55 bytes", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 bytes", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 bytes", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"1000 bytes", std::string(1000, 'a'),
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(sha256(c.input)), c.want);
  }
}

TEST(RenderName, IsTheDigestPrefixAndACheckedExtension) {
  struct Case {
    std::string name;
    std::string extension;
    std::string want;  // the name, or the error
    bool ok;
  };
  // The name keeps 32 hex digits, the first 16 of the digest's 32 bytes. An extension with a slash
  // could lead out of the folder, and one ending in .tmp would look like the temporary file of a
  // write.
  const Case cases[] = {
      {"svg", ".svg", "ba7816bf8f01cfea414140de5dae2223.svg", true},
      {"png", ".png", "ba7816bf8f01cfea414140de5dae2223.png", true},
      {"no dot", "svg", "bad render extension \"svg\"", false},
      {"bare dot", ".", "bad render extension \".\"", false},
      {"path", ".svg/../x", "bad render extension \".svg/../x\"", false},
      {"temporary", ".svg.tmp", "bad render extension \".svg.tmp\"", false},
      {"too long", ".abcdefghijk", "bad render extension \".abcdefghijk\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = renderName("abc", c.extension);
    ASSERT_EQ(got.ok(), c.ok);
    // The want column holds a name or an error depending on ok, so the assertion above has to
    // settle first which of the two may be read.
    EXPECT_EQ(got.ok() ? got.value() : got.error().message, c.want);
  }
}

TEST(WriteRender, WritesOnceAndNeverReusesANameForOtherBytes) {
  pb::testing::TempDir renders;
  Result<std::string> first = writeRender(renders.path(), "<svg/>", ".svg");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(pb::testing::readFile(renders / first.value()), "<svg/>");
  EXPECT_FALSE(pb::testing::fileExists(renders / (first.value() + ".tmp")));

  // A repeated write is a success with the same name, not a clash, so callers need not check
  // whether a render exists.
  Result<std::string> again = writeRender(renders.path(), "<svg/>", ".svg");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), first.value());

  Result<std::string> other = writeRender(renders.path(), "<svg></svg>", ".svg");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value(), first.value());

  // A file under the name of these bytes that holds something else (shorter or longer) stays as it is.
  for (std::string squatter : {std::string("x"), std::string(100, 'x')}) {
    SCOPED_TRACE(squatter.size());
    // Works out the name without writing, so that a foreign file can be put there first. "<g/>"
    // has 4 bytes; the squatters have 1 and 100, and the second overwrites the first.
    Result<std::string> name = renderName("<g/>", ".svg");
    ASSERT_TRUE(name.ok());
    pb::testing::writeFile(renders / name.value(), squatter);
    Result<std::string> clash = writeRender(renders.path(), "<g/>", ".svg");
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error().message, "render " + (renders / name.value()) + " exists with other bytes");
    // The refusal must also leave the file alone: its old content is still there after the error.
    EXPECT_EQ(pb::testing::readFile(renders / name.value()), squatter);
  }
}

}  // namespace
}  // namespace pb::kit
