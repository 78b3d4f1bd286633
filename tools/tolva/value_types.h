// What the tool knows of value types, shared by the JSON form of values
// (values.cc) and the text for people (value_render.cc).
#pragma once

#include <cstdint>
#include <string>

#include <tolva/tolva.h>

namespace tolva_cli {

// The complete record of tc (its repository's); nullptr stays nullptr.
const rt_typecode *complete(const rt_typecode *tc);
// The record of a property entry.
const rt_typecode *property_tc();
// The element type of a sequence.
const rt_typecode *element_of(const rt_typecode *seq);
bool is_entry_struct(const rt_typecode *tc);
// Kinds the tool reads and writes; nullptr (an any without a type) is one.
bool supported(const rt_typecode *tc);
// Why a kind is not supported ("union values are not supported").
std::string unsupported_text(const rt_typecode *tc);
// A type by its name in both forms ("long", "properties") or its id.
const rt_typecode *type_by_name(const std::string &name);

std::string to_hex(const uint8_t *bytes, uint32_t count);
// A real as JSON writes it; "nan", "inf" and "-inf" for the others.
std::string double_text(double d);
std::string object_text(rt_Object obj);

}  // namespace tolva_cli
