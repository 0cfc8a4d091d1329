// One member of an event's detail: read back from the flat JSON object the
// detail decoders write ({"key": "text", "key": 123}).
#pragma once

#include <string>
#include <string_view>

struct DetailMember {
    std::string_view value;  // the text, or the digits of a number
};

// Looks for the first member named `name` (ASCII letter case folded) in
// `json`. String values with escapes are unescaped into `scratch`, which
// the returned view may point into. False when there is no such member or
// the text is not such an object.
bool find_detail_member(std::string_view json, std::string_view name, std::string& scratch,
                        DetailMember& out);
