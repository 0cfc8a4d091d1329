// Flag and enumeration formatters of file-system and registry details.
// Pure functions over constant tables; none of them fails on any input.
#pragma once

#include <cstdint>
#include <string>

#include "details/pml_flag_text.h"

// File access mask: an exact well-known mask gives its name alone, otherwise
// the matching names joined by ", "; "None 0x.." when nothing matches.
FlagText format_file_desired_access(uint32_t mask);
// Create options (low 24 bits): names joined by ", "; "0x.." for unnamed
// bits only; empty for 0.
FlagText format_file_options(uint32_t opts);
// Share access: "None" for 0, else "Read, Write, Delete" subset, else "0x..".
FlagText format_file_share_mode(uint32_t mode);
// File attributes as letters ("RANCI"); "n/a" for 0; "0x.." when no letter.
FlagText format_file_attributes(uint32_t attr);
// Section page protection (low 10 bits, not 0): "PAGE_READWRITE|PAGE_NOCACHE"
// or "0x%03x" when no name fits.
std::string format_section_page_protection(uint32_t prot_info);
// I/O flags names joined by ", "; empty when none is set.
FlagText get_io_flags_string(uint32_t flags);
// Registry access mask with the generic bits widened first; "None 0x.." when
// nothing matches.
FlagText get_reg_access_mask_string(uint32_t mask);
// Binary security identifier of sid_len bytes: a well-known account name,
// else "S-1-5-..."; empty when the bytes do not hold the whole identifier.
std::string format_sid_name(const uint8_t* sid, int32_t sid_len);

// Enumeration namers: nullptr means the value has no name. The file-system
// disposition and open result names hold no byte that JSON escapes.
const char* fs_disposition_name(uint32_t d);
const char* fs_open_result_name(uint32_t r);  // never null: "<unknown>"
const char* sync_type_name(uint32_t t);
const char* reg_type_name(uint32_t typ);
const char* reg_key_info_class_name(uint32_t cls);
const char* reg_disposition_name(uint32_t d);
const char* reg_set_info_class_name(uint32_t c);  // never null: "<Unknown>"
