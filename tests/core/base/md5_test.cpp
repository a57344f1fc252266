#include "core/base/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace sv {
namespace {

TEST(Md5, MatchesTheReferenceDigests) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"one letter", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"three letters", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"two words", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"62 letters and digits", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"80 digits",
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"a zero byte", std::string(1, '\0'), "93b885adfe0da089cdf634904fd59f71"},
      {"a zero byte inside", std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
      // Around the block edges: the length still fits the first block at 55 bytes and
      // needs a second from 56; at 64 and past it a whole block comes before the padding.
      {"55 bytes", std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {"56 bytes", std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {"63 bytes", std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {"64 bytes", std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {"65 bytes", std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {"120 bytes", std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(md5Hex(c.bytes), c.want);
    EXPECT_EQ(md5Hex(c.bytes.data(), c.bytes.size()), c.want);
  }
}

TEST(Md5, ReadsNothingOfAnEmptyInput) {
  EXPECT_EQ(md5Hex(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace sv
