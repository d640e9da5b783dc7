// The JSON checks without building values: the tolerant array reader agrees with the parser on
// clean documents, keeps every readable element of damaged ones, stops at its cap, and nothing
// nested past the depth limit reaches a reader that recurses.
#include "util/json_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json_file.hpp"

namespace pxl {
namespace {

using nlohmann::json;

// Runs documents through TolerantArrayReader and scan_json_value and holds the results against
// nlohmann's parser or written-out expectations. read_tolerant feeds a document in pieces,
// finishes the reader, then parses each kept range of the reader's text; Read carries the outcome
// to the tests. The tests repeat documents with different piece sizes, because a token or a
// character may be split between two feeds and the result must not change. kept and members run in
// parallel: the same index in both means the same element.
struct Read {
  std::vector<json> kept;
  std::vector<std::optional<std::string>> members;
  bool damaged = false;
  bool stopped = false;  // the reader asked for no more of the file
};

// Feeds `doc` in pieces of `piece` bytes, as a file is read.
Read read_tolerant(std::string_view doc, size_t piece, size_t keep_max = 5000,
                   size_t element_max = 1 << 20) {
  TolerantArrayReader r("file", keep_max, element_max);
  Read out;
  // substr shortens the last piece by itself. An empty document never reaches feed, so finish
  // alone has to report it as damaged.
  for (size_t at = 0; at < doc.size(); at += piece) {
    if (!r.feed(doc.substr(at, piece))) {
      out.stopped = true;
      break;
    }
  }
  // Needed after a stop as well as at the end, and before damaged() is read: that a document was
  // cut off shows only once no more bytes come.
  r.finish();
  std::string_view text(reinterpret_cast<const char*>(r.text().data()), r.text().size());
  for (const auto& k : r.kept()) {
    // Offsets count within the reader's own text, not within doc. parse throws on a range that is
    // not valid JSON, so a wrongly cut element fails the test as well.
    out.kept.push_back(json::parse(text.substr(k.offset, k.size)));
    out.members.push_back(k.member);
  }
  out.damaged = r.damaged();
  return out;
}

TEST(JsonScanTest, CleanArraysAgreeWithTheParser) {
  const char* docs[] = {
      "[]",
      " \n[ {\"file\" : \"a\"} , 1, \"x\", null, true, false, -0.5e+3, 0, 10E-2, [[]], {\"a\":{\"b\":[1,{}]}} ]\r\n",
      "[{\"fi\\u006ce\":\"C:\\\\x\\/y \\ud83d\\ude00 \\u00e9\\n\\t\\\"\"}]",
      "[{\"file\":\"a\",\"file\":\"b\"}]",   // the last one wins
      "[{\"file\":\"a\",\"file\":3}]",      // ... even when it is not a text
      "[{\"x\":{\"file\":\"inner\"}}, [\"file\"], {\"file\":[\"a\"]}]",
      "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\", \"],[{\", \"\\\"]\"]",
  };
  for (const char* doc : docs) {
    json parsed = json::parse(doc);
    // One byte at a time splits each escape and multi-byte character, seven moves the cuts
    // elsewhere, and the last size passes the document whole.
    for (size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
      SCOPED_TRACE(std::string(doc) + " in pieces of " + std::to_string(piece));
      Read r = read_tolerant(doc, piece);
      EXPECT_FALSE(r.damaged);
      ASSERT_EQ(r.kept.size(), parsed.size());
      for (size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(r.kept[i], parsed[i]);
        std::optional<std::string> want;
        // Only a "file" key of the element itself counts, and only with a text value:
        // {"x":{"file":"inner"}} and {"file":["a"]} both give no member.
        if (parsed[i].is_object() && parsed[i].contains("file") && parsed[i]["file"].is_string())
          want = parsed[i]["file"].get<std::string>();
        EXPECT_EQ(r.members[i], want);
      }
    }
  }
}

TEST(JsonScanTest, SingleValuesAgreeWithTheParser) {
  const char* values[] = {
      // valid
      "1", " {\"a\" : [1, 2]} ", "\"x\"", "-0.5e+3", "null",
      // invalid
      "", "01", "1.", ".5", "-", "1e", "+1", "\"\x01\"", "\"\\ud800\"", "\"\\ud800\\u0041\"",
      "\"\\udc00\"", "\"\\q\"", "\"\\u12G4\"", "\"abc", "1 x", "1 2", "tru", "nul", "{\"a\" 1}",
      "{\"a\":1,}", "{a:1}", "{\"a\":1]", "[1}", "'a'", "NaN", "[1,]", "[,1]", "\"\xFF\"",
  };
  for (const char* v : values) {
    SCOPED_TRACE(v);
    // The false makes parse return a discarded value instead of throwing, so valid and invalid
    // texts go through the same comparison.
    json parsed = json::parse(v, nullptr, false);
    auto scanned = scan_json_value(v, "file");
    ASSERT_EQ(scanned.has_value(), !parsed.is_discarded());
    if (scanned) {
      EXPECT_EQ(json::parse(scanned->text), parsed);
    }
  }
}

// Damage of every kind costs only the element it is in; the file counts as damaged.
TEST(JsonScanTest, DamagedArraysKeepEveryReadableElement) {
  const std::string good = R"({"file":"/o/1.jpg"},{"file":"/o/2.jpg"},{"file":"/o/3.jpg"})";
  // At 400,000 characters this passes the element cap of 1000 used below as well as the depth
  // limit.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    const char* name;
    std::string doc;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF[" + good + "]", 3},
      {"trailing comma", "[" + good + ",]", 3},
      {"trailing comma and white space", "[" + good + " , \n]", 3},
      {"Latin-1 byte in a text", "[" + good + R"(,{"file":"/o/caf)" "\xE9" R"(.jpg"}])", 3},
      {"NUL inside a text", "[" + good + ",{\"file\":\"/o/a" + std::string(1, '\0') + "b.jpg\"}]", 3},
      {"an element nested 200,000 deep", "[" + good + "," + deep + "]", 3},
      {"damage before the good ones", "[{\"file\":\"\xFF\"}," + good + "]", 3},
      {"an element with brackets out of order", "[{\"file\":1]," + good + "]", 3},
      {"an empty element", "[" + good + ",,{\"file\":\"/o/4.jpg\"}]", 4},
      {"an element too long", "[" + good + ",\"" + std::string(2000, 'x') + "\"]", 3},
      {"cut off in an element", "[" + good + ",{\"file\":\"/o/4", 3},
      {"cut off after an element", "[" + good, 3},
      {"text after the array", "[" + good + "] and more", 3},
      {"not an array", "{\"file\":\"/o/1.jpg\"}", 0},
      {"empty", "", 0},
      {"half a byte-order mark", "\xEF\xBB[" + good + "]", 0},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(1) << 20}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      // A cap of 1000 lets the 19-character good elements through but not the text of 2000 x.
      Read r = read_tolerant(c.doc, piece, 5000, 1000);
      EXPECT_TRUE(r.damaged);
      ASSERT_EQ(r.kept.size(), c.kept);
      for (size_t i = 0; i < r.kept.size(); ++i) {
        // The good elements are numbered from 1 in document order, so a lost, repeated or swapped
        // one shows up as a wrong name.
        EXPECT_EQ(r.members[i], "/o/" + std::to_string(i + 1) + ".jpg");
      }
    }
  }
}

TEST(JsonScanTest, ElementsPastTheCapAreNotRead) {
  std::string zeros = "[";
  for (int i = 0; i < 100000; ++i) zeros += "0,";
  zeros += "0]";
  // The cap is reached near byte 10,000, in the third piece of 4096, while the document has
  // 200,003 bytes, so there is plenty left to refuse.
  Read r = read_tolerant(zeros, 4096, 5000);
  EXPECT_EQ(r.kept.size(), 5000u);
  EXPECT_TRUE(r.damaged);  // writing back 5000 would lose the rest
  EXPECT_TRUE(r.stopped);
  // Exactly at the cap: nothing is lost.
  Read exact = read_tolerant("[0,1,2]", 1, 3);
  // Fed byte by byte, the closing bracket arrives after the third element is complete, so a full
  // list alone must not count as damage.
  EXPECT_EQ(exact.kept.size(), 3u);
  EXPECT_FALSE(exact.damaged);
}

TEST(JsonScanTest, NestingPastTheLimitIsRefusedBeforeAnythingIsBuilt) {
  // Wraps a 0 in depth containers: depth 2 with braces gives {"a":{"a":0}}.
  auto nested = [](int depth, char open, char close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"a\":") : std::string(1, open);
    s += "0";
    s += std::string(size_t(depth), close);
    return s;
  };
  // The limit is inclusive: exactly MAX_JSON_DEPTH levels pass and one more is refused, for arrays
  // and objects alike.
  for (auto [open, close] : {std::pair('[', ']'), std::pair('{', '}')}) {
    SCOPED_TRACE(open);
    EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH, open, close)).has_value());
    EXPECT_TRUE(scan_json_value(nested(MAX_JSON_DEPTH, open, close), "file").has_value());
    EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH + 1, open, close)).has_value());
    EXPECT_FALSE(scan_json_value(nested(MAX_JSON_DEPTH + 1, open, close), "file").has_value());
    EXPECT_FALSE(parse_json(nested(200000, open, close)).has_value());
  }
  // Brackets inside texts do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(1000, '[') + "\\\"{\"]").has_value());
  EXPECT_FALSE(parse_json("[1] x").has_value());
  EXPECT_FALSE(parse_json("").has_value());
}

}  // namespace
}  // namespace pxl
