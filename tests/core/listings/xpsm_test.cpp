/*
 * Exercises the icon-set reader and the text listing built from its result, mostly on documents
 * assembled in memory. Reader tests wrap XML text in a MemoryReader, run recognition or a full
 * read, and check the status, the partial flag and what was stored. Listing tests read such text
 * first or fill an XpsmDoc by hand, then compare the formatted output byte for byte or search it
 * for fragments. An instance names its parent by index in doc.instances and an icon names its
 * instance by id, so the order of instances in a hand-built document matters. The last test runs
 * the whole chain over sample files on disk and is skipped when their folder is absent.
 */
#include "core/listings/xpsm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/io/reader.h"
#include "tests/support/broken_reader.h"
#include "tests/support/sample_files.h"

namespace sv {
namespace {

// The generator expectations rest on the fourth line of this text. The comment stands before the
// root, so the reader has to pass a declaration and a comment before it meets the first element.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!--\n"
    "Generated on 2025-04-03T10:32:38.194Z\n"
    "PixInsight Core 1.9.3 (x64)\n"
    "Copyright (c) 2003-2025 Pleiades Astrophoto\n"
    "-->\n";
// Ends in a line feed after the '>', which the prefix test subtracts to find where the root tag is
// complete.
const char kRootOpen[] = "<xpsm version=\"1.0\" xmlns=\"http://www.pixinsight.com/xpsm\">\n";
// Has to match the end of the formatter's output byte for byte, CRLF included. It closes a listing
// when the document is partial and also when the listing itself runs past its size cap.
const char kClosing[] = "The file is larger than can be shown in full; the listing stops here.\r\n";

std::string document(const std::string& body) {
  return std::string(kHead) + kRootOpen + body + "</xpsm>\n";
}

// Several tests pass the same doc to one read after another, so their counts hold only if readXpsm
// replaces earlier content instead of adding to it.
Status read(const std::string& text, XpsmDoc& doc) {
  MemoryReader r(text.data(), text.size());
  return readXpsm(r, doc);
}

bool recognised(const std::string& text) {
  MemoryReader r(text.data(), text.size());
  return isXpsm(r);
}

// The size check has to come first: for a shorter s the subtraction would wrap around, and compare
// would throw for a position past the end.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// parent is an index into doc.instances, or -1 for a top-level instance, so it depends on where
// the caller places the entries. With parent 1 the instance nests under the second entry of the
// vector.
XpsmInstance instance(const char* cls, const char* id, int32_t parent = -1) {
  XpsmInstance inst;
  inst.cls = cls;
  inst.id = id;
  inst.parent = parent;
  return inst;
}

// The second argument is the id of an instance, not its class or index; instanceFor looks it up
// later, so it may name an instance that does not exist.
XpsmIcon icon(const char* id, const char* inst) {
  return XpsmIcon{id, inst};
}

// A small icon set as PixInsight writes it: a container with a nested process, a table,
// text content with entities, an extra element and one instance without an icon.
const char kWorkflow[] =
    "   <instance class=\"ProcessContainer\" id=\"Flow_instance\">\n"
    "      <description>  Calibrate &amp; stretch  </description>\n"
    "      <instance class=\"HistogramTransformation\" version=\"256\" enabled=\"true\">\n"
    "         <parameter id=\"H\" value=\"0.5\"/>\n"
    "         <parameter id=\"expr\">a &lt; b\nc</parameter>\n"
    "         <parameter id=\"blank\">   </parameter>\n"
    "         <table id=\"H\" rows=\"2\">\n"
    "            <tr><td id=\"c0\" value=\"0.0\"/><td id=\"c1\">x&#233;</td></tr>\n"
    "            <tr><td id=\"c0\" value=\"1.0\"/></tr>\n"
    "         </table>\n"
    "         <time start=\"2025-02-23T20:08:16.731Z\" span=\"2.23\"/>\n"
    "      </instance>\n"
    "   </instance>\n"
    "   <instance class=\"CurvesTransformation\" id=\"Curves_instance\">\n"
    "      <flags dontOverwrite=\"true\">text</flags>\n"
    "   </instance>\n"
    "   <icon id=\"Flow\" instance=\"Flow_instance\" xpos=\"1\" ypos=\"2\" "
    "workspace=\"Workspace01\"/>\n"
    "   <other><instance class=\"Hidden\" id=\"h\"/></other>\n";

// Recognition sees only the first 4096 bytes and needs the complete root tag there. In the cut-tag
// case the comment takes 4 + 4070 + 3 = 4077 bytes, which leaves 19 for the tag: exactly <xpsm
// version="1.0" without its '>', so the answer is false. The short case is 7 bytes long, one below
// the minimum, although its tag is complete.
TEST(XpsmReader, RecognisesTheRootElement) {
  const struct {
    const char* what;
    std::string text;
    bool want;
  } cases[] = {
      {"declaration and comment first", document(""), true},
      {"byte-order mark", "\xEF\xBB\xBF<xpsm>", true},
      {"root tag cut by the 4096-byte window after its end",
       "<xpsm version=\"1.0\">" + std::string(8000, ' ') + "<instance/>", true},
      {"other case", "<Xpsm version=\"1.0\"></Xpsm>", false},
      {"another root", "<xisf version=\"1.0\"></xisf>", false},
      {"root beyond the window", "<!--" + std::string(4096, '-') + "--><xpsm></xpsm>", false},
      {"root tag cut inside its attributes",
       "<!--" + std::string(4070, ' ') +
           "--><xpsm version=\"1.0\" xmlns=\"http://www.pixinsight.com/xpsm\">",
       false},
      {"fewer than 8 bytes", "<xpsm/>", false},
      {"not XML", "SIMPLE  =                    T", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(recognised(c.text), c.want);
  }
  // isXpsm has no status to return, so a failed read must come out as "not recognised"; readXpsm
  // reports the same kind of reader as ReadError.
  test::BrokenReader failing(100);
  EXPECT_FALSE(isXpsm(failing));
}

TEST(XpsmReader, ReadsInstancesTablesAndIcons) {
  XpsmDoc doc;
  ASSERT_EQ(read(document(kWorkflow), doc), Status::Ok);
  EXPECT_FALSE(doc.partial);
  EXPECT_EQ(doc.generator, "PixInsight Core 1.9.3 (x64)");
  ASSERT_EQ(doc.instances.size(), 3u);  // the one inside <other> is not read

  // Instances are stored in document order, a container before what it holds. That puts the
  // container at index 0, the process nested in it at 1 and the next top-level instance at 2.
  const XpsmInstance& flow = doc.instances[0];
  EXPECT_EQ(flow.cls, "ProcessContainer");
  EXPECT_EQ(flow.id, "Flow_instance");
  // The entity is decoded but the outer blanks stay in the stored text; they are trimmed only when
  // the listing is formatted.
  EXPECT_EQ(flow.description, "  Calibrate & stretch  ");
  EXPECT_EQ(flow.parent, -1);
  EXPECT_TRUE(flow.params.empty());

  const XpsmInstance& ht = doc.instances[1];
  EXPECT_EQ(ht.cls, "HistogramTransformation");
  // The nested element has no id attribute, so its id stays empty and only the parent index ties
  // it to the container.
  EXPECT_EQ(ht.id, "");
  EXPECT_EQ(ht.parent, 0);
  ASSERT_EQ(ht.params.size(), 3u);
  EXPECT_EQ(ht.params[0].id, "H");
  EXPECT_EQ(ht.params[0].value, "0.5");
  EXPECT_EQ(ht.params[1].id, "expr");
  EXPECT_EQ(ht.params[1].value, "a < b\nc");
  EXPECT_EQ(ht.params[2].value, "");  // whitespace-only content is no text
  ASSERT_EQ(ht.tables.size(), 1u);
  EXPECT_EQ(ht.tables[0].id, "H");
  EXPECT_EQ(ht.tables[0].rowCount, 2u);
  ASSERT_EQ(ht.tables[0].rows.size(), 2u);
  // A row is stored as finished text, its cells written as id=value and joined by ", ". A cell's
  // value comes from its value attribute or from its content, and &#233; turns into the two UTF-8
  // bytes C3 A9.
  EXPECT_EQ(ht.tables[0].rows[0], "c0=0.0, c1=x\xC3\xA9");
  EXPECT_EQ(ht.tables[0].rows[1], "c0=1.0");
  ASSERT_EQ(ht.extras.size(), 1u);
  EXPECT_EQ(ht.extras[0], "last run: 2025-02-23T20:08:16.731Z (2.23 s)");

  const XpsmInstance& curves = doc.instances[2];
  EXPECT_EQ(curves.parent, -1);
  ASSERT_EQ(curves.extras.size(), 1u);
  EXPECT_EQ(curves.extras[0], "flags [dontOverwrite=true]: text");

  ASSERT_EQ(doc.icons.size(), 1u);
  EXPECT_EQ(doc.icons[0].id, "Flow");
  EXPECT_EQ(doc.icons[0].instance, "Flow_instance");
  EXPECT_EQ(doc.instanceFor(doc.icons[0]), 0);
}

// Character data is decoded, CDATA content is not: "&lt;" written in CDATA stays "&lt;".
TEST(XpsmReader, CdataIsTakenAsWritten) {
  XpsmDoc doc;
  ASSERT_EQ(
      read(
          document("<instance class=\"PixelMath\"><parameter id=\"e\"><![CDATA[$T &lt; 0.5 & "
                   "1]]></parameter>"
                   "<parameter id=\"mixed\">x &amp; <![CDATA[&amp;]]></parameter>"
                   "<table id=\"t\"><tr><td id=\"c\"><![CDATA[a&b]]></td></tr></table></instance>"),
          doc),
      Status::Ok);
  ASSERT_EQ(doc.instances.size(), 1u);
  const XpsmInstance& inst = doc.instances[0];
  ASSERT_EQ(inst.params.size(), 2u);
  EXPECT_EQ(inst.params[0].value, "$T &lt; 0.5 & 1");
  // Both kinds of content join into one value: "x &amp; " is decoded to "x & ", then the CDATA
  // part "&amp;" is appended unchanged. Decoding the joined text a second time would give "x & &"
  // and fail here.
  EXPECT_EQ(inst.params[1].value, "x & &amp;");
  ASSERT_EQ(inst.tables.size(), 1u);
  ASSERT_EQ(inst.tables[0].rows.size(), 1u);
  EXPECT_EQ(inst.tables[0].rows[0], "c=a&b");
}

// The first element decides: if it is not the root, a root later in the text does not count.
// Damage before any root was opened gives NotRecognized, while damage after it gives Ok with
// partial set, as the prefix test below shows.
TEST(XpsmReader, RootElementRules) {
  const struct {
    const char* what;
    std::string text;
    Status want;
    size_t instances;
  } cases[] = {
      {"first element is not the root", "<other/><xpsm><instance class=\"A\"/></xpsm>",
       Status::NotRecognized, 0},
      {"second root ignored",
       "<xpsm><instance class=\"A\"/></xpsm><xpsm><instance class=\"B\"/></xpsm>", Status::Ok, 1},
      {"empty file", "", Status::NotRecognized, 0},
      {"no element at all", "<?xml version=\"1.0\"?><!-- nothing -->", Status::NotRecognized, 0},
      {"broken before the root", "<?xml version=\"1.0\"?><!-- never closed", Status::NotRecognized,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XpsmDoc doc;
    // Left over on purpose, so that a failed read which returns early without clearing the
    // caller's document is noticed.
    doc.generator = "stale";
    EXPECT_EQ(read(c.text, doc), c.want);
    EXPECT_EQ(doc.instances.size(), c.instances);
    if (c.want != Status::Ok) {
      EXPECT_EQ(doc.generator, "");
      EXPECT_FALSE(doc.partial);
    }
  }
}

TEST(XpsmReader, DamagedFileKeepsWhatWasRead) {
  const std::string full = document(kWorkflow);
  // Cuts inside two open instances, after the three parameters of the inner one. Neither instance
  // has seen its end tag, yet both must be kept with what they hold so far.
  const size_t cut = full.find("<table");
  XpsmDoc doc;
  ASSERT_EQ(read(full.substr(0, cut), doc), Status::Ok);
  EXPECT_TRUE(doc.partial);
  ASSERT_EQ(doc.instances.size(), 2u);
  EXPECT_EQ(doc.instances[1].params.size(), 3u);
  EXPECT_EQ(doc.generator, "PixInsight Core 1.9.3 (x64)");
  EXPECT_TRUE(endsWith(formatXpsmListing(doc), kClosing));

  // Every prefix, each in a heap block of exactly its size so that an over-read trips the
  // address sanitizer: a clean status, and partial whenever the root was opened.
  const size_t rootEnd = full.find(kRootOpen) + strlen(kRootOpen) - 1;  // just past its '>'
  // Only a line feed follows the closing root tag, so the last two prefixes, with and without it,
  // count as complete and must not be partial.
  const size_t docEnd = full.rfind("</xpsm>") + strlen("</xpsm>");
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    // One byte is allocated even for the empty prefix, while the reader is still told the length
    // is 0.
    std::unique_ptr<char[]> copy(new char[n ? n : 1]);
    memcpy(copy.get(), full.data(), n);
    MemoryReader r(copy.get(), n);
    XpsmDoc part;
    Status s = readXpsm(r, part);
    if (n < rootEnd) {
      EXPECT_EQ(s, Status::NotRecognized);
    } else {
      EXPECT_EQ(s, Status::Ok);
      EXPECT_EQ(part.partial, n < docEnd);
    }
  }
}

// The limit is 2048 entries, checked for instances and for icons in turn. With 2049 the extra
// entry is dropped, the first 2048 stay and partial is set, so the last id is i2047 in both cases.
TEST(XpsmReader, InstanceAndIconLimits) {
  const struct {
    size_t count;
    bool partial;
  } cases[] = {{2048, false}, {2049, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::string body;
    for (size_t i = 0; i < c.count; ++i)
      body += "<instance class=\"P\" id=\"i" + std::to_string(i) + "\"/>\n";
    XpsmDoc doc;
    ASSERT_EQ(read(document(body), doc), Status::Ok);
    EXPECT_EQ(doc.instances.size(), 2048u);
    EXPECT_EQ(doc.partial, c.partial);
    EXPECT_EQ(doc.instances.back().id, "i2047");
    EXPECT_EQ(endsWith(formatXpsmListing(doc), kClosing), c.partial);

    body.clear();
    for (size_t i = 0; i < c.count; ++i)
      body += "<icon id=\"c" + std::to_string(i) + "\" instance=\"x\"/>\n";
    ASSERT_EQ(read(document(body), doc), Status::Ok);
    EXPECT_EQ(doc.icons.size(), 2048u);
    EXPECT_EQ(doc.partial, c.partial);
  }
}

// Dropping rows past the 64th is not damage: partial stays false and rowCount keeps the full 100.
// The listing derives its last line from the two, 100 - 64 = 36 more.
TEST(XpsmReader, TableStoresItsFirstSixtyFourRows) {
  std::string body = "<instance class=\"Curves\" id=\"c\"><table id=\"K\" rows=\"100\">";
  for (int i = 0; i < 100; ++i)
    body += "<tr><td id=\"x\" value=\"" + std::to_string(i) + "\"/></tr>";
  body += "</table></instance>";
  XpsmDoc doc;
  ASSERT_EQ(read(document(body), doc), Status::Ok);
  EXPECT_FALSE(doc.partial);
  const XpsmTable& t = doc.instances[0].tables[0];
  EXPECT_EQ(t.rowCount, 100u);
  ASSERT_EQ(t.rows.size(), 64u);
  EXPECT_EQ(t.rows[63], "x=63");
  std::string listing = formatXpsmListing(doc);
  EXPECT_NE(listing.find("   K: 100 rows\r\n      x=0\r\n"), std::string::npos);
  EXPECT_NE(listing.find("      x=63\r\n      ... and 36 more\r\n\r\n"), std::string::npos);
}

TEST(XpsmReader, SizeAndTextLimits) {
  XpsmDoc doc;
  test::BrokenReader failing(100);
  EXPECT_EQ(readXpsm(failing, doc), Status::ReadError);

  std::string big = document("");
  // Pads with blanks after the closing root tag, so only the size can decide the result. One byte
  // over 16777216 is refused as a whole, with ResourceLimit rather than a partial document;
  // exactly 16777216 is read.
  big.resize(16777216 + 1, ' ');
  EXPECT_EQ(read(big, doc), Status::ResourceLimit);
  big.resize(16777216);
  EXPECT_EQ(read(big, doc), Status::Ok);

  // One attribute value of 65536 bytes is kept whole; a longer one is damage.
  const std::string cls(65536, 'C');
  ASSERT_EQ(read(document("<instance class=\"" + cls + "\"/>"), doc), Status::Ok);
  ASSERT_EQ(doc.instances.size(), 1u);
  EXPECT_EQ(doc.instances[0].cls, cls);
  EXPECT_FALSE(doc.partial);
  // The second class is 65537 bytes, one too long. Reading ends there, but the first instance is
  // kept and the status is still Ok.
  ASSERT_EQ(read(document("<instance class=\"A\"/><instance class=\"" + cls + "C\"/>"), doc),
            Status::Ok);
  EXPECT_EQ(doc.instances.size(), 1u);
  EXPECT_TRUE(doc.partial);

  // Stored text is bounded: a 3 MB parameter spends the budget and what follows is dropped.
  std::string body =
      "<instance class=\"A\"><parameter id=\"p\">" + std::string(3000000, 'x') +
      "</parameter></instance><instance class=\"B\"/><icon id=\"i\" instance=\"x\"/>";
  ASSERT_EQ(read(document(body), doc), Status::Ok);
  EXPECT_TRUE(doc.partial);
  ASSERT_EQ(doc.instances.size(), 1u);
  // The value is cut rather than dropped, somewhere between 2000000 and 2097152 bytes. The exact
  // length is left open because other stored text may draw on the same budget.
  EXPECT_LE(doc.instances[0].params[0].value.size(), 2097152u);
  EXPECT_GT(doc.instances[0].params[0].value.size(), 2000000u);
  EXPECT_TRUE(doc.icons.empty());
}

TEST(XpsmReader, OtherElementsBecomeEntries) {
  XpsmDoc doc;
  // The run time reads as such, its span in words; a time element without a start stays a
  // plain entry.
  const struct {
    const char* span;
    const char* want;
  } spans[] = {
      {"2.094e-06", "last run: 2024-10-29T19:19:39.522Z (under 1 ms)"},
      {"0.206", "last run: 2024-10-29T19:19:39.522Z (0.206 s)"},
      {"20.24", "last run: 2024-10-29T19:19:39.522Z (20.2 s)"},
      {"185.4", "last run: 2024-10-29T19:19:39.522Z (3 min 05 s)"},
      {"3599.7", "last run: 2024-10-29T19:19:39.522Z (1 h 00 min)"},
      {"8040", "last run: 2024-10-29T19:19:39.522Z (2 h 14 min)"},
      {"x", "last run: 2024-10-29T19:19:39.522Z"},
      {"-1", "last run: 2024-10-29T19:19:39.522Z"},
  };
  for (const auto& c : spans) {
    SCOPED_TRACE(c.span);
    ASSERT_EQ(
        read(
            document(std::string(
                         "<instance class=\"A\"><time start=\"2024-10-29T19:19:39.522Z\" span=\"") +
                     c.span + "\"/></instance>"),
            doc),
        Status::Ok);
    ASSERT_EQ(doc.instances[0].extras.size(), 1u);
    EXPECT_EQ(doc.instances[0].extras[0], c.want);
  }
  ASSERT_EQ(read(document("<instance class=\"A\"><time span=\"1\"/></instance>"), doc), Status::Ok);
  ASSERT_EQ(doc.instances[0].extras.size(), 1u);
  EXPECT_EQ(doc.instances[0].extras[0], "time [span=1]");

  // Attribute values shown in an extras entry are cut to 64 bytes.
  ASSERT_EQ(read(document("<instance class=\"A\"><flags a=\"" + std::string(100, 'v') +
                          "\"/></instance>"),
                 doc),
            Status::Ok);
  // The cut value carries no "..." mark, unlike long parameter values in the listing.
  EXPECT_EQ(doc.instances[0].extras[0], "flags [a=" + std::string(64, 'v') + "]");
}

// The search runs over the raw first 4096 bytes and not over parsed comments, which is why a match
// inside an attribute runs on through the quote and "/>". The prefix must include its trailing
// space; it is 16 bytes long, so the 64-byte cut leaves room for 48 digits.
TEST(XpsmReader, FindsTheGenerator) {
  const struct {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"comment line", document(""), "PixInsight Core 1.9.3 (x64)"},
      {"without the space", "<!--\nPixInsight Core\n--><xpsm></xpsm>", ""},
      {"stops at '<', trailing blanks dropped", "<!--\nPixInsight Core 1.8.9   <x>\n--><xpsm/>",
       "PixInsight Core 1.8.9"},
      {"inside an attribute", "<xpsm g=\"PixInsight Core 01.08\"/>", "PixInsight Core 01.08\"/>"},
      {"non-printable bytes dropped", "<!--\nPixInsight Core 1.9\t.2\x01 \r\n--><xpsm/>",
       "PixInsight Core 1.9.2"},
      {"at most 64 bytes", "<!--\nPixInsight Core " + std::string(100, '9') + "\n--><xpsm/>",
       "PixInsight Core " + std::string(48, '9')},
      {"beyond the first 4096 bytes",
       "<xpsm>" + std::string(4096, ' ') + "<!-- PixInsight Core 1 --></xpsm>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XpsmDoc doc;
    ASSERT_EQ(read(c.text, doc), Status::Ok);
    EXPECT_EQ(doc.generator, c.want);
  }
}

TEST(XpsmListing, ListsIconsNestedInstancesAndTheRest) {
  XpsmDoc doc;
  ASSERT_EQ(read(document(kWorkflow), doc), Status::Ok);
  // An icon heads its block with the class in brackets, and nested processes are numbered one step
  // further in. The blank parameter is left out, and the second line of expr is indented by 6 + 4
  // + 3 = 13 columns to stand under the start of the value.
  EXPECT_EQ(formatXpsmListing(doc),
            "Flow  (ProcessContainer)\r\n"
            "   description = Calibrate & stretch\r\n"
            "   1. HistogramTransformation\r\n"
            "      H = 0.5\r\n"
            "      expr = a < b\r\n"
            "             c\r\n"
            "      H: 2 rows\r\n"
            "         c0=0.0, c1=x\xC3\xA9\r\n"
            "         c0=1.0\r\n"
            "      last run: 2025-02-23T20:08:16.731Z (2.23 s)\r\n"
            "\r\n"
            "Instances without an icon:\r\n"
            "\r\n"
            "CurvesTransformation\r\n"
            "   flags [dontOverwrite=true]: text\r\n"
            "\r\n");
}

TEST(XpsmListing, IconBlocks) {
  XpsmDoc doc;
  EXPECT_EQ(formatXpsmListing(doc), "");
  doc.partial = true;
  // The closing line depends on the partial flag alone, so it appears even with nothing to list.
  EXPECT_EQ(formatXpsmListing(doc), kClosing);

  // One instance under two icons, a missing instance, unnamed icons and processes.
  doc = XpsmDoc();
  // Entries 2 and 3 have parent 1, so they belong to "anon" and are numbered 1 and 2 in its block.
  // Only "loose" is top-level and without an icon, so it alone goes into the last section.
  doc.instances = {instance("HistogramTransformation", "ht"), instance("", "anon"),
                   instance("Child", "", 1), instance("", "", 1), instance("Loose", "loose")};
  doc.instances[0].params = {{"H", "0.5"}, {"empty", ""}, {"blank", " \t\r\n"}};
  XpsmTable table;
  // rowCount exceeds the two stored rows, as after a row cut, which yields "... and 1 more". The
  // table has no id and is therefore listed as "table".
  table.rowCount = 3;
  table.rows = {"x=0, y=0", "x=1, y=1"};
  doc.instances[0].tables = {table};
  table = XpsmTable();
  table.rowCount = 1;
  table.rows = {"x=0"};
  doc.instances[4].tables = {table};
  doc.icons = {icon("Stretch", "ht"), icon("Again", "ht"), icon("Lost", "gone"), icon("", "anon")};
  EXPECT_EQ(formatXpsmListing(doc),
            "Stretch  (HistogramTransformation)\r\n"
            "   H = 0.5\r\n"
            "   table: 3 rows\r\n"
            "      x=0, y=0\r\n"
            "      x=1, y=1\r\n"
            "      ... and 1 more\r\n"
            "\r\n"
            "Again  (HistogramTransformation)\r\n"
            "   H = 0.5\r\n"
            "   table: 3 rows\r\n"
            "      x=0, y=0\r\n"
            "      x=1, y=1\r\n"
            "      ... and 1 more\r\n"
            "\r\n"
            "Lost  (its instance is missing from the file)\r\n"
            "\r\n"
            "(unnamed icon)\r\n"
            "   1. Child\r\n"
            "   2. (unnamed process)\r\n"
            "\r\n"
            "Instances without an icon:\r\n"
            "\r\n"
            "Loose\r\n"
            "   table: 1 row\r\n"
            "      x=0\r\n"
            "\r\n");
}

TEST(XpsmListing, ValuesAreCutAndAligned) {
  XpsmDoc doc;
  doc.instances = {instance("P", "p")};
  doc.icons = {icon("I", "p")};
  const std::string longId(100, 'k');
  // A CRLF counts as one line break, and a trailing break still produces a padded empty line.
  // Continuation lines align under the value, 3 + 1 + 3 = 7 columns for H, but the part that
  // depends on the id stops at 64: the 100-byte id gives 3 + 64 blanks, not 106. Of the 4001 bytes
  // in the last value, 4000 are shown, followed by " ...".
  doc.instances[0].params = {{"H", "a\nb"},
                             {"crlf", "one\r\ntwo\r\n"},
                             {longId, "x\ny"},
                             {"long", std::string(4001, 'v')}};
  EXPECT_EQ(formatXpsmListing(doc),
            "I  (P)\r\n"
            "   H = a\r\n"
            "       b\r\n"
            "   crlf = one\r\n"
            "          two\r\n"
            "          \r\n"
            "   " +
                longId +
                " = x\r\n"
                "   " +
                std::string(64, ' ') +
                "y\r\n"
                "   long = " +
                std::string(4000, 'v') +
                " ...\r\n"
                "\r\n");
}

TEST(XpsmListing, StaysNearItsSizeCap) {
  // A 70 KB file: a parameter id of 60000 bytes and a value of line feeds. Indenting every
  // continuation line by the id's width made this a listing of hundreds of megabytes.
  const std::string body = "<instance class=\"P\" id=\"p\"><parameter id=\"" +
                           std::string(60000, 'k') + "\">x" + std::string(3990, '\n') +
                           "x</parameter></instance>";
  const std::string file = document(body);
  ASSERT_LT(file.size(), 70000u);
  XpsmDoc doc;
  ASSERT_EQ(read(file, doc), Status::Ok);
  std::string listing = formatXpsmListing(doc);
  // The value is 3992 bytes, below the 4000-byte cut, so all its line breaks survive. With the
  // indent limited, 3990 continuation lines of about 69 bytes plus the id come to roughly 335 KB.
  EXPECT_LT(listing.size(), 1048576u);
  EXPECT_FALSE(endsWith(listing, kClosing));

  // Many such values: appending stops inside the block once the cap is passed.
  const XpsmParam lines = doc.instances[0].params[0];
  doc.instances[0].params.assign(300, lines);
  for (XpsmParam& p : doc.instances[0].params) p.id.resize(10);
  listing = formatXpsmListing(doc);
  EXPECT_GT(listing.size(), 1048576u);
  // Each parameter now takes about 72 KB in the listing, so the cap falls inside the fifteenth.
  // Finishing that value would overshoot by some 29 KB; staying within 8192 bytes requires the
  // check between its lines.
  EXPECT_LT(listing.size(), 1048576u + 8192u);
  EXPECT_TRUE(endsWith(listing, kClosing));
}

TEST(XpsmListing, ExpandsThirtyTwoLevelsOfNesting) {
  XpsmDoc doc;
  // Builds a single chain, since i - 1 makes the first entry top-level and hangs every later one
  // under its predecessor. C32 sits at depth 32, indented by 32 * 3 blanks, and is the last one
  // shown.
  for (int i = 0; i < 40; ++i) {
    std::string cls = "C" + std::to_string(i);
    doc.instances.push_back(instance(cls.c_str(), "", i - 1));
  }
  std::string listing = formatXpsmListing(doc);
  EXPECT_NE(listing.find(std::string(32 * 3, ' ') + "1. C32\r\n"), std::string::npos);
  EXPECT_EQ(listing.find("C33"), std::string::npos);
  EXPECT_EQ(listing.find("Instances without an icon:\r\n\r\nC0\r\n   1. C1\r\n"), 0u);
}

TEST(XpsmListing, ProcessSummary) {
  XpsmDoc doc;
  EXPECT_EQ(doc.processSummary(80), "");
  EXPECT_EQ(doc.distinctProcesses(), 0u);
  XpsmIcon orphan = icon("x", "y");
  EXPECT_EQ(doc.instanceFor(orphan), -1);

  doc.instances = {instance("A", "a"), instance("B", "b"), instance("Nested", "n", 0),
                   instance("", "e")};
  // The nested instance and the one with an empty class are left out of both the summary and the
  // count.
  EXPECT_EQ(doc.processSummary(80), "A, B");  // no icons: top-level named instances
  EXPECT_EQ(doc.distinctProcesses(), 2u);

  doc.icons = {icon("1", "a"), icon("2", "b"), icon("3", "a"), icon("4", "missing"),
               icon("5", "e")};
  // With icons present the counts follow the icons: two of them lead to A, one to B, while the
  // missing id and the unnamed process add nothing.
  EXPECT_EQ(doc.processSummary(20), "A (2), B");
  // "A (2)" takes 5 of the 6 characters and B no longer fits. The ", ..." is added on top of the
  // limit, so the result may be longer than the number passed in.
  EXPECT_EQ(doc.processSummary(6), "A (2), ...");
  EXPECT_EQ(doc.distinctProcesses(), 2u);
  EXPECT_EQ(doc.instanceFor(doc.icons[2]), 0);
  // Ids are matched with case: "A" is the class of the first instance, but its id is "a".
  XpsmIcon caseDiffers = icon("x", "A");
  EXPECT_EQ(doc.instanceFor(caseDiffers), -1);

  XpsmDoc curves;
  curves.instances = {instance("Curves", "c")};
  EXPECT_EQ(curves.processSummary(3), "...");
}

TEST(XpsmListing, RealIconSetsListEveryProcess) {
  const std::filesystem::path dir = test::samplesFolder("xpsm");
  SV_SKIP_WITHOUT_SAMPLES(!std::filesystem::is_directory(dir), "no sample icon sets at " << dir);
  const std::vector<std::filesystem::path> files = test::filesIn(dir, ".xpsm");
  EXPECT_FALSE(files.empty());
  for (const std::filesystem::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    FileReader r;
    ASSERT_TRUE(r.open(path.c_str()));
    // The same reader goes on to readXpsm, so the full read must not depend on where recognition
    // left off.
    EXPECT_TRUE(isXpsm(r));
    XpsmDoc doc;
    ASSERT_EQ(readXpsm(r, doc), Status::Ok);
    EXPECT_FALSE(doc.partial);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(doc.generator.rfind("PixInsight Core ", 0), 0u) << doc.generator;
    EXPECT_FALSE(doc.instances.empty());
    const std::string listing = formatXpsmListing(doc);
    for (const XpsmIcon& i : doc.icons) {
      int found = doc.instanceFor(i);
      // Has to be fatal, because a result of -1 would become a huge index in the cast below.
      ASSERT_GE(found, 0) << i.id;
      EXPECT_NE(
          listing.find(i.id + "  (" + doc.instances[static_cast<size_t>(found)].cls + ")\r\n"),
          std::string::npos)
          << i.id;
    }
    for (const XpsmInstance& inst : doc.instances) {
      // A class ends its line either bare, for nested processes and those without an icon, or in
      // brackets after an icon name.
      const bool listed = listing.find(inst.cls + "\r\n") != std::string::npos ||
                          listing.find("(" + inst.cls + ")\r\n") != std::string::npos;
      EXPECT_TRUE(listed) << inst.cls;
      for (const XpsmParam& p : inst.params) {
        // Parameters with blank values are left out of the listing, so only the others can be
        // expected there.
        if (p.value.find_first_not_of(" \t\r\n") != std::string::npos) {
          EXPECT_NE(listing.find(p.id + " = "), std::string::npos) << p.id;
        }
      }
    }
  }

  const std::filesystem::path workflow = dir / "pi192_RGB-Workflow.xpsm";
  // This file is optional even when the folder exists; without it the test ends here with the
  // general checks done.
  if (!std::filesystem::exists(workflow)) return;
  FileReader r;
  ASSERT_TRUE(r.open(workflow.c_str()));
  XpsmDoc doc;
  ASSERT_EQ(readXpsm(r, doc), Status::Ok);
  EXPECT_EQ(doc.icons.size(), 24u);
  EXPECT_EQ(doc.generator, "PixInsight Core 1.9.2 (x64)");
}

}  // namespace
}  // namespace sv
