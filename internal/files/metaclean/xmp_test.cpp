/*
 * Exercises the XMP scrubber through ScrubRegionalXML and XmlAttributeRanges. Accepted packets are
 * compared byte for byte with what is expected, so a shifted byte fails just like a missed one;
 * where content should go, Blanked builds the expectation from the same packet. Refusals are
 * checked by error kind and not by message, so a refusal case passes whichever rule turns the
 * packet down. The larger tests are tables, whose label or input is printed with a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/regional.h"

namespace tolv::files::metaclean::detail {
namespace {

using namespace std::string_literals;

// Starts with a space because it is appended straight after the rdf:about attribute. The last
// prefix, other, is bound to a namespace outside the scrubber's known list, for the cases that
// need one. These nine declarations sit on the same tag as the tested attributes, so every packet
// built here also makes the scrubber pass over declarations when it pairs attributes.
const std::string kNamespaces =
    R"( xmlns:exif="http://ns.adobe.com/exif/1.0/")"
    R"( xmlns:exifEX="http://cipa.jp/exif/1.0/")"
    R"( xmlns:aux="http://ns.adobe.com/exif/1.0/aux/")"
    R"( xmlns:xmp="http://ns.adobe.com/xap/1.0/")"
    R"( xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/")"
    R"( xmlns:dc="http://purl.org/dc/elements/1.1/")"
    R"( xmlns:Iptc4xmpCore="http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/")"
    R"( xmlns:Iptc4xmpExt="http://iptc.org/std/Iptc4xmpExt/2008-02-29/")"
    R"( xmlns:other="http://example.com/other/1.0/")";

// A packet as cameras and exiftool write it: the xpacket wrapper, x:xmpmeta,
// rdf:RDF and one rdf:Description with the given attributes and body.
std::string Packet(const std::string& attrs, const std::string& body) {
  // A non-empty attrs must begin with white space, since it follows the closing quote of the last
  // namespace declaration; without it the tag is not well-formed.
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"test\">\n"
         " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "  <rdf:Description rdf:about=\"\"" +
         kNamespaces + attrs + ">\n" + body +
         "\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n"
         "<?xpacket end=\"w\"?>";
}

// The packet with each of the pieces (found in order) overwritten by spaces.
std::string Blanked(std::string packet, const std::vector<std::string>& pieces) {
  // The search resumes behind the piece just blanked, so pieces must be listed in document order,
  // and a piece listed twice matches two separate occurrences.
  size_t from = 0;
  for (const std::string& p : pieces) {
    size_t at = packet.find(p, from);
    // The fatal ASSERT macros return without a value and do not compile in a function that returns
    // a string. So the failure is recorded here and the piece skipped, as replace would throw on
    // npos.
    EXPECT_NE(at, std::string::npos) << p;
    if (at == std::string::npos) continue;
    packet.replace(at, p.size(), std::string(p.size(), ' '));
    from = at + p.size();
  }
  return packet;
}

TEST(ScrubRegionalXML, BlanksRegionalContentInPlace) {
  struct Case {
    const char* what;
    std::string attrs;
    std::string body;
    // An attribute is listed from its name to its closing quote, an element from its start tag to
    // its end tag.
    std::vector<std::string> blanked;  // empty: nothing changes
  };
  // The language cases turn on how text is gathered. In the padded one the outer white space is
  // only noted, leaving zh-Hans-CN as the tag. In the list of en and fr nothing separates the
  // items, so the outer element gathers enfr, which has no region. The aux:language element
  // gathers en-US as well, but only the Dublin Core element is tested for a region.
  const std::vector<Case> cases = {
      {"GPS attribute",
       R"( exif:GPSLatitude="59,55.1N" exif:ExposureTime="1/60")",
       "",
       {R"(exif:GPSLatitude="59,55.1N")"}},
      {"attribute with spaces and single quotes",
       " exif:GPSLongitude = '10,45.3E'",
       "",
       {"exif:GPSLongitude = '10,45.3E'"}},
      {"zoned date attribute",
       R"( xmp:CreateDate="2024-05-01T10:00:00+08:00")",
       "",
       {R"(xmp:CreateDate="2024-05-01T10:00:00+08:00")"}},
      {"UTC date attribute stays", R"( xmp:CreateDate="2024-05-01T10:00:00Z")", "", {}},
      {"date attribute without an offset stays",
       R"( xmp:ModifyDate="2024-05-01T10:00:00")",
       "",
       {}},
      {"zoned date element",
       "",
       "<photoshop:DateCreated>2021-06-01T10:00:00+02:00</photoshop:DateCreated>",
       {"<photoshop:DateCreated>2021-06-01T10:00:00+02:00</photoshop:DateCreated>"}},
      {"plain date element stays",
       "",
       "<photoshop:DateCreated>2021-06-01</photoshop:DateCreated>",
       {}},
      {"offset time element",
       "",
       "<exif:OffsetTimeOriginal>+02:00</exif:OffsetTimeOriginal>",
       {"<exif:OffsetTimeOriginal>+02:00</exif:OffsetTimeOriginal>"}},
      {"city element",
       "",
       "<photoshop:City>Oslo</photoshop:City>",
       {"<photoshop:City>Oslo</photoshop:City>"}},
      {"location structure with children",
       "",
       "<Iptc4xmpExt:LocationCreated><rdf:Bag><rdf:li rdf:parseType=\"Resource\">"
       "<Iptc4xmpExt:City>Oslo</Iptc4xmpExt:City></rdf:li></rdf:Bag>"
       "</Iptc4xmpExt:LocationCreated>",
       {"<Iptc4xmpExt:LocationCreated><rdf:Bag><rdf:li rdf:parseType=\"Resource\">"
        "<Iptc4xmpExt:City>Oslo</Iptc4xmpExt:City></rdf:li></rdf:Bag>"
        "</Iptc4xmpExt:LocationCreated>"}},
      {"empty-element tag", "", "<exifEX:GPSAltitude/>", {"<exifEX:GPSAltitude/>"}},
      {"language with a region",
       "",
       "<dc:language>en-US</dc:language>",
       {"<dc:language>en-US</dc:language>"}},
      {"language with a script and a region, padded",
       "",
       "<dc:language>\n  zh-Hans-CN \n</dc:language>",
       {"<dc:language>\n  zh-Hans-CN \n</dc:language>"}},
      {"language list with a region",
       "",
       "<dc:language><rdf:Bag>\n<rdf:li>es-419</rdf:li>\n</rdf:Bag></dc:language>",
       {"<dc:language><rdf:Bag>\n<rdf:li>es-419</rdf:li>\n</rdf:Bag></dc:language>"}},
      {"language without a region stays", "", "<dc:language>en</dc:language>", {}},
      {"language list without a region stays",
       "",
       "<dc:language><rdf:Bag><rdf:li>en</rdf:li><rdf:li>fr</rdf:li></rdf:Bag></dc:language>",
       {}},
      {"language of another namespace stays", "", "<aux:language>en-US</aux:language>", {}},
      {"comment", "", "<!-- no location here -->", {"<!-- no location here -->"}},
      {"harmless content stays",
       R"( exif:ExposureTime="1/60" aux:Lens="50mm")",
       "<dc:creator><rdf:Seq><rdf:li>Kari</rdf:li></rdf:Seq></dc:creator>"
       "<other:CityCode>12</other:CityCode>",
       {}},
      {"several at once",
       R"( exif:GPSLatitude="1N" other:Flash="1")",
       "<photoshop:Country>Norway</photoshop:Country><!--c-->",
       {R"(exif:GPSLatitude="1N")", "<photoshop:Country>Norway</photoshop:Country>", "<!--c-->"}},
  };
  for (const Case& c : cases) {
    const std::string packet = Packet(c.attrs, c.body);
    auto r = ScrubRegionalXML(packet);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->changed, !c.blanked.empty()) << c.what;
    // With nothing to blank, the result must equal the input exactly, wrapper and line ends
    // included.
    EXPECT_EQ(r->bytes, c.blanked.empty() ? packet : Blanked(packet, c.blanked)) << c.what;
    // What was blanked stays clean: a second pass finds nothing new.
    auto again = ScrubRegionalXML(r->bytes);
    // Also shows that the blanked packet is still well-formed: an attribute turns into white space
    // inside its tag, and an element goes together with both its tags.
    ASSERT_TRUE(again.has_value()) << c.what << ": " << again.error().message();
    EXPECT_EQ(again->bytes, r->bytes) << c.what;
  }
}

// A comment is blanked without looking at the open elements, so it may stand before or after the
// root. The spaces left there are still legal XML.
TEST(ScrubRegionalXML, CommentsOutsideTheRootAreBlankedToo) {
  const std::string packet =
      "<!-- before --><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>"
      "<!-- after -->";
  auto r = ScrubRegionalXML(packet);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->bytes, Blanked(packet, {"<!-- before -->", "<!-- after -->"}));
}

TEST(ScrubRegionalXML, RefusesWhatItCannotCleanSafely) {
  const std::string rdf = "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"";
  // The root and 128 items make 129 open elements. When the last one starts, 128 are already open,
  // which is the limit.
  std::string deep_129 = "<rdf:RDF " + rdf + ">";
  for (int i = 0; i < 128; ++i) deep_129 += "<rdf:li>";
  for (int i = 0; i < 128; ++i) deep_129 += "</rdf:li>";
  deep_129 += "</rdf:RDF>";
  std::string utf16;
  // Puts a zero after every byte, the little-endian UTF-16 form of ASCII text. The braces matter:
  // they make a string of these two characters, where parentheses would ask for a repeat count.
  for (char c : Packet("", "")) utf16 += std::string{c, '\0'};

  struct Case {
    const char* what;
    std::string packet;
  };
  // Some of these are turned down by the scrubber's own rules, others by expat as malformed, such
  // as the undeclared prefix and the unclosed root. The unprefixed City attribute has an empty
  // namespace, which is not a known one. The wrong xmpmeta namespace differs from the right one
  // only in its missing final slash.
  const std::vector<Case> cases = {
      {"regional attribute in an unknown namespace", Packet(R"( other:GPSLatitude="1N")", "")},
      {"regional element in an unknown namespace", Packet("", "<other:City>Oslo</other:City>")},
      {"zoned date in an unknown namespace",
       Packet("", "<other:DateShot>2021-06-01T10:00:00+02:00</other:DateShot>")},
      {"regional attribute without a namespace", Packet("", "<rdf:li City=\"Oslo\"/>")},
      {"root neither xmpmeta nor RDF", "<x:meta xmlns:x=\"adobe:ns:meta/\"/>"},
      {"xmpmeta in the wrong namespace", "<x:xmpmeta xmlns:x=\"adobe:ns:meta\"/>"},
      {"two roots", "<rdf:RDF " + rdf + "/><rdf:RDF " + rdf + "/>"},
      {"text outside the root", "<rdf:RDF " + rdf + "/>text"},
      {"nested 129 deep", deep_129},
      {"unclosed root", "<rdf:RDF " + rdf + ">"},
      {"not XML", "GPS 59N 10E"},
      {"empty", ""},
      {"UTF-16", "\xFF\xFE"s + utf16},
      {"UTF-16 without a byte order mark", utf16},
      {"declared Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rdf:RDF " + rdf + "/>"},
      {"document type", "<!DOCTYPE rdf:RDF [<!ENTITY city \"Oslo\">]><rdf:RDF " + rdf + "/>"},
      {"undeclared entity", Packet("", "<dc:title>&city;</dc:title>")},
      {"undeclared prefix", Packet("", "<nope:City>Oslo</nope:City>")},
  };
  for (const Case& c : cases) {
    auto r = ScrubRegionalXML(c.packet);
    // Must be fatal, because the next check reads the error, which exists only on failure.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedFormat()))
        << c.what << ": " << r.error().message();
  }
}

TEST(ScrubRegionalXML, AcceptsWhatIsWithinItsLimits) {
  const std::string rdf = "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"";
  // One root and 127 items reach exactly 128; the last start tag finds 127 elements open and
  // passes.
  std::string deep_128 = "<rdf:RDF " + rdf + ">";
  for (int i = 0; i < 127; ++i) deep_128 += "<rdf:li>";
  for (int i = 0; i < 127; ++i) deep_128 += "</rdf:li>";
  deep_128 += "</rdf:RDF>";

  // Each empty-element tag is two tokens, the root two more.
  auto items = [&](int n) {
    std::string p = "<rdf:RDF " + rdf + ">";
    for (int i = 0; i < n; ++i) p += "<rdf:li/>";
    return p + "</rdf:RDF>";
  };
  // Expat hands out text with character references in many pieces; it is
  // still one token.
  std::string long_text = "<rdf:RDF " + rdf + ">";
  // 70,000 rounds exceed the token limit even if each counted once, so this passes only while
  // neighbouring pieces of text are joined into one token.
  for (int i = 0; i < 70000; ++i) long_text += "a&amp;";
  long_text += "</rdf:RDF>";

  struct Case {
    const char* what;
    std::string packet;
    bool ok;
  };
  // 32,767 items make 2 * 32,767 + 2 = 65,536 tokens, which is still allowed. One more item gives
  // 65,538; the count grows in twos, so 65,537 cannot be built this way. The lower-case utf-8
  // passes because the declared name is upper-cased before it is compared.
  const std::vector<Case> cases = {
      {"128 open elements", deep_128, true},
      {"65,536 tokens", items(32767), true},
      {"65,538 tokens", items(32768), false},
      {"one long run of text", long_text, true},
      {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"utf-8\"?><rdf:RDF " + rdf + "/>", true},
      {"UTF-8 with a byte order mark", "\xEF\xBB\xBF<rdf:RDF " + rdf + "/>", true},
  };
  for (const Case& c : cases) {
    auto r = ScrubRegionalXML(c.packet);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error().message());
    if (r) {
      // None of the accepted packets holds regional content, so being within the limits must also
      // mean coming back unchanged.
      EXPECT_FALSE(r->changed) << c.what;
      EXPECT_EQ(r->bytes, c.packet) << c.what;
    }
  }
}

TEST(ScrubRegionalXML, NamespaceDeclarationsMixedWithAttributes) {
  // Declarations before, between and after the attributes, one of them
  // declaring the prefix that the regional attribute uses.
  const std::string packet =
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description xmlns=\"http://example.com/default/\" rdf:about='' "
      "xmlns:e=\"http://ns.adobe.com/exif/1.0/\" e:GPSAltitude=\"12\" e:Make=\"x\" "
      "xmlns:p=\"http://ns.adobe.com/photoshop/1.0/\"\n p:State=\"Viken\"/></rdf:RDF>";
  // The inner tag holds seven ranges: three declarations and four attributes. The scrubber accepts
  // it only if both counts add up, then skips the declarations so that each raw name meets its own
  // expat entry. The declaration on the root must not be counted again here.
  auto r = ScrubRegionalXML(packet);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->changed);
  // e:Make shares the namespace of the blanked altitude but stays, since its name is not regional.
  EXPECT_EQ(r->bytes, Blanked(packet, {"e:GPSAltitude=\"12\"", "p:State=\"Viken\""}));
}

TEST(XmlAttributeRanges, FindsEachAttributeWithItsQuotedValue) {
  struct Case {
    std::string tag;
    std::vector<std::string> attrs;
  };
  // Quoted values may hold characters that would otherwise end the scan: the > in a>b, or a double
  // quote between single ones. Namespace declarations are returned like other attributes, which
  // the scrubber relies on when it counts them.
  const std::vector<Case> cases = {
      {"<a>", {}},
      {"<a/>", {}},
      {"<a b=\"1\" c='2'>", {"b=\"1\"", "c='2'"}},
      {"<a\n\tb = \"x y\"\r\nc='\"'/>", {"b = \"x y\"", "c='\"'"}},
      {"<p:e xmlns:p=\"u\" p:v=\"a>b\">", {"xmlns:p=\"u\"", "p:v=\"a>b\""}},
  };
  for (const Case& c : cases) {
    auto r = XmlAttributeRanges(c.tag);
    ASSERT_TRUE(r.has_value()) << c.tag;
    std::vector<std::string> got;
    // Ranges are half-open, with end just after the closing quote, so the length is end - start.
    for (const ByteRange& b : *r) got.push_back(c.tag.substr(b.start, b.end - b.start));
    EXPECT_EQ(got, c.attrs) << c.tag;
  }
  // In turn: no equals sign, a value without quotes, a quote left open, a quote closed by the
  // other kind, and text that does not start with an angle bracket.
  for (const std::string bad : {"<a b>", "<a b=1>", "<a b=\"1>", "<a b='1\">", "a b=\"1\""}) {
    auto r = XmlAttributeRanges(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedFormat())) << bad;
  }
}

}  // namespace
}  // namespace tolv::files::metaclean::detail
