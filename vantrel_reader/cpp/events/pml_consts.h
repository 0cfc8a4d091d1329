// The code-to-name tables: operations, sub-operations, results, categories.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

using NameTable = std::unordered_map<uint32_t, std::string>;

inline uint32_t lut_key(uint32_t high, uint32_t low) { return (high << 16) | low; }

struct NameTables {
    NameTable operations;      // by lut_key(event class, operation)
    NameTable sub_operations;  // by lut_key(operation, sub-operation)
    NameTable errors;          // by result code
    NameTable categories;      // by lut_key(event class, operation)
};

// The tables, built once on first use and never changed after.
const NameTables& name_tables();
