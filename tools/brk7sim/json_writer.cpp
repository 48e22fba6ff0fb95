/*
 * Turns a sequence of calls into indented JSON text. Every value and every key first passes
 * through BeginValue, which writes the comma and the newline-plus-indent its level needs; a value
 * that follows a key skips this and stays on the key's line. m_levelHasItems holds one flag per
 * open array or object: Begin pushes a flag, Close pops one, and the stack depth sets the
 * indentation. A container with nothing in it closes on the line it opened on, so it is written as
 * {} or [].
 */
#include "json_writer.h"

#include <cstdio>

namespace brk7sim {

std::string QuoteJson(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\b': quoted += "\\b"; break;
        case '\f': quoted += "\\f"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

// The final line break is written only when the writer is destroyed, so the writer should outlive
// the last EndObject or EndArray.
JsonWriter::~JsonWriter() { m_out << '\n'; }

void JsonWriter::Indent() {
    m_out << '\n';
    for (size_t level = 0; level < m_levelHasItems.size(); ++level) m_out << "  ";
}

void JsonWriter::BeginValue() {
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    // At the top level a value gets no comma and no line break before it.
    if (m_levelHasItems.empty()) return;
    // The comma is written before the line break, so each line ends with its separator. For
    // example, the second item of an array writes ',' and then a newline and its indent.
    if (m_levelHasItems.back()) m_out << ',';
    m_levelHasItems.back() = true;
    Indent();
}

void JsonWriter::Key(std::string_view key) {
    BeginValue();
    m_out << QuoteJson(key) << ": ";
    // The flag makes the next BeginValue write nothing, so the value follows ": " on the same
    // line.
    m_afterKey = true;
}

void JsonWriter::BeginObject() {
    BeginValue();
    m_out << '{';
    m_levelHasItems.push_back(false);
}

void JsonWriter::BeginArray() {
    BeginValue();
    m_out << '[';
    m_levelHasItems.push_back(false);
}

// Needs a matching BeginObject or BeginArray to be open. The indent is taken after the pop, so the
// bracket lines up with the level of its opener.
void JsonWriter::Close(char bracket) {
    const bool hadItems = m_levelHasItems.back();
    m_levelHasItems.pop_back();
    if (hadItems) Indent();
    m_out << bracket;
}

void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::String(std::string_view text) {
    BeginValue();
    m_out << QuoteJson(text);
}

void JsonWriter::Number(int64_t value) {
    BeginValue();
    m_out << value;
}

void JsonWriter::Bool(bool value) {
    BeginValue();
    m_out << (value ? "true" : "false");
}

void JsonWriter::Null() {
    BeginValue();
    m_out << "null";
}

}  // namespace brk7sim
