// SVG documents made to exhaust the machine or to reach outside themselves,
// run end to end through the real binary. Each converts or is refused with
// its reason, within a bound of time and memory; none opens a file or
// connects to an address it names.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "fixtures.h"
#include "image/picture.h"
#include "image/png/encode_png.h"
#include "temp_dir.h"

namespace iconmill::test {
namespace {

namespace fs = std::filesystem;

// Sanitizer runtimes take memory and time of their own (librsvg's
// allocations go through them too), and under a launcher (qemu for the
// arm64 build) the process measured is the launcher's: the bounds are only
// held to by the native, unsanitized build.
bool measured_natively() { return !sanitized && launcher.empty(); }

const std::string svg_open =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
    "width=\"64\" height=\"64\">";

std::string repeat(const std::string& s, size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// ---- Running with a watchdog ------------------------------------------------

// Kills the test's child process once it has run for `most_time` or holds
// more than `most_kib` resident: a document that would hang the tool or eat
// the machine fails its test instead of stalling or swapping the whole run.
class watchdog {
 public:
  watchdog(std::chrono::milliseconds most_time, long most_kib)
      : thread_([this, most_time, most_kib] { watch(most_time, most_kib); }) {}
  ~watchdog() { stop(); }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

  // Why the child was killed, or empty; read after stop().
  const std::string& verdict() {
    stop();
    return verdict_;
  }

 private:
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The parent of process `pid`, or 0 once it has gone.
  static long parent_of(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');  // the command name may hold anything
    char state = 0;
    long parent = 0;
    if (paren == std::string::npos ||
        std::sscanf(line.c_str() + paren + 1, " %c %ld", &state, &parent) != 2) {
      return 0;
    }
    return parent;
  }

  // The first process found whose parent is this one, or empty.
  static std::string find_child() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (parent_of(pid) == getpid()) return pid;
    }
    return {};
  }

  static long resident_kib(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return 0;
  }

  void watch(std::chrono::milliseconds most_time, long most_kib) {
    const auto start = std::chrono::steady_clock::now();
    std::string child;
    while (!done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (child.empty()) child = find_child();
      if (child.empty()) continue;
      const long kib = resident_kib(child);
      if (std::chrono::steady_clock::now() - start > most_time) {
        verdict_ = "killed after " + std::to_string(most_time.count() / 1000) + " s";
      } else if (kib > most_kib) {
        verdict_ = "killed at " + std::to_string(kib >> 10) + " MiB resident";
      } else {
        continue;
      }
      // Still ours: not reaped, so its number is not another process's.
      if (parent_of(child) == getpid()) kill(pid_t(std::stol(child)), SIGKILL);
      return;
    }
  }

  std::atomic<bool> done_{false};
  std::string verdict_;
  std::thread thread_;
};

struct timed_result {
  process_result r;
  double seconds = 0;
  std::string killed;  // the watchdog's verdict, or empty
};

// Far beyond any bound asserted below: only a runaway reaches them, even
// under emulation.
std::chrono::milliseconds watchdog_time() {
  // Under the sanitizers the tool's bounds are four times as wide (240 s).
  return std::chrono::milliseconds(!launcher.empty() ? 600'000 : sanitized ? 300'000 : 120'000);
}
constexpr long watchdog_kib = 3l << 20;

// Under the sanitizers, the leaks LeakSanitizer finds at exit in two of the
// system's libraries are theirs, not the tool's: fontconfig keeps what it
// has loaded until the process ends, and libxml2 2.9 drops an entity's value
// when a document fails inside its declarations. They are suppressed in the
// tool's environment while the object lives; any other leak still fails.
class system_leaks_suppressed {
 public:
  system_leaks_suppressed() {
    if (!sanitized) return;
    static const temp_dir dir;
    const std::string file = dir / "lsan.supp";
    if (!fs::exists(file)) write_file(file, "leak:libfontconfig.so\nleak:libxml2.so\n");
    const char* given = std::getenv("LSAN_OPTIONS");
    if (given) given_ = given;
    const std::string before = given && *given ? given_ + ":" : "";
    setenv("LSAN_OPTIONS", (before + "print_suppressions=0:suppressions=" + file).c_str(), 1);
    set_ = true;
  }
  ~system_leaks_suppressed() {
    if (!set_) return;
    if (given_.empty()) {
      unsetenv("LSAN_OPTIONS");
    } else {
      setenv("LSAN_OPTIONS", given_.c_str(), 1);
    }
  }
  system_leaks_suppressed(const system_leaks_suppressed&) = delete;
  system_leaks_suppressed& operator=(const system_leaks_suppressed&) = delete;

 private:
  std::string given_;
  bool set_ = false;
};

timed_result run_guarded(const std::vector<std::string>& args, const run_options& options) {
  const system_leaks_suppressed suppressed;
  timed_result t;
  watchdog dog(watchdog_time(), watchdog_kib);
  const auto start = std::chrono::steady_clock::now();
  run_options reaping = options;
  reaping.reap_descendants = native_linux_binary();  // the drawing worker, which is not waited for
  t.r = run_iconmill(args, reaping);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.killed = dog.verdict();
  return t;
}

// ---- Documents made to exhaust the machine ----------------------------------

struct hostile_svg {
  const char* name;
  const char* file;
  std::function<std::vector<uint8_t>()> make;
  std::string reason;  // after "iconmill: FILE: "; empty: it converts
  double seconds;      // the most it may take, as a whole process
  long mib;            // the most it and its drawing process may hold resident
};

// Most documents here cost the tool no more than a small icon does.
constexpr double quick = 2;
constexpr long small = 64;
// Documents that run into the bounds on drawing one SVG: 30 s of processor
// time or 512 MiB resident, whichever comes first, and 60 s at most in all
// (the time bound below leaves room for starting the tool and the worker).
// Those that reach the processor time do so by far (several times it), so
// that they land on the bound on any machine; each costs the suite 30 s.
const std::string at_a_limit = "(at a limit)";
const std::set<std::string> limit_reasons = {
    "picture too large: SVG: drawing it takes more than 30 s of processor time (the most one SVG "
    "may take)",
    "picture too large: SVG: drawing it needs more than 512 MiB of memory (the most one SVG may "
    "take)",
    // On a machine so busy that 30 s of processor time take longer.
    "picture too large: SVG: drawing it takes more than 60 s (the most one SVG may take)"};
constexpr double limited = 70;
constexpr long limited_mib = 600;

void PrintTo(const hostile_svg& c, std::ostream* os) { *os << c.name; }

// The classic: ten levels of entities, each ten of the one below, 10^9
// copies of "lol" from under 1 KB.
std::vector<uint8_t> billion_laughs() {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"" +
           repeat("&lol" + std::to_string(i - 1) + ";", 10) + "\">\n";
  }
  doc += "]>\n" + svg_open + "\n<text y=\"20\">&lol9;</text>\n</svg>\n";
  return bytes(doc);
}

// The same entities as the root's namespace, as Illustrator declares it.
std::vector<uint8_t> laughs_in_the_namespace() {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"" +
           repeat("&lol" + std::to_string(i - 1) + ";", 10) + "\">\n";
  }
  doc += "]>\n<svg xmlns=\"&lol9;\" width=\"64\" height=\"64\"/>\n";
  return bytes(doc);
}

// Half a million entities declared before the one that names the namespace.
std::vector<uint8_t> namespace_after_many_entities() {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n";
  for (int i = 0; i < 500000; ++i) doc += "<!ENTITY e" + std::to_string(i) + " \"\">\n";
  doc +=
      "<!ENTITY ns_svg \"http://www.w3.org/2000/svg\">\n]>\n<svg xmlns=\"&ns_svg;\" "
      "width=\"64\" height=\"64\"/>\n";
  return bytes(doc);
}

// One entity of `entity_bytes`, referenced `times` times where `where` puts
// the references ("%" stands for them).
std::vector<uint8_t> one_big_entity(size_t entity_bytes, size_t times, const std::string& where) {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY a \"" +
                    std::string(entity_bytes, 'A') + "\">\n]>\n" + svg_open + "\n";
  const std::string refs = repeat("&a;", times);
  const size_t at = where.find('%');
  doc += where.substr(0, at) + refs + where.substr(at + 1) + "\n</svg>\n";
  return bytes(doc);
}

// A million elements from a few KB: an entity of 100 groups, one of ten of
// those, and a thousand references to the second.
std::vector<uint8_t> elements_from_an_entity() {
  const std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY e \"" +
                          repeat("<g/>", 100) + "\">\n<!ENTITY f \"" + repeat("&e;", 10) +
                          "\">\n]>\n" + svg_open + "\n" + repeat("&f;", 1000) + "\n</svg>\n";
  return bytes(doc);
}

std::vector<uint8_t> rects(size_t count) {
  return bytes(svg_open + repeat("<rect width=\"1\" height=\"1\"/>", count) + "</svg>\n");
}

std::vector<uint8_t> nested_groups(size_t depth) {
  return bytes(svg_open + repeat("<g>", depth) + "<rect width=\"10\" height=\"10\"/>" +
               repeat("</g>", depth) + "</svg>\n");
}

std::vector<uint8_t> svg(const std::string& body) { return bytes(svg_open + body + "</svg>\n"); }

// Levels of groups, each using the one below `fan_out[i]` times: the
// product of them is how many times the top draws `shape`.
std::vector<uint8_t> use_fan_out(const std::vector<int>& fan_out,
                                 const std::string& shape = "<rect width=\"1\" height=\"1\"/>") {
  std::string defs = "<g id=\"l0\">" + shape + "</g>";
  for (size_t i = 0; i < fan_out.size(); ++i) {
    defs += "<g id=\"l" + std::to_string(i + 1) + "\">" +
            repeat("<use xlink:href=\"#l" + std::to_string(i) + "\"/>", fan_out[i]) + "</g>";
  }
  return svg("<defs>" + defs + "</defs><use xlink:href=\"#l" + std::to_string(fan_out.size()) +
             "\"/>");
}

// `prefix`, then `chunk` `times` over, then `suffix`, as gzip members of one
// each (gzip inflates them as one stream): a few KB may stand for GiBs. The
// last member's trailer claims only that member's size.
std::vector<uint8_t> gzip_members(const std::string& prefix, const std::string& chunk, size_t times,
                                  const std::string& suffix) {
  std::vector<uint8_t> out;
  if (!prefix.empty()) out = make_gzip(prefix);
  const std::vector<uint8_t> member = make_gzip(chunk);
  out.reserve(out.size() + member.size() * times + 64);
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), member.begin(), member.end());
  if (!suffix.empty()) {
    const std::vector<uint8_t> last = make_gzip(suffix);
    out.insert(out.end(), last.begin(), last.end());
  }
  return out;
}

// A document's start, up to the opening of a comment.
const std::string comment_opening = svg_open + "<rect width=\"10\" height=\"10\"/><!--";

// A GiB of comment after the start of a document.
std::vector<uint8_t> gzip_comment_bomb() {
  return gzip_members(comment_opening, std::string(1 << 20, 'A'), 1024, "--></svg>\n");
}

// The same, its trailer rewritten to claim the whole GiB (the data's check
// value no longer matches, which only the end of the data would show).
std::vector<uint8_t> gzip_bomb_claiming_its_size() {
  std::vector<uint8_t> gz = gzip_comment_bomb();
  const uint32_t claim = 1u << 30;
  for (int i = 0; i < 4; ++i) gz[gz.size() - 4 + i] = uint8_t(claim >> (8 * i));
  return gz;
}

std::vector<uint8_t> gzip_zeros_bomb() {
  return gzip_members("", std::string(1 << 20, '\0'), 1024, "");
}

// A document of exactly `total` bytes, nearly all of it a comment.
std::vector<uint8_t> long_comment(size_t total) {
  const std::string tail = "--></svg>\n";
  return bytes(comment_opening + std::string(total - comment_opening.size() - tail.size(), 'A') +
               tail);
}

std::vector<hostile_svg> hostile_svgs() {
  return {
      // Entities.
      {"BillionLaughs", "laughs.svg", billion_laughs,
       "damaged image: SVG: XML parse error: line 15 column 20: Detected an entity reference loop",
       quick, small},
      // Told from the root's namespace declaration, before anything is parsed.
      {"BillionLaughsInTheRootNamespace", "laughs-namespace.svg", laughs_in_the_namespace,
       "not an image in a supported format: a document whose root element <svg> has the "
       "namespace \"&lol9;\", which cannot be told: its entities nest more than 4 deep",
       quick, small},
      {"NamespaceAfterHalfAMillionEntities", "many-entities.svg", namespace_after_many_entities,
       "not an image in a supported format: a document whose root element <svg> has the "
       "namespace \"&ns_svg;\", which cannot be told: it refers to &ns_svg;, which is not among "
       "the first 64 entities its doctype declares",
       quick, small},
      {"OneEntityOfAMebibyteThirtyThousandTimes", "quadratic.svg",
       // libxml2 2.9 bounds how deep entities nest, not how many bytes they
       // expand to, and librsvg keeps every character: unbounded, this
       // 1.1 MB file grows by 150-200 MiB a second towards 30 GiB.
       [] { return one_big_entity(1 << 20, 30000, "<desc>%</desc>"); }, at_a_limit, limited,
       limited_mib},
      {"OneEntityInAnAttributeTenThousandTimes", "attribute.svg",
       [] {
         return one_big_entity(100000, 10000, "<rect width=\"10\" height=\"10\" class=\"%\"/>");
       },
       "damaged image: SVG: XML parse error: line 6 column 340: Couldn't find end of Start Tag "
       "rect line 6",
       quick, small},
      // 3.6 KB expanding to 1,000,000 groups, as many as librsvg's own limit
      // lets through (unbounded: 14-15 s and 1.2 GiB).
      {"MillionElementsFromAnEntity", "entity-elements.svg", elements_from_an_entity, at_a_limit,
       limited, limited_mib},
      // Many elements, deep elements.
      {"HundredThousandRects", "rects-100k.svg", [] { return rects(100000); }, "", 15, 256},
      // librsvg holds about 1.75 KiB an element and draws them all for each
      // of the six sizes (unbounded: 25-33 s and 1.7 GiB), and refuses more
      // than a million only once it has loaded them (11-16 s and 1.7 GiB).
      {"MillionRects", "rects-1m.svg", [] { return rects(1000000); }, at_a_limit, limited,
       limited_mib},
      {"JustOverLibrsvgsElementLimit", "rects-1m-and-1.svg", [] { return rects(1000001); },
       at_a_limit, limited, limited_mib},
      {"HundredThousandNestedGroups", "nested-100k.svg", [] { return nested_groups(100000); },
       "damaged image: SVG: XML parse error: line 1 column 875: Excessive depth in document: 256 "
       "use XML_PARSE_HUGE option",
       quick, small},
      {"TwoHundredFiftyNestedGroups", "nested-250.svg", [] { return nested_groups(250); }, "",
       quick, small},
      // Filters and sizes.
      {"BlurOfAMillionOnAHugeRect", "blur.svg",
       [] {
         return svg(
             "<filter id=\"f\"><feGaussianBlur stdDeviation=\"1000000\"/></filter>"
             "<rect x=\"-500000000\" y=\"-500000000\" width=\"1000000000\" height=\"1000000000\" "
             "fill=\"red\" filter=\"url(#f)\"/><rect width=\"64\" height=\"64\" fill=\"blue\" "
             "filter=\"url(#f)\"/>");
       },
       "", quick, small},
      {"FilterRegionAThousandMillionWide", "filter-region.svg",
       [] {
         return svg(
             "<filter id=\"f\" filterUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"1000000000\" "
             "height=\"64\"><feGaussianBlur stdDeviation=\"5\"/><feOffset dx=\"3\"/></filter>"
             "<rect width=\"64\" height=\"64\" fill=\"red\" filter=\"url(#f)\"/>");
       },
       "", quick, small},
      {"AThousandMillionPixelsSquare", "huge.svg",
       [] {
         return bytes(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000000000\" "
             "height=\"1000000000\"><rect width=\"1000000000\" height=\"500000000\" "
             "fill=\"red\"/></svg>\n");
       },
       "", quick, small},
      {"AThousandMillionPixelsWideOneHigh", "thin.svg",
       [] {
         return bytes(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000000000\" height=\"1\">"
             "<rect width=\"1000000000\" height=\"1\" fill=\"red\"/></svg>\n");
       },
       "", quick, small},
      // References that come back to themselves.
      {"PatternThatInheritsFromItself", "pattern-self.svg",
       [] {
         return svg(
             "<pattern id=\"p\" width=\"10\" height=\"10\" patternUnits=\"userSpaceOnUse\" "
             "patternContentUnits=\"objectBoundingBox\" xlink:href=\"#p\"><rect width=\"5\" "
             "height=\"5\"/></pattern><rect width=\"64\" height=\"64\" fill=\"url(#p)\"/>");
       },
       "", quick, small},
      {"PatternsThatInheritFromEachOther", "pattern-chain.svg",
       [] {
         return svg(
             "<pattern id=\"p\" xlink:href=\"#q\" width=\"10\" height=\"10\"/>"
             "<pattern id=\"q\" xlink:href=\"#r\" patternContentUnits=\"objectBoundingBox\"/>"
             "<pattern id=\"r\" xlink:href=\"#p\" patternUnits=\"userSpaceOnUse\"/>"
             "<rect width=\"64\" height=\"64\" fill=\"url(#p)\"/>");
       },
       "", quick, small},
      {"PatternFilledWithItself", "pattern-fill.svg",
       [] {
         return svg(
             "<pattern id=\"p\" width=\"10\" height=\"10\" patternUnits=\"userSpaceOnUse\">"
             "<rect width=\"10\" height=\"10\" fill=\"url(#p)\"/></pattern>"
             "<rect width=\"64\" height=\"64\" fill=\"url(#p)\"/>");
       },
       "", quick, small},
      {"UseOfItself", "use-self.svg",
       [] { return svg("<rect width=\"10\" height=\"10\"/><use id=\"u\" xlink:href=\"#u\"/>"); },
       "", quick, small},
      {"UseOfItsAncestor", "use-ancestor.svg",
       [] {
         return svg(
             "<g id=\"g\"><rect width=\"10\" height=\"10\"/><g><use xlink:href=\"#g\" "
             "x=\"5\"/></g></g>");
       },
       "", quick, small},
      {"UseBombTenLevelsOfTen", "use-bomb.svg",
       [] { return use_fan_out(std::vector<int>(10, 10)); },
       "damaged image: SVG: exceeded more than 500000 referenced elements", 15, small},
      {"UseFanOutJustUnderLibrsvgsLimit", "use-400k.svg",
       [] {
         return use_fan_out({10, 10, 10, 10, 40},
                            "<filter id=\"blur\"><feGaussianBlur stdDeviation=\"0.5\"/></filter>"
                            "<rect width=\"1\" height=\"1\" filter=\"url(#blur)\"/>");
       },
       // Under librsvg's limit of 500,000 a drawing, drawn for each of the
       // six sizes: a blurred square each time, a filter surface of its own
       // (unbounded, 400,000 plain squares of a pixel took 24-27 s).
       at_a_limit, limited, limited_mib},
      // Text.
      {"ThirtyThousandCharactersInOneLine", "long-text.svg",
       // Laying out a run of text costs the square of its length in librsvg
       // 2.54 with Pango: 10,000 characters took 2 s a size, so 30,000 take
       // some 18 s a size, 100 s or more for the six.
       [] { return svg("<text y=\"20\">" + std::string(30000, 'A') + "</text>"); }, at_a_limit,
       limited, limited_mib},
      // Size on disk and inflated.
      {"GzipBombOfACommentClaimingLittle", "comment-bomb.svgz", gzip_comment_bomb,
       "file too large: SVGZ: the document inflates to more than 32 MiB, the most an SVG "
       "document may have",
       4, 100},
      {"GzipBombOfACommentClaimingItsSize", "claimed-bomb.svgz", gzip_bomb_claiming_its_size,
       "file too large: SVGZ: the document inflates to more than 32 MiB, the most an SVG "
       "document may have",
       quick, small},
      {"GzipBombOfZeros", "zeros-bomb.svgz", gzip_zeros_bomb,
       "not an image in a supported format: gzip data that holds no SVG document", 4, 100},
      {"FortyMebibytesPlain", "forty.svg", [] { return long_comment(40 << 20); },
       "file too large: SVG: 41943040 bytes (the limit for an SVG document is 32 MiB)", quick,
       small},
      {"ThirtyTwoMebibytesPlain", "thirty-two.svg", [] { return long_comment(32 << 20); }, "", 4,
       100},
  };
}

// The Windows build draws with the librsvg and libxml2 inside libvips, later
// than Debian 12's: these documents they refuse, with their own reasons,
// where Debian's reach a bound or draw them. (libxml2 2.15 bounds how much
// entities may expand, librsvg 2.62 how deep layers nest.)
std::string windows_reason(const hostile_svg& c) {
  const std::string amplified =
      "Maximum entity amplification factor exceeded, see "
      "xmlCtxtSetMaxAmplification.";
  const std::map<std::string, std::string> differs = {
      {"BillionLaughs", "damaged image: SVG: XML parse error: line 1 column 7: " + amplified},
      {"OneEntityOfAMebibyteThirtyThousandTimes",
       "damaged image: SVG: XML parse error: line 6 column 25: " + amplified},
      {"OneEntityInAnAttributeTenThousandTimes",
       "damaged image: SVG: XML parse error: line 6 column 67: " + amplified},
      {"MillionElementsFromAnEntity",
       "damaged image: SVG: XML parse error: line 7 column 709: " + amplified},
      {"HundredThousandNestedGroups",
       "damaged image: SVG: XML parse error: line 1 column 899: Excessive depth in document: 257 "
       "use XML_PARSE_HUGE option"},
      {"TwoHundredFiftyNestedGroups",
       "damaged image: SVG: maximum depth of 50 nested layers has been exceeded"},
      // libxml2 2.15 takes no text node over 10,000,000 bytes.
      {"ThirtyTwoMebibytesPlain",
       "damaged image: SVG: XML parse error: line 1 column 10004001: Comment too big found"},
  };
  const auto it = differs.find(c.name);
  return it == differs.end() ? c.reason : it->second;
}

class CliSvgHostile : public ::testing::TestWithParam<hostile_svg> {};

// Converted, or refused with its reason and nothing written; never killed by
// a signal, never past its bounds of time and memory.
TEST_P(CliSvgHostile, ConvertsOrIsRefusedWithinBounds) {
  hostile_svg c = GetParam();
  if (windows_build) c.reason = windows_reason(c);
  temp_dir dir;
  write_file(dir / c.file, c.make());
  const timed_result t = run_guarded({c.file}, {.cwd = dir.path().string()});
  const process_result& r = t.r;
  std::cout << "[ measured ] " << c.name << ": exit " << r.exit_status << ", " << t.seconds
            << " s, " << (r.peak_rss_kib >> 10) << " MiB" << (t.killed.empty() ? "" : ", ")
            << t.killed << "; "
            << (!r.err.empty()       ? r.err
                : r.exit_status == 0 ? "converted\n"
                                     : "nothing on standard error\n");
  RecordProperty("seconds", std::to_string(t.seconds));
  RecordProperty("peak_kib", std::to_string(r.peak_rss_kib));
  ASSERT_EQ(t.killed, "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "");
  // Under the sanitizers (bounds four times as wide, work slower) and under
  // emulation (work far slower) what is near a bound may land on either side
  // of it: converted, refused with its own reason, or stopped at a bound.
  const bool near_a_bound =
      (sanitized || !launcher.empty()) && (c.reason == at_a_limit || c.seconds > quick);
  if (r.exit_status == 0 && (c.reason.empty() || near_a_bound)) {
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_icon_with_every_size(dir / (std::string(c.file) + ".ico")));
  } else if (c.reason == at_a_limit || near_a_bound) {
    EXPECT_EQ(r.exit_status, 1);
    const std::string prefix = "iconmill: " + std::string(c.file) + ": ";
    ASSERT_TRUE(r.err.starts_with(prefix) && r.err.ends_with("\n")) << r.err;
    const std::string reason = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
    EXPECT_TRUE(limit_reasons.count(reason) || reason == c.reason) << r.err;
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{c.file});
  } else if (c.reason.empty()) {
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "iconmill: " + std::string(c.file) + ": " + c.reason + "\n");
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{c.file});
  }
  if (measured_natively()) {
    EXPECT_LE(t.seconds, c.seconds);
    EXPECT_LE(r.peak_rss_kib, c.mib << 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CliSvgHostile, ::testing::ValuesIn(hostile_svgs()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Documents that refer outside themselves --------------------------------

// Reports every open and read of the files and directories it watches.
class open_watch {
 public:
  open_watch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~open_watch() {
    if (fd_ >= 0) close(fd_);
  }
  open_watch(const open_watch&) = delete;
  open_watch& operator=(const open_watch&) = delete;

  bool add(const fs::path& path) {
    const int wd = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS);
    if (wd < 0) return false;
    paths_[wd] = path.string();
    return true;
  }

  // What happened since the last call, one line an event.
  std::vector<std::string> events() {
    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        std::string what = paths_[e->wd];
        if (e->len > 0) what += std::string("/") + e->name;
        what += e->mask & IN_OPEN ? " opened" : " read";
        seen.push_back(what);
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    return seen;
  }

 private:
  int fd_;
  std::map<int, std::string> paths_;
};

// A TCP socket listening on the loopback address, at a port of the
// system's choosing; connections wait in its backlog to be counted.
class listening_socket {
 public:
  listening_socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~listening_socket() { close(fd_); }
  listening_socket(const listening_socket&) = delete;
  listening_socket& operator=(const listening_socket&) = delete;

  // The connections made since the last call.
  int connections() {
    int n = 0;
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) close(c);
    return n;
  }

  int port = 0;

 private:
  int fd_;
};

// The pixel at the centre of the icon's 16 px entry, as 0xRRGGBBAA, or 0 if
// there is none: that entry is a BMP, its rows stored bottom-up as BGRA.
uint32_t centre_of_16px_entry(const std::string& icon) {
  const auto byte = [&](size_t at) { return at < icon.size() ? uint32_t(uint8_t(icon[at])) : 0; };
  const auto u32 = [&](size_t at) {
    return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
  };
  for (size_t i = 0; i < (byte(4) | byte(5) << 8); ++i) {
    const size_t entry = 6 + 16 * i;
    if (byte(entry) != 16) continue;
    const size_t bmp = u32(entry + 12);
    const size_t p = bmp + u32(bmp) + ((16 - 1 - 8) * 16 + 8) * 4;  // after the header
    return byte(p + 2) << 24 | byte(p + 1) << 16 | byte(p) << 8 | byte(p + 3);
  }
  return 0;
}

constexpr uint32_t green = 0x00FF00FF, red = 0xFF0000FF;

// A 64 px square of red: what every referenced resource would paint over
// the document's green if it were loaded.
std::vector<uint8_t> red_png() {
  rgba_picture p;
  if (allocate_picture(64, 64, p)) std::abort();
  for (size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels.data()[i] = 255;
    p.pixels.data()[i + 3] = 255;
  }
  return encode_png(p);
}

std::string base64(const std::vector<uint8_t>& in) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const uint32_t n = uint32_t(in[i]) << 16 | (i + 1 < in.size() ? in[i + 1] << 8 : 0) |
                       (i + 2 < in.size() ? in[i + 2] : 0);
    out += digits[n >> 18 & 63];
    out += digits[n >> 12 & 63];
    out += i + 1 < in.size() ? digits[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? digits[n & 63] : '=';
  }
  return out;
}

// The files a document may name, each of which would turn its green red if
// it were loaded (the font and the text file only by being opened).
std::map<std::string, std::vector<uint8_t>> referenced_files() {
  const std::string red_rect = "<rect width='64' height='64' fill='red'/>";
  return {
      {"ref.png", red_png()},
      {"style.css", bytes("rect { fill: red }\n")},
      {"other.svg",
       bytes("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
             "<linearGradient id=\"grad\"><stop offset=\"0\" stop-color=\"red\"/></linearGradient>"
             "<rect id=\"r\" width=\"64\" height=\"64\" fill=\"red\"/></svg>\n")},
      {"include.txt", bytes("included text")},
      {"entity.xml", bytes(red_rect)},
      {"ext.dtd", bytes("<!ENTITY dtd \"" + red_rect + "\">\n")},
      {"font.ttf", bytes(std::string(1024, '\0'))},
  };
}

struct outside_case {
  const char* name;
  std::string document;
  std::string reason;       // after "iconmill: doc.svg: "; empty: it converts
  uint32_t centre = green;  // of the 16 px entry, when it converts
};

const std::string doc_open =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
    "xmlns:xi=\"http://www.w3.org/2001/XInclude\" width=\"64\" height=\"64\">\n"
    "<rect width=\"64\" height=\"64\" fill=\"#00ff00\"/>\n";

// Each document refers to the files in its own directory by relative path,
// to those in `elsewhere` by absolute path and file: URL, and to `net`, an
// http: URL of the listening socket.
std::vector<outside_case> outside_cases(const std::string& elsewhere, const std::string& net) {
  const std::string& e = elsewhere;
  const std::string file = "file://" + elsewhere;
  const auto doc = [](const std::string& body) { return doc_open + body + "</svg>\n"; };
  const auto images = [&](const std::string& element, const std::string& attribute) {
    std::string out;
    for (const std::string& where : {e + "/ref.png", file + "/ref.png", std::string("ref.png"),
                                     std::string("../elsewhere/ref.png"), net + "/ref.png"}) {
      out += "<" + element + " width=\"64\" height=\"64\" " + attribute + "=\"" + where + "\"/>\n";
    }
    return out;
  };
  return {
      {"ImageByHref", doc(images("image", "href"))},
      {"ImageByXlinkHref", doc(images("image", "xlink:href"))},
      {"FilterImage", doc("<filter id=\"f\">" + images("feImage", "href") +
                          "</filter>\n<rect width=\"64\" height=\"64\" fill=\"none\" "
                          "filter=\"url(#f)\"/>\n")},
      {"XInclude",
       doc("<text y=\"10\" font-size=\"6\">\n<xi:include href=\"" + file +
           "/include.txt\" parse=\"text\"/>\n<xi:include href=\"include.txt\" parse=\"text\"/>\n"
           "<xi:include href=\"" +
           e + "/include.txt\" parse=\"text\"/>\n<xi:include href=\"" + net +
           "/include.txt\" parse=\"text\"/>\n</text>\n<xi:include href=\"" + file +
           "/other.svg\"/>\n<xi:include href=\"other.svg\"/>\n<xi:include href=\"" + net +
           "/other.svg\"/>\n")},
      {"XmlStylesheet", "<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/css\" href=\"" +
                            file + "/style.css\"?>\n<?xml-stylesheet type=\"text/css\" href=\"" +
                            e + "/style.css\"?>\n<?xml-stylesheet type=\"text/css\" href=\"" +
                            "style.css\"?>\n<?xml-stylesheet type=\"text/css\" href=\"" + net +
                            "/style.css\"?>\n" + doc("")},
      {"CssImport", doc("<style>\n@import url(\"" + file + "/style.css\");\n@import url(" + e +
                        "/style.css);\n@import \"style.css\";\n@import url(" + net +
                        "/style.css);\n</style>\n")},
      {"FontFace",
       doc("<style>\n@font-face { font-family: A; src: url(\"" + file +
           "/font.ttf\"); }\n@font-face { font-family: B; src: url(font.ttf); }\n"
           "@font-face { font-family: C; src: url(" +
           net +
           "/font.ttf) format(\"truetype\"); }\ntext { font-family: A, B, C; }\n</style>\n"
           "<text y=\"10\" font-size=\"6\">Aa</text>\n")},
      {"UseOfAnotherDocument",
       doc("<use href=\"other.svg#r\"/>\n<use xlink:href=\"" + file + "/other.svg#r\"/>\n" +
           "<use href=\"" + e + "/other.svg#r\"/>\n<use href=\"" + net + "/other.svg#r\"/>\n")},
      {"PaintAndEffectsFromAnotherDocument",
       doc("<rect width=\"64\" height=\"64\" fill=\"url(other.svg#grad)\"/>\n"
           "<rect width=\"64\" height=\"64\" fill=\"url(" +
           file + "/other.svg#grad)\"/>\n<rect width=\"64\" height=\"64\" fill=\"url(" + net +
           "/other.svg#grad)\"/>\n<path d=\"M0 0\" fill=\"none\" clip-path=\"url(" + file +
           "/other.svg#c)\" mask=\"url(" + e + "/other.svg#m)\" marker-start=\"url(" + net +
           "/other.svg#k)\" filter=\"url(other.svg#f)\"/>\n")},
      {"ExternalEntitiesDeclared",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY a SYSTEM \"" + e +
           "/entity.xml\">\n<!ENTITY b SYSTEM \"" + file +
           "/entity.xml\">\n<!ENTITY c SYSTEM \"entity.xml\">\n<!ENTITY d SYSTEM \"" + net +
           "/entity.xml\">\n]>\n" + doc("")},
      // librsvg keeps no external entity: a reference to one is to an
      // undefined entity.
      {"ExternalEntityReferenced",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY a SYSTEM \"" + file +
           "/entity.xml\">\n]>\n" + doc("&a;\n"),
       "damaged image: SVG: XML parse error: line 7 column 4: Entity 'a' not defined"},
      {"ExternalDtd",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg SYSTEM \"" + file + "/ext.dtd\">\n" + doc("")},
      {"ExternalDtdOverTheNetwork",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg PUBLIC \"-//X//Y//EN\" \"" + net + "/ext.dtd\">\n" +
           doc("")},
      {"ExternalParameterEntity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY % pe SYSTEM \"" + file +
           "/ext.dtd\">\n%pe;\n]>\n" + doc(""),
       "damaged image: SVG: XML parse error: line 4 column 5: PEReference: %pe; not found"},
      // What does get drawn: an image inside the document itself. The check
      // of the pixels would see any of the files above loaded.
      {"DataUrlImageIsDrawn",
       doc("<image width=\"64\" height=\"64\" href=\"data:image/png;base64," + base64(red_png()) +
           "\"/>\n"),
       "", red},
  };
}

// A document handed over without a base location reaches nothing outside
// itself: it opens no file it names, whether by absolute path, by relative
// path (the tool runs in the document's directory) or by file: URL, lists
// no directory, and connects to no address. It is drawn without them.
// Both directories are watched whole: in the document's own, the tool may
// only open the document and its temporary icon.
TEST(CliSvgOutside, ReferencedFilesAndAddressesAreNeverTouched) {
  temp_dir root;
  const fs::path work = root.path() / "work", elsewhere = root.path() / "elsewhere";
  for (const auto& [name, content] : referenced_files()) {
    write_file((work / name).string(), content);
    write_file((elsewhere / name).string(), content);
  }
  listening_socket server;
  ASSERT_NE(server.port, 0) << std::strerror(errno);
  open_watch watch;
  ASSERT_TRUE(watch.add(work)) << std::strerror(errno);
  ASSERT_TRUE(watch.add(elsewhere)) << std::strerror(errno);
  const auto tools_own = [&](const std::string& event) {
    const std::string mine = work.string() + "/";
    // Wine looks a Windows name up in the Unix folder that holds it, which
    // it lists to match the name's case: the document's own folder, for the
    // document and the icon.
    if (windows_build && (event == work.string() + " opened" || event == work.string() + " read")) {
      return true;
    }
    return event.starts_with(mine + "doc.svg ") || event.starts_with(mine + ".iconmill-");
  };

  // Both watches see what they are meant to.
  read_file((work / "ref.png").string());
  read_file((elsewhere / "style.css").string());
  const std::vector<std::string> own = watch.events();
  EXPECT_NE(std::find(own.begin(), own.end(), (work / "ref.png").string() + " opened"), own.end());
  EXPECT_NE(std::find(own.begin(), own.end(), (elsewhere / "style.css").string() + " read"),
            own.end());
  {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(server.port));
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(client);
    EXPECT_EQ(server.connections(), 1);
  }

  const std::string net = "http://127.0.0.1:" + std::to_string(server.port);
  for (const outside_case& c : outside_cases(elsewhere.string(), net)) {
    SCOPED_TRACE(c.name);
    write_file((work / "doc.svg").string(), c.document);
    fs::remove(work / "doc.svg.ico");
    watch.events();  // the writing of the document
    const timed_result t = run_guarded({"doc.svg"}, {.cwd = work.string()});
    const process_result& r = t.r;
    ASSERT_EQ(t.killed, "");
    EXPECT_EQ(r.signal, 0);
    std::string touched;
    for (const std::string& event : watch.events()) {
      if (!tools_own(event)) touched += "\n  " + event;
    }
    EXPECT_EQ(touched, "") << "touched:" << touched;
    EXPECT_EQ(server.connections(), 0) << "connected to " << net;
    if (c.reason.empty()) {
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(is_icon_with_every_size((work / "doc.svg.ico").string()));
      EXPECT_EQ(centre_of_16px_entry(read_file((work / "doc.svg.ico").string())), c.centre)
          << std::hex << "drawn with something it refers to";
    } else {
      EXPECT_EQ(r.exit_status, 1);
      // The Windows build's libxml2 words its errors in its own way.
      const std::string xml_error = "damaged image: SVG: XML parse error: ";
      if (windows_build && c.reason.starts_with(xml_error)) {
        EXPECT_TRUE(r.err.starts_with("iconmill: doc.svg: " + xml_error)) << r.err;
      } else {
        EXPECT_EQ(r.err, "iconmill: doc.svg: " + c.reason + "\n");
      }
      EXPECT_FALSE(fs::exists(work / "doc.svg.ico"));
    }
  }
}

}  // namespace
}  // namespace iconmill::test
