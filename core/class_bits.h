// Class bits of the built-in classes: class A is a subclass of class B exactly when
// (A & B) == B. The start-up table (startup.cpp) binds these under their names.
#pragma once

#include <cstdint>

namespace vorn {

// Encodes the class hierarchy in 32-bit masks, so that one mask and compare in class_bits_below
// answers a subclass question without walking parent links. A class repeats its ancestors' bits
// and adds its own. Low bits are reused between families, as 0x8000 is in cons and integer, so
// they mean something only together with the high bits. The root is zero, which puts every class
// below it.
constexpr uint32_t CLASS_OBJECT = 0x00000000;
constexpr uint32_t CLASS_BASIC_ARRAY = 0x80000000;
constexpr uint32_t CLASS_BASIC_ARRAY_STAR = 0x80008000;
constexpr uint32_t CLASS_GENERAL_ARRAY_STAR = 0x8000A000;
constexpr uint32_t CLASS_BASIC_VECTOR = 0x80004000;
constexpr uint32_t CLASS_GENERAL_VECTOR = 0x80006000;
constexpr uint32_t CLASS_STRING = 0x80005000;
constexpr uint32_t CLASS_BUILT_IN_CLASS = 0x40000000;
constexpr uint32_t CLASS_CHARACTER = 0x20000000;
constexpr uint32_t CLASS_FUNCTION = 0x10000000;
constexpr uint32_t CLASS_GENERIC_FUNCTION = 0x10008000;
constexpr uint32_t CLASS_LOCAL_FUNCTION = 0x10004000;
constexpr uint32_t CLASS_LIBRARY_FUNCTION = 0x10002000;
constexpr uint32_t CLASS_STANDARD_GENERIC_FUNCTION = 0x10008080;
constexpr uint32_t CLASS_LIST = 0x08000000;
constexpr uint32_t CLASS_CONS = 0x08008000;
constexpr uint32_t CLASS_NUMBER = 0x04000000;
constexpr uint32_t CLASS_INTEGER = 0x04008000;
constexpr uint32_t CLASS_FLOAT = 0x04004000;
constexpr uint32_t CLASS_SERIOUS_CONDITION = 0x02000000;
constexpr uint32_t CLASS_ERROR = 0x02008000;
constexpr uint32_t CLASS_ARITHMETIC_ERROR = 0x0200A000;
constexpr uint32_t CLASS_DIVISION_BY_ZERO = 0x0200A080;
constexpr uint32_t CLASS_FLOATING_POINT_OVERFLOW = 0x0200A040;
constexpr uint32_t CLASS_FLOATING_POINT_UNDERFLOW = 0x0200A020;
constexpr uint32_t CLASS_CONTROL_ERROR = 0x02009000;
constexpr uint32_t CLASS_PARSE_ERROR = 0x02008800;
constexpr uint32_t CLASS_PROGRAM_ERROR = 0x02008400;
constexpr uint32_t CLASS_DOMAIN_ERROR = 0x02008480;
constexpr uint32_t CLASS_UNDEFINED_ENTITY = 0x02008440;
// Three levels add up here: 0x400 from program-error, 0x40 from undefined-entity and 0x20 of its
// own.
constexpr uint32_t CLASS_UNBOUND_VARIABLE = 0x02008460;
constexpr uint32_t CLASS_UNDEFINED_FUNCTION = 0x02008450;
constexpr uint32_t CLASS_SIMPLE_ERROR = 0x02008200;
constexpr uint32_t CLASS_STREAM_ERROR = 0x02008100;
constexpr uint32_t CLASS_END_OF_STREAM = 0x02008180;
// Lacks the 0x8000 bit of CLASS_ERROR, so it is a serious condition but a test for errors does not
// match it.
constexpr uint32_t CLASS_STORAGE_EXHAUSTED = 0x02004000;
constexpr uint32_t CLASS_STANDARD_CLASS = 0x01000000;
constexpr uint32_t CLASS_STREAM = 0x00400000;
constexpr uint32_t CLASS_STRING_STREAM = 0x00408000;
constexpr uint32_t CLASS_FILE_STREAM = 0x00404000;
constexpr uint32_t CLASS_SYMBOL = 0x00200000;
// Two parents at once: 0x08000000 from list and 0x00200000 from symbol. Without cons's 0x8000, it
// stays apart from conses.
constexpr uint32_t CLASS_NULL = 0x08204000;
constexpr uint32_t CLASS_SPECIAL_OPERATOR = 0x00100000;
constexpr uint32_t CLASS_MACRO = 0x00108000;
constexpr uint32_t CLASS_DYNAMIC_LINK_LIBRARY = 0x00080000;
constexpr uint32_t CLASS_PACKAGE = 0x00040000;
constexpr uint32_t CLASS_FOREIGN_OBJECT = 0x00020000;
constexpr uint32_t CLASS_PRIMITIVE_FUNCTION = 0x10001000;
constexpr uint32_t CLASS_DEFINING_OPERATOR = 0x00104000;
// <violation> has a bit of its own so that no other condition class counts as one;
// the table's 0x02002000 was included in <arithmetic-error>.
constexpr uint32_t CLASS_VIOLATION = 0x02000001;
constexpr uint32_t CLASS_FOREIGN_CLASS = 0x00010000;

// Argument order matters: null below list gives 0x08204000 & 0x08000000 = 0x08000000, true;
// swapped, the result lacks 0x00204000, so false. A class is below itself.
constexpr bool class_bits_below(uint32_t a, uint32_t b) { return (a & b) == b; }

}  // namespace vorn
