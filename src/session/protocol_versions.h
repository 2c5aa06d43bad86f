// Protocol versions of the two users of one connection.
//
// Each connection keeps a VersionRecord: for the local user (0) and the
// remote user (1) the protocol version, the lowest version that user accepts
// from its peer, the product code, the product name (a Pascal string of at
// most 32 characters) and the environment. The local entry is filled from
// the engine options by vers_init; the remote entry from the peer's
// ModemConnect (vers_SetUserInfo) and UserInfo (vers_SetUserEnvirons).
//
// The highest common version decides most payload layouts. It is fixed once
// per connection, and only once the remote user's version is known: before
// that vers_HighestCommon answers kVersionUnknown and caches nothing.
//
// Users here are 0 (local) and 1 (remote), unlike the user numbers 1 and 2 of
// the packet head. No function locks: a record belongs to one connection.
#pragma once

#include <cstdint>
#include <string>

// Protocol versions.
enum : int16_t {
    kVers_Pelton10b8 = 35,
    kVers_Pelton11b2 = 36,
    kVers_Pelton20 = 39,
    kVers_Pelton30E = 40,
    kVers_Pelton35 = 41,
    kVers_Pelton36 = 42,
    kVers_Pelton37 = 43,
    kVers_Pelton40 = 44,
    kVers_Pelton40GM = 45,
    kVers_Pelton405 = 46,
    kVers_Pelton41 = 47,
    kVers_Pelton41B = 48,
    kVers_Pelton45 = 49,
    kVers_Pelton452 = 50,
    kVers_Pelton50 = 51,
    kVers_Pelton50B = 52,
    kVers_Pelton602 = 53,
    kVers_Pelton62 = 54,
    kVers_Pelton71 = 55,
    kVers_Pelton72 = 56,
};

// Products and environments.
enum : int16_t {
    kProduct_Pelton10d1 = 4,
    kProduct_VDAssistant40 = 5,
};
enum : int16_t {
    kEnvMacintosh = 1,
    kEnvWindows = 2,
    kEnvUnix = 3,
};

// The only connection kind a peer may announce.
inline constexpr int32_t kCompatibleConnectionKind = 22;

// What vers_HighestCommon answers before the remote version is known.
inline constexpr int16_t kVersionUnknown = -1;

inline constexpr int kLocalUser = 0;
inline constexpr int kRemoteUser = 1;

struct VersionRecord {
    int16_t userVersion[2] = {0, 0};
    int16_t userMinVersion[2] = {0, 0};
    int16_t userProduct[2] = {0, 0};
    unsigned char userProductName[2][33] = {};
    int16_t userEnvirons[2] = {0, 0};
    int16_t highestCommon = kVersionUnknown;
    // Set once the remote user's version has been recorded.
    bool remoteKnown = false;
};

// The values the local user announces, from the engine options.
struct LocalIdentity {
    int16_t version;
    int16_t minimumVersion;
    int16_t product;
    int32_t connectionKind;
    std::string productName;
};
LocalIdentity vers_LocalIdentity();

// Local entry from the engine options, environment Windows; the remote entry
// and the cached common version are cleared.
void vers_init(VersionRecord& record);

// `pascalName` is a Pascal string; at most 32 characters are kept. Recording
// the remote user's entry makes the common version computable.
void vers_SetUserInfo(VersionRecord& record, int user, int16_t version, int16_t minimum, int16_t product,
                      const unsigned char* pascalName);
void vers_GetUserInfo(const VersionRecord& record, int user, int16_t* version, int16_t* minimum, int16_t* product,
                      unsigned char name[33]);
int16_t vers_UserVersion(const VersionRecord& record, int user);
int16_t vers_UserProduct(const VersionRecord& record, int user);
int16_t vers_UserEnvirons(const VersionRecord& record, int user);
void vers_SetUserEnvirons(VersionRecord& record, int user, int16_t environs);
// The product name as a Pascal string (length byte first).
const unsigned char* vers_UserProductName(const VersionRecord& record, int user);
void vers_SetUserProductName(VersionRecord& record, int user, const unsigned char* pascalName);
// True when both users have that product.
bool vers_CommonProduct(const VersionRecord& record, int16_t product);
// Whether a peer announcing (kind, version, minimum) may talk to `user`.
bool vers_CheckCompatibility(const VersionRecord& record, int user, int32_t kind, int16_t version, int16_t minimum);
// The smaller of the two versions, cached at the first call after the remote
// version is known; kVersionUnknown (not cached) before.
int16_t vers_HighestCommon(VersionRecord& record);
// Bit 0: user 0's version is at least `version`; bit 1: user 1's is.
uint32_t vers_UsersWithVersion(const VersionRecord& record, int16_t version);

// The name printed for a version or product ("Unknown version!" style logs
// use an empty answer).
const char* vers_VersionName(int16_t version);
const char* vers_ProductName(int16_t product);
