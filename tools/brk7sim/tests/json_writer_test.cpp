/*
 * Checks the JSON output helpers: QuoteJson's escaping of strings, and JsonWriter's layout of
 * nested objects and arrays, written through an ostringstream and compared byte for byte.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brk7sim {
namespace {

TEST(JsonWriter, EscapesStrings) {
    const struct {
        std::string text;
        const char* quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\ttab\rreturn", "\"line\\nbreak\\ttab\\rreturn\""},
        {std::string("nul\0and\x1f", 8), "\"nul\\u0000and\\u001f\""},
        {"\b\f", "\"\\b\\f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(QuoteJson(c.text), c.quoted);
}

TEST(JsonWriter, NestsWithCommasAndIndentation) {
    std::ostringstream out;
    {
        JsonWriter json(out);
        json.BeginObject();
        json.Key("a");
        json.Number(-1);
        json.Key("list");
        json.BeginArray();
        json.Bool(true);
        json.Null();
        json.BeginObject();
        json.EndObject();
        json.EndArray();
        json.Key("empty");
        json.BeginArray();
        json.EndArray();
        json.EndObject();
    }
    // Each level indents two spaces, commas follow all but the last member, and an empty object or
    // array stays on one line.
    EXPECT_EQ(out.str(),
              "{\n  \"a\": -1,\n  \"list\": [\n    true,\n    null,\n    {}\n  ],\n  \"empty\": []\n}\n");
}

}  // namespace
}  // namespace brk7sim
