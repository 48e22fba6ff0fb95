// A small JSON writer: values, arrays and objects written in order to a stream, indented two
// spaces per level, with strings escaped. The caller nests the calls correctly; keys only
// appear inside objects.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brk7sim {

class JsonWriter {
public:
    explicit JsonWriter(std::ostream& out) : m_out(out) {}
    // Ends the document with a line break.
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    // The next value belongs to this key.
    void Key(std::string_view key);

    void String(std::string_view text);
    void Number(int64_t value);
    void Bool(bool value);
    void Null();

private:
    // Separator and indentation before a value or key at the current level.
    void BeginValue();
    void Close(char bracket);
    void Indent();

    std::ostream& m_out;
    std::vector<bool> m_levelHasItems;  // per open array or object: whether it holds a value yet
    bool m_afterKey = false;
};

// `text` as a quoted JSON string.
std::string QuoteJson(std::string_view text);

}  // namespace brk7sim
