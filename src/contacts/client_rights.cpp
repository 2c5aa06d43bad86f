// Entry types, access-rights letters and the rules for new contacts.
#include "contacts/client_internal.h"
#include "contacts/contact_store.h"
#include "filesystem/fs_paths.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"

#include <cstring>

namespace {

// Rights live in char[32] fields: 31 letters and the terminator.
constexpr size_t kRightsCapacity = 31;
// The order is the priority when several type letters are present: "TG" gives 'G', because 'G'
// stands before 'T' here. Letters are case-sensitive, so the 'S' in "CFS" is not the type 's'.
constexpr char kEntryTypes[] = {'g', 'G', 'T', 's', 'w', 'H', 'a'};

// Looks at 32 bytes at most, so a field without a terminator doesn't lead the search beyond it.
size_t RightsLength(const char* rights)
{
    return strnlen(rights, kRightsCapacity + 1);
}

}  // namespace

bool DB_Client_HasAccessRight(char letter, const char* rights)
{
    return rights && std::memchr(rights, letter, RightsLength(rights)) != nullptr;
}

// Adding a letter that is present, or removing one that is absent, succeeds without a change, so
// letters set through here don't repeat.
uint32_t DB_Client_SetAccessRight(char letter, uint16_t on, char* rights)
{
    if (!rights || letter == 0) return kDB_ParamErr;
    const size_t length = RightsLength(rights);
    char* found = static_cast<char*>(std::memchr(rights, letter, length));
    if (on) {
        if (found) return 0;
        if (length >= kRightsCapacity) return kDB_ParamErr;  // no room: unchanged
        rights[length] = letter;
        rights[length + 1] = 0;
    } else if (found) {
        // Closes the gap and moves the terminator along. Removing 'G' from "CFG@" moves two bytes,
        // '@' and the zero, and leaves "CF@".
        std::memmove(found, found + 1, length - static_cast<size_t>(found - rights));
    }
    return 0;
}

// Without a type letter, or with null rights, the answer is 'T'.
uint16_t DB_Client_EntryTypeFromAccessRights(const char* rights)
{
    for (char type : kEntryTypes)
        if (DB_Client_HasAccessRight(type, rights)) return static_cast<uint16_t>(type);
    return 'T';
}

// Turns each of six letters on or off so that one type replaces another: "CFT" with type 'w' loses
// 'T' and becomes "CFw". Letters outside the list, such as 'C' or '@', stay.
void DB_Client_SetEntryTypeInAccessRights(char* rights, uint16_t type)
{
    for (char letter : {'H', 'g', 'T', 'G', 's', 'w'})
        (void)DB_Client_SetAccessRight(letter, static_cast<uint16_t>(letter == static_cast<char>(type)), rights);
}

bool DB_Client_IsEntryTypeLocked(const char* rights)
{
    return DB_Client_HasAccessRight('K', rights) || DB_Client_HasAccessRight('G', rights);
}

void DB_Client_LockEntryType(char* rights)
{
    // 'G' already counts as locked, so no 'K' is added to it.
    if (!DB_Client_HasAccessRight('G', rights)) (void)DB_Client_SetAccessRight('K', 1, rights);
}

// On failure canDelete is not written, so check the code before using it.
uint32_t DB_Client_CanDelete(uint32_t who, uint16_t* canDelete)
{
    char rights[32];
    const uint32_t rc = DB_Client_GetAllAccessRights(who, rights);
    if (rc != 0) return rc;
    *canDelete = !DB_Client_HasAccessRight('@', rights);
    return 0;
}

uint32_t DB_Client_IsGeneric(uint32_t who, uint16_t* isGeneric)
{
    char rights[32];
    const uint32_t rc = DB_Client_GetAllAccessRights(who, rights);
    if (rc != 0) return rc;
    *isGeneric = DB_Client_HasAccessRight('G', rights);
    return 0;
}

uint16_t DB_Client_GetEntryType(uint32_t who)
{
    char rights[32];
    // A failed look-up gives the same 'T' as a contact without a type letter; callers can't tell
    // them apart.
    if (DB_Client_GetAllAccessRights(who, rights) != 0) return 'T';
    return DB_Client_EntryTypeFromAccessRights(rights);
}

uint32_t DB_Client_ValidateFSName(std::u16string_view name, int limit)
{
    const uint32_t rc = fs_ValidateName(name, kFSNameWindowsAnyEnd, 0, limit, u'\\');
    switch (rc) {
        case 0x30011:
            return kDB_EmptyClientName;
        case 0x30012:
            return kDB_ClientNameTooLong;
        case 0x30013:
            return kDB_ClientNameHasSeparator;
        case 0x30014:
            return kDB_ClientNameInvalidChar;
        default:
            // Success and codes without a counterpart above pass through unchanged.
            return rc;
    }
}

uint32_t DB_Client_IsValidFSNameUTF8(const char* name, int limit)
{
    return DB_Client_ValidateFSName(UTF16FromUTF8(name ? name : ""), limit);
}

uint32_t DB_Client_IsValidLongFSNameUTF8(const char* name)
{
    return DB_Client_IsValidFSNameUTF8(name, 256);
}

uint32_t DB_Client_CheckPasswordRules(const char* password, const char* name, const char* login)
{
    if (!tPrf_RuntimeConfigOptions::Instance().GetEnforceStrongPasswords()) return 0;
    const std::string_view pw = password ? password : "";
    bool letter = false, digit = false, other = false;
    // Spaces, control characters and bytes from 0x7F up count towards the length but belong to no
    // class.
    for (unsigned char c : pw) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            letter = true;
        else if (c >= '0' && c <= '9')
            digit = true;
        else if (c > ' ' && c < 0x7F)
            other = true;
    }
    // Null or empty names are skipped, since an empty string would be found in every password. The
    // comparison is case-sensitive.
    auto contains = [&](const char* part) { return part && *part && pw.find(part) != std::string_view::npos; };
    // Six bytes is the minimum: "ab1!xy" passes unless it contains the name or login, while
    // "ab1!x" is too short.
    if (pw.size() > 5 && letter && digit && other && !contains(name) && !contains(login)) return 0;
    return kDB_PasswordRulesBroken;
}

uint32_t DB_Client_CheckPasswordRulesForCPB(const char* password, const cpb* block)
{
    return DB_Client_CheckPasswordRules(password, block->mName, block->mLoginName);
}
