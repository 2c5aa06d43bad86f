// Fixed-point numbers, mouse and beep, Pascal-string numbers and the
// text comparisons of the classic toolbox layer.
#pragma once

#include <cstdint>

// 16.16 fixed point: integer part in the high 16 bits.
using Fixed = int32_t;

struct Point {
    int16_t v = 0;
    int16_t h = 0;
};

int16_t FixedRound(Fixed value);
// a / b, truncated toward zero. A zero denominator gives 0x7FFFFFFF for a
// positive numerator, 0x80000000 for a negative one and 0 for 0 / 0.
Fixed FixedRatio(int16_t a, int16_t b);
// a * b, exact to the last fraction bit (rounded down), the integer part
// kept modulo 2^16.
Fixed FixedMultiply(Fixed a, Fixed b);

// There is no pointer or speaker on a server: (0, 0) and nothing.
void GetMouseLocation(Point* where);
void SystemBeep();

// Pascal strings: byte 0 is the length; buffers are 256 bytes.
void NumberToPString(uint32_t value, unsigned char* out);
// Unsigned decimal with leading blanks and a sign; stops at the first other
// character; 0 when there is no digit; 0xFFFFFFFF when it overflows.
void PStringToNumber(const unsigned char* text, int32_t* value);
// In place: NUL-terminated to Pascal (at most 255 characters) and back.
unsigned char* CToPString(char* text);
char* PToCString(unsigned char* text);
// Resource string number listId + index - 1 (an unsigned 16-bit sum);
// empty when there is none.
void GetIndexedResString(unsigned char* out, int16_t listId, int16_t index);

// -1, 0 or 1; -2 when the texts cannot be compared (a null text or a
// negative length). The order: ASCII letters compared without case first,
// then lower case before upper case, then bytes.
int16_t CompareTextLocale(const char* a, const char* b, int32_t lengthA, int32_t lengthB);
int16_t ComparePStringsLocale(const unsigned char* a, const unsigned char* b);
// Byte-wise; a prefix sorts first. Negative, 0 or positive.
int ComparePStrings(const unsigned char* a, const unsigned char* b);
// Upper-cases the first min(length, 255) bytes (ASCII letters) in place,
// stopping early at a NUL.
void UppercaseText(char* text, int32_t length);
