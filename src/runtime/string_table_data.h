// The program's string table, generated at build time from string_table.txt
// (see gen_string_table.py). Entries are sorted by id; texts are Windows-1252.
#pragma once

#include <cstddef>
#include <cstdint>

struct ResourceStringEntry {
  int32_t id;
  const char* text;
};

extern const ResourceStringEntry kResourceStrings[];
extern const size_t kResourceStringCount;
