#include "core/io/xml_pull.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace sv {
namespace {

// Events as a compact trace: "S:a@0 T:[ x ] E:a@0 D", or "!message" at an error.
std::string trace(const std::string& doc) {
  XmlPull p(doc.data(), doc.data() + doc.size());
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    const XmlEvent e = p.next();
    if (!out.empty()) out += ' ';
    switch (e) {
      case XmlEvent::StartElement:
        out +=
            "S:" + p.name.str() + "@" + std::to_string(p.eventDepth) + (p.selfClosing ? "/" : "");
        break;
      case XmlEvent::EndElement:
        out += "E:" + p.name.str() + "@" + std::to_string(p.eventDepth);
        break;
      case XmlEvent::Text: out += "T:[" + p.text.str() + "]"; break;
      case XmlEvent::EndDocument: return out + "D";
      case XmlEvent::Error: return out + "!" + (p.message ? p.message : "(no message)");
      case XmlEvent::None: return out + "?none";
    }
  }
  return out + " (no end)";
}

std::string lastMessage(const std::string& doc) {
  XmlPull p(doc.data(), doc.data() + doc.size());
  XmlEvent e = XmlEvent::None;
  for (int guard = 0; guard < 1000 && e != XmlEvent::Error && e != XmlEvent::EndDocument; ++guard) {
    e = p.next();
  }
  return e == XmlEvent::Error && p.message ? p.message : "";
}

TEST(XmlPull, ReportsEventsOfWellFormedInput) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {"", "D"},
      {" \r\n\t<?xml version=\"1.0\"?><!-- c --> <!---->\n", "D"},
      {"<a/>", "S:a@0/ E:a@0 D"},
      {"<a><b/></a>", "S:a@0 S:b@1/ E:b@1 E:a@0 D"},
      {"<a><b></a></b>", "S:a@0 S:b@1 E:a@1 E:b@0 D"},  // names counted, not matched
      {"<a>  x  </a>", "S:a@0 T:[  x  ] E:a@0 D"},
      {"<a>   </a>", "S:a@0 E:a@0 D"},
      {"<a><![CDATA[]]></a>", "S:a@0 T:[] E:a@0 D"},
      {"<a><![CDATA[ <b>&x; ]]></a>", "S:a@0 T:[ <b>&x; ] E:a@0 D"},
      {"<a>x<!-- <b> -->y</a>", "S:a@0 T:[x] T:[y] E:a@0 D"},
      {"<!DOCTYPE x [ <!ENTITY y \"z>\"> ]><x/>", "S:x@0/ E:x@0 D"},
      {"<!DOCTYPE x [ [ ] > ] ><x/>", "S:x@0/ E:x@0 D"},
      {"<a/><b></b >", "S:a@0/ E:a@0 S:b@0 E:b@0 D"},  // several roots
      {"<\xC3\xA9t\xC3\xA9 v='\xE2\x82\xAC'/>", "S:\xC3\xA9t\xC3\xA9@0/ E:\xC3\xA9t\xC3\xA9@0 D"},
      {"<a:b-c.d_1/>", "S:a:b-c.d_1@0/ E:a:b-c.d_1@0 D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(trace(c.doc), c.want);
  }
}

TEST(XmlPull, ReportsEachErrorWithItsMessage) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {"<a>x<", "truncated markup"},
      {"<", "truncated markup"},
      {"<!-- never closed --", "unterminated comment"},
      {"<!-->", "unterminated comment"},
      {"<a><![CDATA[abc]]</a>", "unterminated CDATA"},
      {"<!DOCTYPE x [ > ", "unterminated declaration"},
      {"<!", "unterminated declaration"},
      {"<a></1a>", "bad end tag name"},
      {"<a></", "bad end tag name"},
      {"<a></a x>", "unterminated end tag"},
      {"<a></a", "unterminated end tag"},
      {"</a>", "end tag without matching start tag"},
      {"<a/></a>", "end tag without matching start tag"},
      {"<?xml version='1.0'", "unterminated processing instruction"},
      {"<?>", "unterminated processing instruction"},
      {"<1a/>", "bad element name"},
      {"< a/>", "bad element name"},
      {"<a b/>", "bad attribute list"},
      {"<a b=1/>", "bad attribute list"},
      {"<a b='1\"/>", "bad attribute list"},
      {"<a 1='x'/>", "bad attribute list"},
      {"<a b='1'", "bad attribute list"},
      {"<a", "bad attribute list"},
      {"<a b='1'c/>", "bad attribute list"},
      {"<a/x>", "unterminated empty element"},
      {"<a/", "unterminated empty element"},
      {"<a>", "document ends with unclosed elements"},
      {"<a><b/>text", "document ends with unclosed elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(lastMessage(c.doc), c.message);
  }
}

TEST(XmlPull, RejectsInvalidBuffers) {
  const char buf[] = "<a/>";
  XmlPull nullBegin(nullptr, buf + 4);
  XmlPull nullEnd(buf, nullptr);
  XmlPull reversed(buf + 4, buf);
  for (XmlPull* p : {&nullBegin, &nullEnd, &reversed}) {
    EXPECT_EQ(p->event, XmlEvent::Error);
    EXPECT_STREQ(p->message, "invalid buffer");
    EXPECT_EQ(p->cur, nullptr);
    EXPECT_EQ(p->end, nullptr);
    EXPECT_EQ(p->next(), XmlEvent::Error);
  }
  XmlPull empty(buf, buf);
  EXPECT_EQ(empty.event, XmlEvent::None);
  EXPECT_EQ(empty.next(), XmlEvent::EndDocument);
}

TEST(XmlPull, ErrorIsStickyAndKeepsFirstMessage) {
  const std::string doc = "<a><b></c x></a>";
  XmlPull p(doc.data(), doc.data() + doc.size());
  EXPECT_EQ(p.next(), XmlEvent::StartElement);
  EXPECT_EQ(p.next(), XmlEvent::StartElement);
  EXPECT_EQ(p.name.str(), "b");
  EXPECT_EQ(p.next(), XmlEvent::Error);
  const char* cur = p.cur;
  p.fail("another message");
  EXPECT_STREQ(p.message, "unterminated end tag");
  EXPECT_EQ(p.next(), XmlEvent::Error);
  EXPECT_EQ(p.cur, cur);
  // Spans handed out before the error remain valid.
  EXPECT_EQ(p.name.str(), "b");

  XmlPull done(doc.data(), doc.data());
  EXPECT_EQ(done.next(), XmlEvent::EndDocument);
  EXPECT_EQ(done.next(), XmlEvent::EndDocument);
}

TEST(XmlPull, NameLengthLimit) {
  const std::string n256(256, 'n'), n257(257, 'n');
  EXPECT_EQ(trace("<" + n256 + "></" + n256 + ">"), "S:" + n256 + "@0 E:" + n256 + "@0 D");
  EXPECT_EQ(lastMessage("<" + n257 + "/>"), "bad element name");
  EXPECT_EQ(lastMessage("<a></" + n257 + ">"), "bad end tag name");
  EXPECT_EQ(trace("<a " + n256 + "='v'/>"), "S:a@0/ E:a@0 D");
  EXPECT_EQ(lastMessage("<a " + n257 + "='v'/>"), "bad attribute list");
}

TEST(XmlPull, AttributeValueLengthLimit) {
  const std::string v65536(65536, 'v');
  const std::string ok = "<a k=\"" + v65536 + "\"/>";
  XmlPull p(ok.data(), ok.data() + ok.size());
  ASSERT_EQ(p.next(), XmlEvent::StartElement);
  Span value;
  ASSERT_TRUE(p.attr("k", value));
  EXPECT_EQ(value.size, 65536u);
  EXPECT_EQ(lastMessage("<a k=\"" + v65536 + "v\"/>"), "bad attribute list");
}

TEST(XmlPull, StoresFirst64AttributesAndValidatesTheRest) {
  std::string doc = "<a";
  for (int i = 1; i <= 70; ++i)
    doc += " k" + std::to_string(i) + "='" + std::to_string(i * 10) + "'";
  doc += "/>";
  XmlPull p(doc.data(), doc.data() + doc.size());
  ASSERT_EQ(p.next(), XmlEvent::StartElement);
  EXPECT_EQ(p.attrCount, 64);
  Span v;
  ASSERT_TRUE(p.attr("k64", v));
  EXPECT_EQ(v.str(), "640");
  EXPECT_EQ(p.attrName(63).str(), "k64");
  EXPECT_FALSE(p.attr("k65", v));
  EXPECT_FALSE(p.attr("k70", v));
  EXPECT_TRUE(p.attrName(64).empty());
  EXPECT_EQ(p.next(), XmlEvent::EndElement);
  EXPECT_EQ(p.attrCount, 0);

  // An attribute past the stored ones is still checked.
  std::string bad = doc.substr(0, doc.size() - 2) + " broken/>";
  EXPECT_EQ(lastMessage(bad), "bad attribute list");
}

TEST(XmlPull, NestingLimit) {
  std::string open32, close32;
  for (int i = 0; i < 32; ++i) {
    open32 += "<e>";
    close32 += "</e>";
  }
  {
    const std::string doc = open32 + close32;
    XmlPull p(doc.data(), doc.data() + doc.size());
    int deepest = -1;
    XmlEvent e;
    while ((e = p.next()) == XmlEvent::StartElement || e == XmlEvent::EndElement) {
      if (e == XmlEvent::StartElement && p.eventDepth > deepest) deepest = p.eventDepth;
    }
    EXPECT_EQ(e, XmlEvent::EndDocument);
    EXPECT_EQ(deepest, 31);
  }
  EXPECT_EQ(lastMessage(open32 + "<e>" + "</e>" + close32), "element nesting too deep");
  EXPECT_EQ(lastMessage(open32 + "<e/>" + close32), "element nesting too deep");
}

TEST(XmlPull, AttributeAccessors) {
  const std::string doc = "<a x=\"1\"y = '&lt;&#x41;'x='dup' e=''/>";
  XmlPull p(doc.data(), doc.data() + doc.size());
  ASSERT_EQ(p.next(), XmlEvent::StartElement);
  ASSERT_EQ(p.attrCount, 4);
  EXPECT_EQ(p.attrName(1).str(), "y");
  EXPECT_EQ(p.attrRaw(1).str(), "&lt;&#x41;");
  EXPECT_TRUE(p.attrName(-1).empty());
  EXPECT_TRUE(p.attrRaw(4).empty());

  Span v(doc.data(), 1);
  EXPECT_FALSE(p.attr(nullptr, v));
  EXPECT_FALSE(p.attr("X", v));  // case-sensitive
  EXPECT_FALSE(p.attr("", v));
  EXPECT_EQ(v.data, doc.data());  // untouched when not found
  ASSERT_TRUE(p.attr("x", v));
  EXPECT_EQ(v.str(), "1");  // first of duplicates wins
  ASSERT_TRUE(p.attr("e", v));
  EXPECT_TRUE(v.empty());

  char out[16];
  size_t len = 99;
  ASSERT_TRUE(p.attrDecoded("y", out, sizeof out, &len));
  EXPECT_STREQ(out, "<A");
  EXPECT_EQ(len, 2u);
  std::memset(out, 'z', sizeof out);
  len = 99;
  EXPECT_FALSE(p.attrDecoded("missing", out, sizeof out, &len));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(len, 99u);
  EXPECT_TRUE(p.attrDecoded("x", nullptr, 0, nullptr));
}

TEST(DecodeEntities, DecodesReferences) {
  struct Case {
    std::string src;
    std::string want;
  };
  const Case cases[] = {
      {"a&lt;b&#x41;&#66;&bogus;&", "a<bAB&bogus;&"},
      {"&quot;&apos;&amp;&gt;", "\"'&>"},
      {"&#0;", "&#0;"},
      {"&#xD800;", "&#xD800;"},
      {"&#xDFFF;&#55296;", "&#xDFFF;&#55296;"},
      {"&#x110000;", "&#x110000;"},
      {"&#1114112;", "&#1114112;"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#233;", "\xC3\xA9"},
      {"&#X20ac;", "\xE2\x82\xAC"},
      {"&#x;&#;&;&#xZZ;&#1a;", "&#x;&#;&;&#xZZ;&#1a;"},
      {"&# 65 ;", "A"},  // decimal bodies are trimmed like any number
      {"&averyverylongname;", "&averyverylongname;"},
      {"&aaaaaa&lt;", "&aaaaaa&lt;"},
      {"&#x00000041;", "A"},  // body of exactly 10 bytes
      {"&#x000000041;", "&#x000000041;"},
      {"&LT;", "&LT;"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    char out[64];
    const size_t n = decodeEntities(Span(c.src.data(), c.src.size()), out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.want);
    EXPECT_EQ(out[n], 0);
  }
}

TEST(DecodeEntities, StaysWithinCapacity) {
  char out[8];
  std::memset(out, 'z', sizeof out);
  EXPECT_EQ(decodeEntities(spanOf("abc"), out, 0), 0u);
  EXPECT_EQ(out[0], 'z');
  EXPECT_EQ(decodeEntities(spanOf("abc"), nullptr, 8), 0u);
  EXPECT_EQ(decodeEntities(spanOf("abc"), out, 1), 0u);
  EXPECT_EQ(out[0], 0);

  struct Case {
    const char* src;
    size_t cap;
    const char* want;
  };
  const Case cases[] = {
      {"&#x20AC;", 3, ""},      // three-byte character does not fit in two
      {"ab&#x20AC;", 5, "ab"},  // dropped, not split
      {"&#x20AC;", 4, "\xE2\x82\xAC"},
      {"abcdef", 4, "abc"},
      {"x&bogus;", 5, "x&bo"},  // raw reference truncated to the room left
      {"&lt;&lt;&lt;", 3, "<<"},
      {"", 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    auto buf = std::make_unique<char[]>(c.cap);
    const size_t n = decodeEntities(spanOf(c.src), buf.get(), c.cap);
    EXPECT_EQ(std::string(buf.get(), n), c.want);
    ASSERT_LT(n, c.cap);
    EXPECT_EQ(buf[n], 0);
  }
}

// Every prefix of a document that uses each construct, in a heap block of exactly that
// size: any read past `end` trips the address sanitizer, and every prefix must end in
// EndDocument or Error with spans inside the block.
TEST(XmlPull, ProgressiveTruncationStaysInBounds) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE xisf [ <!ENTITY e \"v>\"> ]>\n"
      "<!-- comment -->\n"
      "<xisf version='1.0' xmlns=\"http://www.pixinsight.com/xisf\">\n"
      "  <Image geometry=\"8:8:1\" sampleFormat=\"UInt16\"a='&amp;'>\n"
      "    <Property id=\"Observation:Object:Name\" type=\"String\">M31 &lt;x&gt;</Property>\n"
      "    <Data><![CDATA[AAEC]]></Data><e/>\n"
      "  </Image >\n"
      "</xisf>\n";
  for (size_t len = 0; len <= doc.size(); ++len) {
    SCOPED_TRACE(len);
    auto block = std::make_unique<char[]>(len == 0 ? 1 : len);
    std::memcpy(block.get(), doc.data(), len);
    const char* lo = block.get();
    const char* hi = lo + len;
    XmlPull p(lo, hi);
    XmlEvent e = XmlEvent::None;
    int events = 0;
    for (; events < 200; ++events) {
      e = p.next();
      if (e == XmlEvent::EndDocument || e == XmlEvent::Error) break;
      const Span s = e == XmlEvent::Text ? p.text : p.name;
      ASSERT_TRUE(s.data >= lo && s.data + s.size <= hi);
      for (int i = 0; i < p.attrCount; ++i) {
        ASSERT_TRUE(p.attrs[i].value.data >= lo &&
                    p.attrs[i].value.data + p.attrs[i].value.size <= hi);
      }
    }
    ASSERT_LT(events, 200);
    ASSERT_TRUE(p.cur >= lo && p.cur <= hi);
    if (len == doc.size()) {
      EXPECT_EQ(e, XmlEvent::EndDocument);
    } else if (e == XmlEvent::Error) {
      EXPECT_NE(p.message, nullptr);
    }
  }
}

}  // namespace
}  // namespace sv
