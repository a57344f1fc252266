// The tile table's card values: strings unquoted as FITS writes them, and upper-cased.
#include "core/fits/tiles/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fits/tiles/fits_tiles.h"
#include "tests/support/status_printer.h"

namespace sv {
namespace {

TEST(TileTable, StringValuesReadADoubledQuoteAsOne) {
  struct Case {
    std::string stored, want;
  };
  const Case cases[] = {
      {"'RICE_1  '", "RICE_1"},
      {"'rice_1'", "RICE_1"},   // names and codes compare in capitals
      {"'O''Neil'", "O'NEIL"},  // a doubled quote is one quote
      {"'BLOCK''''SIZE'", "BLOCK''SIZE"},
      {"''''", "'"},
      {"''", ""},
      {"32", "32"},  // not a string: as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const TableCard card{"ZNAME1", c.stored};
    EXPECT_EQ(stringValue(&card), c.want);
  }
  EXPECT_EQ(stringValue(nullptr), "");
}

// A codec parameter whose name holds a quote is no parameter we know: the block size stays
// the default, and the description stands.
TEST(TileTable, AParameterNameWithAQuoteIsNotBlocksize) {
  std::vector<TableCard> cards = {{"ZIMAGE", "T"},
                                  {"ZBITPIX", "16"},
                                  {"ZNAXIS", "2"},
                                  {"ZNAXIS1", "8"},
                                  {"ZNAXIS2", "2"},
                                  {"ZCMPTYPE", "'RICE_1'"},
                                  {"ZNAME1", "'BLOCK''SIZE'"},
                                  {"ZVAL1", "16"},
                                  {"TFIELDS", "1"},
                                  {"TFORM1", "'1PB(20)'"},
                                  {"TTYPE1", "'COMPRESSED_DATA'"}};
  TiledImage image;
  ASSERT_EQ(describeTiledImage(cards, 8, 2, 40, 2880, 5760, image), Status::Ok);
  EXPECT_EQ(image.riceBlock, 32u);
  cards[6].value = "'BLOCKSIZE'";
  ASSERT_EQ(describeTiledImage(cards, 8, 2, 40, 2880, 5760, image), Status::Ok);
  EXPECT_EQ(image.riceBlock, 16u);
}

}  // namespace
}  // namespace sv
