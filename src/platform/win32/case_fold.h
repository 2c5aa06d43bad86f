// Names compared as a folder that ignores case compares them.
//
// A FAT or exFAT stick and the file systems of other systems take two names
// for one when they differ only in the case of their letters, in every
// script that has case: "Ä.bin" and "ä.bin", "Σ.txt" and "σ.txt" name one
// file there. Such a folder folds each letter alone (Unicode's simple case
// folding, one code point to one): it never takes "ß" for "ss", and it folds
// "I" to "i" and leaves the Turkish dotted "İ" and dotless "ı" letters of
// their own (no language's rules). Where one such file system folds a little
// less than another (exFAT keeps the Kelvin sign apart from "K"), folding
// more tells two names apart less often, never more.
//
// An ext4 folder with case folding folds more than these functions do: it
// compares names after NFD normalization, with full case folding, so "ß"
// and "ss" are one name there, and so are an "é" of one code point and one
// made of "e" and a combining accent. Two names told apart here may name one
// file in such a folder; a download still never replaces a file there, as
// its arrival name is made only new and its final name taken only without
// replacing (the file then stays under its arrival name, and the page hears
// where).
//
//     if (plat::SameFoldedName(u"Ä.bin", u"ä.bin")) ...  // true
//
// Pure functions of their arguments: any thread.
#pragma once

#include <string_view>

namespace plat {

// The simple case folding of the code point `c` (CaseFolding.txt, status C
// and S): its lowercase form as folders compare it, or `c` itself when it has
// none. Anything that is not a code point comes back as it was.
char32_t SimpleCaseFold(char32_t c);

// True when the two UTF-16 names are the same once each code point is folded
// (SimpleCaseFold). A surrogate that is not one of a pair counts as itself.
bool SameFoldedName(std::u16string_view a, std::u16string_view b);

}  // namespace plat
