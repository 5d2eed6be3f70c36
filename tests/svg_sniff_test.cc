// Telling SVG documents from other text, and inflating SVGZ within a bound.

#include "image/svg/svg_sniff.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image/limits.h"
#include "image/svg/gunzip.h"

namespace iconmill {
namespace {

// Views the string's own bytes rather than copying them, so the span is valid only while `s` lives
// and is unchanged; each test keeps its string alive through the whole sniff.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Encodes an ASCII string as UTF-16 with a byte order mark. Each char becomes one code unit whose
// high byte is zero, so only ASCII input gives the text it spells. For example, "<" gives FE FF 00
// 3C big-endian and FF FE 3C 00 little-endian.
std::string utf16(const std::string& ascii, bool big_endian) {
  // The mark comes first so the sniffer can pick the byte order from the first two bytes.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    // The zero high byte goes first for big-endian, and the char itself goes first for
    // little-endian.
    out.push_back(big_endian ? '\0' : c);
    out.push_back(big_endian ? c : '\0');
  }
  return out;
}

// An unclosed root start tag in SVG's namespace. Cases append "</svg>", padding or nothing to it.
// The limit cases use its length to land exactly on, or past, the byte limit.
const std::string svg_open = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">";

// A doctype whose internal subset is `subset`, and a root <svg> whose
// namespace declaration is `xmlns`.
std::string with_entities(const std::string& subset, const std::string& xmlns) {
  // `xmlns` is written between double quotes without escaping, so a caller can close the quote and
  // add further attributes inside it, as the Illustrator case does with xmlns:xlink. The subset
  // sits between "[" and "]" after a public identifier. The document ends right after the root's
  // start tag.
  return "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
         "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\" [\n" +
         subset + "\n]>\n<svg version=\"1.1\" xmlns=\"" + xmlns + "\" width=\"4\">";
}

// A general entity whose replacement text is SVG's namespace, so an attribute written as
// "&ns_svg;" names SVG only if the sniffer expands it.
const std::string ns_svg = "<!ENTITY ns_svg \"http://www.w3.org/2000/svg\">";

// `count` entities, e0 to e{count-1}, each of the empty string.
std::string empty_entities(int count) {
  // A count of 0 gives an empty string.
  std::string out;
  // For example, a count of 2 gives <!ENTITY e0 ""><!ENTITY e1 "">. Each reference to one of these
  // adds nothing to the value but still counts toward the reference limit.
  for (int i = 0; i < count; ++i) out += "<!ENTITY e" + std::to_string(i) + " \"\">";
  return out;
}

// Entities n0 to n{depth-1}, each the next one's reference, the last SVG's
// namespace: &n0; is `depth` deep.
std::string nested_entities(int depth) {
  // Callers pass a depth of at least 1. With a depth of 1 the loop is skipped and n0 holds the
  // namespace itself.
  std::string out;
  // With a depth of 3 this writes n0 as "&n1;" and n1 as "&n2;", and the closing declaration below
  // makes n2 the namespace. Expanding &n0; therefore goes through three entities.
  for (int i = 0; i + 1 < depth; ++i) {
    out += "<!ENTITY n" + std::to_string(i) + " \"&n" + std::to_string(i + 1) + ";\">";
  }
  return out + "<!ENTITY n" + std::to_string(depth - 1) + " \"http://www.w3.org/2000/svg\">";
}

// A count of 0 or less gives an empty string.
std::string repeated(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// Builds the message the sniffer is expected to give when the root's namespace attribute cannot be
// resolved. `xmlns` is the attribute as written, references included, and `why` is the reason.
std::string untold(const std::string& xmlns, const std::string& why) {
  return "a document whose root element <svg> has the namespace \"" + xmlns +
         "\", which cannot be told: " + why;
}

// One sniff expectation: the input text, the kind of root expected and the expected message.
// `what` defaults to empty, and the test compares it exactly, so an svg result must carry no
// message.
struct sniff_case {
  const char* name;
  std::string text;
  markup_root::kind_t kind;
  std::string what = {};
};

// Lets gtest name a failing case by its name instead of dumping its bytes, some of which are
// binary or very long.
void PrintTo(const sniff_case& c, std::ostream* os) { *os << c.name; }

class SvgSniff : public ::testing::TestWithParam<sniff_case> {};

TEST_P(SvgSniff, FindsTheRootElement) {
  const sniff_case& c = GetParam();
  // The text is passed as raw bytes, so encoding detection, including the UTF-16 cases, is the
  // sniffer's job.
  const markup_root root = find_markup_root(bytes_of(c.text));
  EXPECT_EQ(root.kind, c.kind);
  // Checking `what` on every case also proves that successful sniffs leave the message empty.
  EXPECT_EQ(root.what, c.what);
}

// Namespaces declared through entities of the internal subset, as
// Illustrator writes them, expanded as the XML parser expands them.
INSTANTIATE_TEST_SUITE_P(
    Entities, SvgSniff,
    ::testing::Values(
        sniff_case{"Illustrator",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                   "<!-- Generator: Adobe Illustrator 12.0.1, SVG Export Plug-In -->\n" +
                       with_entities("\t" + ns_svg +
                                         "\n\t<!ENTITY ns_xlink \"http://www.w3.org/1999/xlink\">",
                                     "&ns_svg;\" xmlns:xlink=\"&ns_xlink;"),
                   markup_root::svg},
        sniff_case{"IllustratorUtf16", utf16(with_entities(ns_svg, "&ns_svg;"), false),
                   markup_root::svg},
        sniff_case{
            "Prefixed",
            "<!DOCTYPE svg:svg [" + ns_svg + "]><svg:svg xmlns=\"&ns_x;\" xmlns:svg=\"&ns_svg;\"/>",
            markup_root::svg},
        sniff_case{"SingleQuotedValue",
                   with_entities("<!ENTITY ns_svg 'http://www.w3.org/2000/svg'>", "&ns_svg;"),
                   markup_root::svg},
        sniff_case{"PartOfTheValue",
                   with_entities("<!ENTITY w3 \"http://www.w3.org\">", "&w3;/2000/svg"),
                   markup_root::svg},
        sniff_case{"CharacterReferences",
                   with_entities("<!ENTITY ns \"http://www.w3.org&#x2F;2000/sv&#103;\">", "&ns;"),
                   markup_root::svg},
        sniff_case{"CharacterReferenceInTheAttribute",
                   "<svg xmlns=\"http://www.w3.org/2000/&#x73;vg\"/>", markup_root::svg},
        // The first declaration of a name binds it; a parameter entity of the
        // same name is another entity.
        sniff_case{"FirstDeclarationBinds",
                   with_entities(ns_svg + "<!ENTITY ns_svg \"urn:x\">", "&ns_svg;"),
                   markup_root::svg},
        sniff_case{"LaterDeclarationIgnored",
                   with_entities("<!ENTITY ns_svg \"urn:x\">" + ns_svg, "&ns_svg;"),
                   markup_root::other,
                   "a document whose root element <svg> is in the namespace \"urn:x\", not in "
                   "SVG's"},
        sniff_case{"ParameterEntityOfTheSameName",
                   with_entities("<!ENTITY % ns_svg \"urn:x\">" + ns_svg, "&ns_svg;"),
                   markup_root::svg},
        sniff_case{"OtherNamespace",
                   with_entities("<!ENTITY ns \"http://www.w3.org/1999/xhtml\">", "&ns;"),
                   markup_root::other,
                   "a document whose root element <svg> is in the namespace "
                   "\"http://www.w3.org/1999/xhtml\", not in SVG's"},
        sniff_case{"PredefinedEntities", "<svg xmlns=\"urn:a&amp;b&lt;&#60;\"/>",
                   markup_root::other,
                   "a document whose root element <svg> is in the namespace \"urn:a&b<<\", not "
                   "in SVG's"},
        sniff_case{"OtherRoot",
                   "<!DOCTYPE html [" + ns_svg + "]><html xmlns=\"&ns_svg;\"><svg/></html>",
                   markup_root::other, "a document whose root element is <html>, not <svg>"},
        // Declarations only count where the XML parser reads them.
        sniff_case{"DeclarationInAComment", with_entities("<!-- " + ns_svg + " -->", "&ns_svg;"),
                   markup_root::other,
                   untold("&ns_svg;", "it refers to &ns_svg;, which is not declared")},
        sniff_case{"DeclarationInAnEntityValue",
                   with_entities("<!ENTITY quoted '" + ns_svg + "'>", "&ns_svg;"),
                   markup_root::other,
                   untold("&ns_svg;", "it refers to &ns_svg;, which is not declared")},
        sniff_case{"DeclarationInAParameterEntity",
                   with_entities("<!ENTITY % decl '" + ns_svg + "'> %decl;", "&ns_svg;"),
                   markup_root::other,
                   untold("&ns_svg;", "it refers to &ns_svg;, which is not declared")},
        sniff_case{"NoDoctype", "<svg xmlns=\"&ns_svg;\"/>", markup_root::other,
                   untold("&ns_svg;", "it refers to &ns_svg;, which is not declared")},
        sniff_case{"ExternalEntity",
                   with_entities("<!ENTITY ns_svg SYSTEM \"ns.txt\">", "&ns_svg;"),
                   markup_root::other,
                   untold("&ns_svg;",
                          "it refers to &ns_svg;, an external entity, which is not "
                          "read")},
        sniff_case{"NoSemicolon", with_entities(ns_svg, "&ns_svg"), markup_root::other,
                   untold("&ns_svg", "it has a '&' that ends no reference")},
        sniff_case{"NotACharacter", "<svg xmlns=\"urn:&#x0;\"/>", markup_root::other,
                   untold("urn:&#x0;", "it refers to &#x0;, which is not a character")},
        // The bounds, at and past each.
        sniff_case{"FourDeep", with_entities(nested_entities(4), "&n0;"), markup_root::svg},
        sniff_case{"FiveDeep", with_entities(nested_entities(5), "&n0;"), markup_root::other,
                   untold("&n0;", "its entities nest more than 4 deep")},
        sniff_case{"RefersToItself", with_entities("<!ENTITY a \"x&a;\">", "&a;"),
                   markup_root::other, untold("&a;", "its entities nest more than 4 deep")},
        sniff_case{"SixteenReferences",
                   with_entities(empty_entities(1) + ns_svg, repeated("&e0;", 15) + "&ns_svg;"),
                   markup_root::svg},
        sniff_case{"SeventeenReferences",
                   with_entities(empty_entities(1) + ns_svg, repeated("&e0;", 16) + "&ns_svg;"),
                   markup_root::other,
                   untold(repeated("&e0;", 16) + "...", "it takes more than 16 entity references")},
        sniff_case{"SixtyFourEntities", with_entities(empty_entities(63) + ns_svg, "&ns_svg;"),
                   markup_root::svg},
        sniff_case{"SixtyFifthEntity", with_entities(empty_entities(64) + ns_svg, "&ns_svg;"),
                   markup_root::other,
                   untold("&ns_svg;",
                          "it refers to &ns_svg;, which is not among the first 64 "
                          "entities its doctype declares")},
        // Ten to the fifth "ha": expanding stops where the message does.
        sniff_case{"Laughs",
                   with_entities("<!ENTITY a \"" + repeated("&b;", 10) + "\"><!ENTITY b \"" +
                                     repeated("&c;", 10) + "\"><!ENTITY c \"" +
                                     repeated("ha", 1000) + "\">",
                                 "&a;"),
                   markup_root::other,
                   "a document whose root element <svg> is in the namespace \"" +
                       repeated("ha", 32) + "...\", not in SVG's"}),
    [](const auto& p) { return std::string(p.param.name); });

// This is the second instantiation on the same fixture. Its "Table" prefix keeps case names such
// as Prefixed and OtherNamespace distinct from those in Entities, since gtest needs each generated
// name to be unique. These cases separate a file cut inside the root tag (cut_short) from one cut
// in its prolog (other, with a message). They also show that anything not starting with markup,
// the empty string included, is not_markup.
INSTANTIATE_TEST_SUITE_P(
    Table, SvgSniff,
    ::testing::Values(
        sniff_case{"Plain", svg_open + "</svg>", markup_root::svg},
        sniff_case{"Utf8Bom", std::string("\xEF\xBB\xBF") + svg_open, markup_root::svg},
        sniff_case{"Utf16Le", utf16(std::string("<?xml version=\"1.0\"?>") + svg_open, false),
                   markup_root::svg},
        sniff_case{"Utf16Be", utf16(svg_open, true), markup_root::svg},
        sniff_case{"Prolog",
                   std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\r\n"
                               "<!-- Created by hand -> not a -- problem -->\n"
                               "<?xml-stylesheet type=\"text/css\" href=\"x.css\"?>\n"
                               "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                               "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n\t") +
                       svg_open,
                   markup_root::svg},
        // '>' inside quoted entity values and comments of the internal
        // subset does not end the doctype.
        sniff_case{
            "InternalSubset",
            std::string(
                "<!DOCTYPE svg [\n<!ENTITY a \"<g>x</g>\">\n<!-- ]> -->\n<!ENTITY b '>'>\n]>") +
                svg_open,
            markup_root::svg},
        sniff_case{"SingleQuotes", "<svg width='1' xmlns='http://www.w3.org/2000/svg'>",
                   markup_root::svg},
        sniff_case{"SpacesAroundEquals", "<svg\n  xmlns = \"http://www.w3.org/2000/svg\">",
                   markup_root::svg},
        sniff_case{"Prefixed", "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"/>", markup_root::svg},
        sniff_case{"NoNamespace", "<svg width=\"4\" height=\"4\"></svg>", markup_root::svg},
        sniff_case{"SelfClosed", "<svg/>", markup_root::svg},
        // The default namespace says nothing about a prefixed root.
        sniff_case{"PrefixedOtherNamespace",
                   "<s:svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:s=\"urn:x\"/>",
                   markup_root::other,
                   "a document whose root element <s:svg> is in the namespace \"urn:x\", not in "
                   "SVG's"},
        sniff_case{"OtherNamespace", "<svg xmlns=\"http://www.w3.org/1999/xhtml\">",
                   markup_root::other,
                   "a document whose root element <svg> is in the namespace "
                   "\"http://www.w3.org/1999/xhtml\", not in SVG's"},
        sniff_case{"Html", "<!doctype html>\n<html lang=\"en\"><svg></svg></html>",
                   markup_root::other, "a document whose root element is <html>, not <svg>"},
        sniff_case{"OtherRoot", "<?xml version=\"1.0\"?><svgfont/>", markup_root::other,
                   "a document whose root element is <svgfont>, not <svg>"},
        sniff_case{"OtherRootPrefixedSvg", "<x:svgx xmlns:x=\"http://www.w3.org/2000/svg\"/>",
                   markup_root::other, "a document whose root element is <x:svgx>, not <svg>"},
        sniff_case{"LongNameShortened", std::string(1, '<').append(100, 'a').append(">"),
                   markup_root::other,
                   std::string("a document whose root element is <")
                       .append(64, 'a')
                       .append("...>, not <svg>")},
        sniff_case{"CutInRootTag", "<svg width=\"4\" ", markup_root::cut_short},
        sniff_case{"CutInAttribute", "<svg width=\"4", markup_root::cut_short},
        sniff_case{"CutInProlog", "<?xml version=\"1.0\"?><!-- no end", markup_root::other,
                   "XML that ends before its root element"},
        sniff_case{"OnlyProlog", "<?xml version=\"1.0\"?>\n", markup_root::other,
                   "XML with no root element"},
        sniff_case{"TextAfterProlog", "<?xml version=\"1.0\"?>svg", markup_root::other,
                   "XML with text before its root element"},
        sniff_case{"CdataFirst", "<!-- x --><![CDATA[x]]><svg/>", markup_root::other,
                   "XML with a section before its root element"},
        sniff_case{"Empty", "", markup_root::not_markup},
        sniff_case{"Words", "just some words <svg>", markup_root::not_markup},
        sniff_case{"LessThanDigit", "<3 svg", markup_root::not_markup},
        sniff_case{"Binary", std::string("\0\1\2<svg>", 7), markup_root::not_markup}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- SVGZ --------------------------------------------------------------------

std::vector<uint8_t> gzip_of(const std::string& s) { return test::make_gzip(s); }

// Two gzip members are joined back to back. Their inflated halves together form the full document,
// so a result that stopped after the first member would fail the string check.
TEST(Gunzip, InflatesEveryMemberAndIgnoresWhatFollows) {
  std::vector<uint8_t> data = gzip_of("<svg ");
  const std::vector<uint8_t> second = gzip_of("xmlns=\"http://www.w3.org/2000/svg\"/>");
  data.insert(data.end(), second.begin(), second.end());
  // The trailing bytes tried are none, a newline, four zero bytes and plain text. Each must be
  // ignored rather than read as another member.
  for (const std::string& trailing :
       {std::string(), std::string("\n"), std::string(4, '\0'), std::string("garbage after")}) {
    // Each case copies the joined members fresh, so one case's trailing bytes never reach the
    // next.
    std::vector<uint8_t> file = data;
    file.insert(file.end(), trailing.begin(), trailing.end());
    std::vector<uint8_t> out;
    // A bound of 1 << 20, or 1,048,576 bytes, is far above the 41 inflated bytes, so only the
    // member handling is tested here.
    const gunzip_result r = gunzip(file, 1 << 20, out);
    // Streaming `r.what` shows the gunzip's own reason if the kind is not ok.
    EXPECT_EQ(r.kind, gunzip_result::ok) << r.what;
    EXPECT_EQ(std::string(out.begin(), out.end()), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  }
}

// The bound holds to the byte, whatever the trailer claims.
TEST(Gunzip, StopsOneBytePastTheBound) {
  // 10000 inflated bytes, so bounds of 10000 and 9999 sit exactly at and one below the size.
  const std::string text(10000, 'x');
  for (const bool lying : {false, true}) {
    SCOPED_TRACE(lying ? "trailer claims 16 bytes" : "honest trailer");
    std::vector<uint8_t> file = gzip_of(text);
    if (lying) {
      // The last four gzip bytes are ISIZE, the little-endian inflated size. Writing 16, 0, 0, 0
      // claims 16 bytes where there are 10000.
      file[file.size() - 4] = 16;
      file[file.size() - 3] = file[file.size() - 2] = file[file.size() - 1] = 0;
    }
    std::vector<uint8_t> out;
    // With the false trailer the data still inflates to all 10000 bytes and is then reported
    // broken. This shows the size comes from inflating, not from the trailer.
    EXPECT_EQ(gunzip(file, 10000, out).kind, lying ? gunzip_result::broken : gunzip_result::ok);
    // `out` is reused across the calls, so these size checks also require each gunzip call to
    // replace its contents rather than append.
    EXPECT_EQ(out.size(), 10000u);
    // With a bound of 9999 both trailers give too_large, with exactly 9999 bytes kept, since the
    // bound stops inflation before the trailer is read.
    EXPECT_EQ(gunzip(file, 9999, out).kind, gunzip_result::too_large);
    EXPECT_EQ(out.size(), 9999u);
  }
}

TEST(Gunzip, ReportsBrokenAndCutData) {
  // Two 5000-byte runs compress to a short file, so half its length ends inside the deflate
  // stream.
  const std::vector<uint8_t> file = gzip_of(std::string(5000, 'a') + std::string(5000, 'b'));
  std::vector<uint8_t> out;
  // A cut stream must give the specific cut-short message, not a generic failure.
  const gunzip_result cut = gunzip({file.data(), file.size() / 2}, 1 << 20, out);
  EXPECT_EQ(cut.kind, gunzip_result::broken);
  EXPECT_EQ(cut.what, "the gzip data is cut short");
  std::vector<uint8_t> broken = file;
  // XOR with 0xFF flips every bit of that byte.
  broken[12] ^= 0xFF;  // inside the first deflate block
  const gunzip_result bad = gunzip(broken, 1 << 20, out);
  EXPECT_EQ(bad.kind, gunzip_result::broken);
  // Only a non-empty reason is required here, since which error the corrupted block triggers
  // depends on the bits flipped.
  EXPECT_FALSE(bad.what.empty());
}

struct recognition_case {
  const char* name;
  // Made when the case runs: some are 32 MiB, and every test process would
  // make them all at start.
  std::function<std::vector<uint8_t>()> file;
  // The expected outcome of recognise_svg.
  svg_recognition result;
  // Left empty when the case must set no failure. The test compares it against an empty string in
  // that case.
  std::string message = {};  // error_text of the failure
};

void PrintTo(const recognition_case& c, std::ostream* os) { *os << c.name; }

// Copies the string's chars into a byte vector, with no encoding and no compression.
std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

class SvgRecognition : public ::testing::TestWithParam<recognition_case> {};

TEST_P(SvgRecognition, TellsSvgFromTheRest) {
  const recognition_case& c = GetParam();
  // `inflated` and `file` both outlive `document`, which the test reads after the call.
  std::vector<uint8_t> inflated;
  std::span<const uint8_t> document;
  error failure;
  // The generator runs only here, so only the running case builds its file, which may be over 32
  // MiB.
  const std::vector<uint8_t> file = c.file();
  EXPECT_EQ(recognise_svg(file, inflated, document, failure), c.result);
  // A failure must be set exactly when a message is expected, and must render to that text.
  EXPECT_EQ(failure ? error_text(failure) : "", c.message);
  if (c.result == svg_recognition::svg) {
    // For recognised cases the returned span must start at the document's "<svg", whether the file
    // was plain or gzipped.
    EXPECT_EQ(std::string(document.begin(), document.end()).substr(0, 4), "<svg");
  }
}

// These cases check the 32 MiB limit at its edge. OverTheLimit gives the exact file size,
// svg_open.size() + max_svg_bytes, in its message. InflatesOverTheLimit exceeds the limit only
// once inflated. ExactlyTheLimit inflates to exactly max_svg_bytes and is accepted, so the limit
// is inclusive.
INSTANTIATE_TEST_SUITE_P(
    Table, SvgRecognition,
    ::testing::Values(
        recognition_case{"Plain", [] { return text_bytes(svg_open); }, svg_recognition::svg},
        recognition_case{"Gzipped", [] { return gzip_of(svg_open); }, svg_recognition::svg},
        recognition_case{"Raster", [] { return text_bytes("GIF89a..."); },
                         svg_recognition::not_svg},
        recognition_case{"GzippedText", [] { return gzip_of("words"); }, svg_recognition::failed,
                         "not an image in a supported format: gzip data that holds no SVG "
                         "document"},
        recognition_case{"GzippedHtml", [] { return gzip_of("<html/>"); }, svg_recognition::failed,
                         "not an image in a supported format: gzip data holding a document whose "
                         "root element is <html>, not <svg>"},
        recognition_case{"CutInRootTag", [] { return text_bytes("<svg width="); },
                         svg_recognition::failed,
                         "damaged image: SVG: the file ends inside the start tag of its root "
                         "element"},
        recognition_case{"GzipCutInRootTag",
                         [] {
                           // The 4000 spaces make the stream long enough to cut without reaching
                           // the root's start tag.
                           std::vector<uint8_t> f = gzip_of(svg_open + std::string(4000, ' '));
                           // Dropping 12 bytes removes the 8-byte trailer (CRC-32 and ISIZE) and
                           // the last 4 bytes of deflate data. The gzip failure is then reported
                           // under SVGZ with the cut-short message.
                           f.resize(f.size() - 12);
                           return f;
                         },
                         svg_recognition::failed,
                         "damaged image: SVGZ: the gzip data is cut short"},
        recognition_case{"OverTheLimit",
                         [] { return text_bytes(svg_open + std::string(max_svg_bytes, ' ')); },
                         svg_recognition::failed,
                         "file too large: SVG: " + std::to_string(svg_open.size() + max_svg_bytes) +
                             " bytes (the limit for an SVG document is 32 MiB)"},
        recognition_case{
            "InflatesOverTheLimit",
            [] { return gzip_of(svg_open + std::string(max_svg_bytes, ' ')); },
            svg_recognition::failed,
            "file too large: SVGZ: the document inflates to more than 32 MiB, the most "
            "an SVG document may have"},
        recognition_case{
            "InflatesOverTheLimitTrailerLies",
            [] {
              std::vector<uint8_t> f = gzip_of(svg_open + std::string(max_svg_bytes, ' '));
              // ISIZE is set to claim 100 bytes. The limit is still reported, so recognition
              // relies on what actually inflates, not on the trailer.
              f[f.size() - 4] = 100;
              f[f.size() - 3] = f[f.size() - 2] = f[f.size() - 1] = 0;
              return f;
            },
            svg_recognition::failed,
            "file too large: SVGZ: the document inflates to more than 32 MiB, the most "
            "an SVG document may have"},
        recognition_case{
            "ExactlyTheLimit",
            [] { return gzip_of(svg_open + std::string(max_svg_bytes - svg_open.size(), ' ')); },
            svg_recognition::svg}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace iconmill
