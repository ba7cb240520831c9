/*
 * Pins down the text form of the user's choices: what the reader accepts, what it refuses, and the
 * exact JSON the writer produces. Reader cases are tables run through parse_choices, and the
 * writer's output is also read back to show that nothing is lost.
 */
#include "desktop/choices.hpp"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

// The record may be an object or an array in the order accepted, ignored, disabled,
// smart_bypass_enabled. Missing parts become empty lists and true, so [["a"],["i"]] yields no
// disabled entries and the bypass on.
TEST(ChoicesReader, AcceptsTheRecordInEveryAllowedForm) {
  struct Case {
    std::string_view text;
    Choices expected;
  };
  const Case cases[] = {
      {R"({"smart_bypass_enabled": false})", {{}, {}, {}, false}},
      {R"({"disabled":["b"],"other":{"x":[1]},"accepted":["a"]})", {{"a"}, {}, {"b"}, true}},
      {"  {}\r\n\t ", {}},
      {R"([["a"],["i"]])", {{"a"}, {"i"}, {}, true}},
      {R"([[],[],["d"],false])", {{}, {}, {"d"}, false}},
      {R"({"accepted":["ção","x"]})", {{"ção", "x"}, {}, {}, true}},
      // A repeated key that is not one of the record's is skipped like any unknown key.
      {R"({"note":1,"note":2})", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_choices(c.text);
    // Stops on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Strict where the record's own fields are concerned: a repeated known key, a wrong type, null or
// a fifth array element fails the whole text. So do trailing text and invalid UTF-8.
TEST(ChoicesReader, RefusesWhatCannotBeTheRecord) {
  const std::string_view cases[] = {
      R"({"accepted":["a"],"accepted":["b"]})",  // a key given twice
      R"({"smart_bypass_enabled":true,"ignored":[],"smart_bypass_enabled":false})",
      R"({"accepted":"a"})",
      R"({"accepted":[1]})",
      R"({"smart_bypass_enabled":"yes"})",
      R"({"disabled":null})",
      R"([[],[],[],true,1])",
      R"("text")",
      "",
      "{} x",
      "{}{}",
      "{\"accepted\":[\"\xFF\"]}",
  };
  for (const auto text : cases) {
    EXPECT_FALSE(parse_choices(text)) << text;
  }
}

// An empty list stays on one line, and the text ends without a line break.
TEST(ChoicesWriter, WritesPrettyJsonInDeclaredOrder) {
  EXPECT_EQ(
      write_choices({{"a", "b"}, {}, {"c"}, false}),
      "{\n  \"accepted\": [\n    \"a\",\n    \"b\"\n  ],\n  \"ignored\": [],\n  \"disabled\": [\n    \"c\"\n  ],\n"
      "  \"smart_bypass_enabled\": false\n}");
  const Choices round{{"ção"}, {"x"}, {}, true};
  EXPECT_EQ(*parse_choices(write_choices(round)), round);
}

}  // namespace
}  // namespace qv::desktop
