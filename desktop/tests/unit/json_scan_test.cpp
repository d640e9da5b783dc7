// The array scanner agrees with the JSON parser on what is valid, on each element and on the
// member it is asked for.
#include "util/json_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pxl {
namespace {

using nlohmann::json;

TEST(JsonScanTest, AgreesWithTheParser) {
  const char* docs[] = {
      // valid
      "[]",
      " \n[ {\"file\" : \"a\"} , 1, \"x\", null, true, false, -0.5e+3, 0, 10E-2, [[]], {\"a\":{\"b\":[1,{}]}} ]\r\n",
      "[{\"fi\\u006ce\":\"C:\\\\x\\/y \\ud83d\\ude00 \\u00e9\\n\\t\\\"\"}]",
      "[{\"file\":\"a\",\"file\":\"b\"}]",   // the last one wins
      "[{\"file\":\"a\",\"file\":3}]",      // ... even when it is not a text
      "[{\"x\":{\"file\":\"inner\"}}, [\"file\"], {\"file\":[\"a\"]}]",
      "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]",
      // invalid
      "", "[", "[1,]", "[,1]", "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[+1]", "[\"\x01\"]",
      "[\"\\ud800\"]", "[\"\\ud800\\u0041\"]", "[\"\\udc00\"]", "[\"\\q\"]", "[\"\\u12G4\"]",
      "[\"abc]", "[1] x", "[1][2]", "[tru]", "[nul]", "[{\"a\" 1}]", "[{\"a\":1,}]", "[{a:1}]",
      "[{\"a\":1]", "[1}", "['a']", "[NaN]",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    auto scanned = scan_json_array(doc, "file");
    json parsed = json::parse(doc, nullptr, false);
    ASSERT_EQ(scanned.has_value(), !parsed.is_discarded());
    if (!scanned) continue;
    ASSERT_EQ(scanned->size(), parsed.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
      const JsonElement& e = (*scanned)[i];
      EXPECT_EQ(json::parse(e.text), parsed[i]);
      std::optional<std::string> want;
      if (parsed[i].is_object() && parsed[i].contains("file") && parsed[i]["file"].is_string())
        want = parsed[i]["file"].get<std::string>();
      EXPECT_EQ(e.member, want);
    }
  }
}

TEST(JsonScanTest, LeavesOtherDocumentsToTheParser) {
  // One value that is not an array, and nesting deeper than the scanner follows.
  EXPECT_FALSE(scan_json_array("{\"file\":\"a\"}", "file"));
  std::string deep = "[" + std::string(200, '[') + std::string(200, ']') + "]";
  ASSERT_FALSE(json::parse(deep, nullptr, false).is_discarded());
  EXPECT_FALSE(scan_json_array(deep, "file"));
}

}  // namespace
}  // namespace pxl
