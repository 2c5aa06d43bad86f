/*
 * Keeps the version, lowest accepted version, product, name and environment of the two ends of a
 * connection in a VersionRecord that the caller owns. vers_init fills the local side from the
 * engine options. The remote side is filled later through vers_SetUserInfo, and that call is also
 * what lets vers_HighestCommon settle on the version both ends share. The functions keep no state
 * of their own besides the record, and they check a user index before using it on the record's
 * arrays.
 */
#include "session/protocol_versions.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/debug_log.h"
#include "runtime/runtime_options.h"
#include "session/session_debug.h"

namespace {

bool ValidUser(int user)
{
    return user == kLocalUser || user == kRemoteUser;
}

// Stores a length byte followed by at most 32 characters: a source whose length byte is 40 is cut
// to 32. A null source leaves an empty name. The source must not be the field itself, since the
// field is cleared before the source is read.
void StorePascalName(unsigned char (&field)[33], const unsigned char* pascalName)
{
    // Clears the whole field so that a shorter name leaves no characters of a longer one behind;
    // vers_GetUserInfo hands out all 33 bytes, not just the used ones.
    std::memset(field, 0, sizeof field);
    if (!pascalName) return;
    const size_t length = std::min<size_t>(pascalName[0], 32);
    field[0] = static_cast<unsigned char>(length);
    std::memcpy(field + 1, pascalName + 1, length);
}

// Indexes the record without checking `user`, so the caller must have validated it.
void LogUserInfo(const VersionRecord& record, int user)
{
    if (!debugLog_IsEnabled(kDebugModule, 7)) return;
    std::string text = "UserInfo for ";
    text += user == kLocalUser ? "local user set to:\n" : "remote user set to:\n";
    const char* version = vers_VersionName(record.userVersion[user]);
    const char* minimum = vers_VersionName(record.userMinVersion[user]);
    const char* product = vers_ProductName(record.userProduct[user]);
    text += "\tVersion = ";
    text += *version ? std::string(version) + "\n" : "Unknown version!\n";
    text += "\tMinimum Version = ";
    text += *minimum ? std::string(minimum) + "\n" : "Unknown version!\n";
    text += "\tProduct = ";
    text += *product ? std::string(product) + "\n" : "Unknown product!\n";
    text += "\tProduct name = ";
    // The name has no terminator to rely on at full length, so the count comes from its length
    // byte.
    text.append(reinterpret_cast<const char*>(record.userProductName[user] + 1), record.userProductName[user][0]);
    text += "\n";
    debugLog(kDebugModule, 7, text);
}

}  // namespace

// Reads the options anew on each call. The numbers are narrowed to 16 bits, so option values must
// fit int16_t.
LocalIdentity vers_LocalIdentity()
{
    // The option record names these values after another layer's use of
    // them: what it calls the environment is the product code (5) and what it
    // calls the product code is the lowest accepted version (49).
    const auto& options = tPrf_EngineRuntimeConfigOptions::Instance();
    return LocalIdentity{static_cast<int16_t>(options.GetLocalProtocolVersion()),
                         static_cast<int16_t>(options.GetLocalProductCode()),
                         static_cast<int16_t>(options.GetLocalEnvironment()), options.GetConnectPacketWord(),
                         options.GetLocalProductName()};
}

void vers_init(VersionRecord& record)
{
    debugLog(kDebugModule, 0, "vers_init\n");
    // Replaces the whole record, so the remote side and a shared version settled earlier are
    // dropped too. This has to come before the local values are written.
    record = VersionRecord{};
    const LocalIdentity local = vers_LocalIdentity();
    unsigned char name[33] = {};
    // The length must fit the 33-byte buffer: one length byte and up to 32 characters.
    const size_t length = std::min<size_t>(local.productName.size(), 32);
    name[0] = static_cast<unsigned char>(length);
    std::memcpy(name + 1, local.productName.data(), length);
    record.userVersion[kLocalUser] = local.version;
    record.userMinVersion[kLocalUser] = local.minimumVersion;
    record.userProduct[kLocalUser] = local.product;
    StorePascalName(record.userProductName[kLocalUser], name);
    // The environment is fixed here rather than taken from the options.
    record.userEnvirons[kLocalUser] = kEnvWindows;
}

// Leaves the user's environment alone; vers_SetUserEnvirons sets that separately. An invalid user
// changes nothing.
void vers_SetUserInfo(VersionRecord& record, int user, int16_t version, int16_t minimum, int16_t product,
                      const unsigned char* pascalName)
{
    debugLog(kDebugModule, 0, "vers_SetUserInfo\n");
    if (!ValidUser(user)) return;
    record.userVersion[user] = version;
    record.userMinVersion[user] = minimum;
    record.userProduct[user] = product;
    StorePascalName(record.userProductName[user], pascalName);
    // Opens the gate in vers_HighestCommon, so the remote version must already be stored at this
    // point. A shared version that is already settled is not recomputed by a later call.
    if (user == kRemoteUser) record.remoteKnown = true;
    LogUserInfo(record, user);
}

// Null output pointers are skipped. For an invalid user no output is written, so the caller should
// set its variables beforehand. `name` must have room for 33 bytes.
void vers_GetUserInfo(const VersionRecord& record, int user, int16_t* version, int16_t* minimum, int16_t* product,
                      unsigned char name[33])
{
    debugLog(kDebugModule, 0, "vers_GetUserInfo\n");
    if (!ValidUser(user)) return;
    if (version) *version = record.userVersion[user];
    if (minimum) *minimum = record.userMinVersion[user];
    if (product) *product = record.userProduct[user];
    if (name) std::memcpy(name, record.userProductName[user], 33);
}

int16_t vers_UserVersion(const VersionRecord& record, int user)
{
    debugLog(kDebugModule, 0, "vers_UserVersion\n");
    return ValidUser(user) ? record.userVersion[user] : 0;
}

int16_t vers_UserProduct(const VersionRecord& record, int user)
{
    debugLog(kDebugModule, 0, "vers_UserProduct\n");
    return ValidUser(user) ? record.userProduct[user] : 0;
}

int16_t vers_UserEnvirons(const VersionRecord& record, int user)
{
    debugLog(kDebugModule, 0, "vers_UserEnvirons\n");
    return ValidUser(user) ? record.userEnvirons[user] : 0;
}

// The value is stored even when it is not one of the known environments; the switch below only
// chooses the log text.
void vers_SetUserEnvirons(VersionRecord& record, int user, int16_t environs)
{
    debugLog(kDebugModule, 0, "vers_SetUserEnvirons\n");
    if (!ValidUser(user)) return;
    record.userEnvirons[user] = environs;
    if (!debugLog_IsEnabled(kDebugModule, 7)) return;
    std::string text = "Environs for ";
    text += user == kLocalUser ? "local user set to " : "remote user set to ";
    switch (environs) {
        case kEnvMacintosh:
            text += "kEnvMacintosh.\n";
            break;
        case kEnvWindows:
            text += "kEnvWindows.\n";
            break;
        case kEnvUnix:
            text += "kEnvUnix.\n";
            break;
        default:
            text += "Unknown Environs!\n";
            break;
    }
    debugLog(kDebugModule, 7, text);
}

// Points into the record, so the result lasts no longer than the record and changes with it. An
// invalid user gets the local name instead of null.
const unsigned char* vers_UserProductName(const VersionRecord& record, int user)
{
    debugLog(kDebugModule, 0, "vers_UserProductName\n");
    return record.userProductName[ValidUser(user) ? user : kLocalUser];
}

void vers_SetUserProductName(VersionRecord& record, int user, const unsigned char* pascalName)
{
    debugLog(kDebugModule, 0, "vers_SetUserProductName\n");
    if (ValidUser(user)) StorePascalName(record.userProductName[user], pascalName);
}

bool vers_CommonProduct(const VersionRecord& record, int16_t product)
{
    debugLog(kDebugModule, 0, "vers_CommonProduct\n");
    return record.userProduct[kLocalUser] == product && record.userProduct[kRemoteUser] == product;
}

// Two ends fit when each one's version reaches the other's minimum. With a recorded version 60 and
// minimum 49, a caller's 55 with minimum 50 passes; 48 fails because it is below 49, and 70 with
// minimum 61 fails because 61 is above 60.
bool vers_CheckCompatibility(const VersionRecord& record, int user, int32_t kind, int16_t version, int16_t minimum)
{
    debugLog(kDebugModule, 0, "vers_CheckCompatibility\n");
    if (!ValidUser(user)) return false;
    if (kind != kCompatibleConnectionKind) return false;
    if (version < record.userMinVersion[user]) return false;
    if (minimum > record.userVersion[user]) return false;
    return true;
}

// Takes the lower of the two versions, so 62 and 50 give 50, and stores it in the record; later
// calls return the stored value even if a user's version has changed since.
int16_t vers_HighestCommon(VersionRecord& record)
{
    debugLog(kDebugModule, 0, "vers_HighestCommon\n");
    if (record.highestCommon == kVersionUnknown) {
        // Fixing the value before the peer's version arrived would pin the
        // connection to a wrong layout for its whole life.
        if (!record.remoteKnown) return kVersionUnknown;
        record.highestCommon = std::min(record.userVersion[kLocalUser], record.userVersion[kRemoteUser]);
    }
    return record.highestCommon;
}

// Bit 0 stands for the local side and bit 1 for the remote side. With local 60 and remote 50,
// asking for 55 gives 1 and asking for 50 gives 3.
uint32_t vers_UsersWithVersion(const VersionRecord& record, int16_t version)
{
    debugLog(kDebugModule, 0, "vers_UsersWithVersion\n");
    uint32_t mask = 0;
    if (record.userVersion[kLocalUser] >= version) mask |= 1u;
    if (record.userVersion[kRemoteUser] >= version) mask |= 2u;
    return mask;
}

// Matches exact values only; a number between two known versions gives an empty string, never
// null, which LogUserInfo relies on when it reads the first character.
const char* vers_VersionName(int16_t version)
{
    switch (version) {
        case kVers_Pelton10b8:
            return "kVers_Pelton10b8";
        case kVers_Pelton11b2:
            return "kVers_Pelton11b2";
        case kVers_Pelton20:
            return "kVers_Pelton20";
        case kVers_Pelton30E:
            return "kVers_Pelton30E";
        case kVers_Pelton35:
            return "kVers_Pelton35";
        case kVers_Pelton36:
            return "kVers_Pelton36";
        case kVers_Pelton37:
            return "kVers_Pelton37";
        case kVers_Pelton40:
            return "kVers_Pelton40";
        case kVers_Pelton40GM:
            return "kVers_Pelton40GM";
        case kVers_Pelton405:
            return "kVers_Pelton405";
        case kVers_Pelton41:
            return "kVers_Pelton41";
        case kVers_Pelton41B:
            return "kVers_Pelton41B";
        case kVers_Pelton45:
            return "kVers_Pelton45";
        case kVers_Pelton452:
            return "kVers_Pelton452";
        case kVers_Pelton50:
            return "kVers_Pelton50";
        case kVers_Pelton50B:
            return "kVers_Pelton50B";
        case kVers_Pelton602:
            return "kVers_Pelton602";
        case kVers_Pelton62:
            return "kVers_Pelton62";
        case kVers_Pelton71:
            return "kVers_Pelton71";
        case kVers_Pelton72:
            return "kVers_Pelton72";
        default:
            return "";
    }
}

const char* vers_ProductName(int16_t product)
{
    switch (product) {
        case kProduct_Pelton10d1:
            return "kProduct_Pelton10d1";
        case kProduct_VDAssistant40:
            return "kProduct_VDAssistant40";
        default:
            return "";
    }
}
