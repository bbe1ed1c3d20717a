#pragma once
// The XML form of property lists, inside foundation only (the public
// interface is PropertyList.h, which chooses between the forms).
//
// Read by expat, which checks that the document is well-formed XML (in
// UTF-8, UTF-16 with its byte-order mark, or another encoding it knows),
// with a stack of our own for the containers, as the document streams in:
// the budget is counted as each object opens and as its text arrives, and
// what expat itself holds is bounded (limits::kPropertyListXMLParserBytes),
// so that memory stays near the budget whatever the document's size; the
// time is linear in it.
//
// The document is one value, in <plist> or alone: <dict> (a <key> before
// each value; a key written twice keeps its last value), <array>, <string>,
// <key>, <integer> (decimal or 0x hexadecimal, with a sign, in the signed
// 64-bit range), <real> (decimal, nan, inf, infinity, with a sign), <date>
// (YYYY-MM-DDTHH:MM:SSZ, later parts may be left out, a fraction of a second
// may follow, a year of more digits or with a sign), <data> (base64, white
// space anywhere), <true/>, <false/>; white space, comments and processing
// instructions between them. Anything else is refused: an element of
// another name, text beside values, a value without its key or a key
// without its value, malformed numbers, dates and base64, entity
// declarations and undefined entities, more than one value, a document
// left open.
//
// Control characters: XML 1.0 has no way to carry most of them, not even as
// character references. The writer refuses text holding one (or U+FFFE,
// U+FFFF) with an error instead of writing what would read back different.
// Earlier builds wrote them as they are, UTF-8 documents that expat refuses;
// the reader takes such a document on a second reading, where each such
// character stands in for itself (a document that already holds one of the
// noncharacters U+FDD0-U+FDEF, which stand for them on that reading, is
// refused rather than read ambiguously).
//
// Written as a standard writer writes it: the declaration, <plist
// version="1.0">, one element a line indented by tabs; "&", "<", ">" and a
// carriage return escaped; reals as the shortest text that reads back the
// same double (-0.0 as "-0", "nan", "inf", "-inf"); dates in whole seconds
// (the form has no fraction), any year (before year 1 or after 9999 with a
// sign or more digits); data as base64 on one line.

#include <cstddef>
#include <functional>
#include <string_view>

#include "foundation/Value.h"

namespace ns::propertylist {

// Reads the document that `input` hands over: a function that calls its
// argument with the document's bytes in order, from its start, a piece at a
// time, `last` true with the last piece if it knows it (one piece, the whole
// document, spares the parser the count of its lines as it goes). `input`
// is called a second time, for the reading that takes raw control
// characters. Throws Failure.
using XMLPieces = std::function<void(const std::function<void(std::string_view piece, bool last)>& piece)>;
Value readXML(const XMLPieces& input);

// Throws Failure.
Data writeXML(const Value& value);

}  // namespace ns::propertylist
