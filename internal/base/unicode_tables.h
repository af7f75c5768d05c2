// Unicode property tables that the standard library does not offer.
// The data lives in unicode_tables.cc, written by scripts/gen-unicode-tables.
#pragma once

namespace zelvar::unicode {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// Code points lo, lo+stride, ..., hi map to themselves plus delta.
struct CaseRun {
  char32_t lo;
  char32_t hi;
  int delta;
  int stride;
};

// Printable code points at or above U+0080, ascending and disjoint.
extern const CodeRange kPrintable[];
extern const int kPrintableCount;

// The simple lower-case and upper-case mappings, each ascending and
// disjoint.
extern const CaseRun kLower[];
extern const int kLowerCount;
extern const CaseRun kUpper[];
extern const int kUpperCount;

}  // namespace zelvar::unicode
