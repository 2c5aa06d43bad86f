// Authentication blocks: the 160-byte block each side of a connection sends
// after the version and user-information exchange, how it is built from the
// connection's request token, and how a received one is checked against the
// contact store and turned into the peer's contact id.
//
// Block layout (offsets inside the block; the AuthBlock session packet carries
// it at its own offset 140 and turns the multi-byte fields to wire order, see
// session_packets.h; here the fields are in host order):
//     0  i16  version: 0 in every block built here; a receiver refuses > 0
//     2  u32  the token's second number XOR kAuthenticationMask
//     6  u32  the token's first number
//    10  128  name text "Vondrel Web Assistant", NUL-filled
//   138  u32  peer authentication id: the token's first number for a 'J'
//             token, else 0; a receiver XORs it with kAuthenticationMask to
//             get the sender's authentication id
//   142  u16  password flag (1: a password follows)
//   144  16   password (at most 15 characters, NUL-terminated) or its MD5
//
// The block is no proof of identity: it carries no secret, no challenge and
// no nonce, and anybody can build one for any authentication id. On TLS the
// peer's certificate check is what proves the server; the block only says
// which contact record the peer claims to be.
//
// Token: "<letter>_<first>_<second>", e.g. "J_1234_0". Each number is read as
// an unsigned decimal from at most 255 bytes; text that is not a number reads
// as its leading digits, or 0.
//
// Threads: the functions run on a connection's cooperative thread (holding
// the baton); they keep no state of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/module_errors.h"

// The 32-bit authentication mask. It is part of the protocol: both sides
// apply the same value, to offset 2 when building and to offset 138 when
// checking. It is not a secret (the block hides nothing); any peer built from
// this code uses this value.
inline constexpr uint32_t kAuthenticationMask = 0x5A17C3E9u;

inline constexpr size_t kAuthBlockBytes = 160;
inline constexpr size_t kAuthBlockMinimumBytes = 138;
inline constexpr size_t kAuthBlockNameBytes = 128;
inline constexpr const char* kAuthBlockName = "Vondrel Web Assistant";

// Engine error codes (module 7) that the session layer gives.
inline constexpr int kMODULE_KQ = 7;
inline constexpr uint32_t kKQ_ERR_AUTH_VERSION = SET_MODULE_ERROR(kMODULE_KQ, 0x04);      // incorrect version
inline constexpr uint32_t kKQ_ERR_AUTH_FAILED = SET_MODULE_ERROR(kMODULE_KQ, 0x05);       // authentication failed
inline constexpr uint32_t kKQ_ERR_AUTH_DELETED = SET_MODULE_ERROR(kMODULE_KQ, 0x06);      // peer's contact deleted
inline constexpr uint32_t kKQ_ERR_NOT_ACCEPTING = SET_MODULE_ERROR(kMODULE_KQ, 0x07);     // listen: no right 'C'
inline constexpr uint32_t kKQ_ERR_CANCELLED = SET_MODULE_ERROR(kMODULE_KQ, 0x08);         // disconnected manually
inline constexpr uint32_t kKQ_ERR_DIFFERENT_USER = SET_MODULE_ERROR(kMODULE_KQ, 0x09);    // call: another answered
inline constexpr uint32_t kKQ_ERR_AUTH_PENDING = SET_MODULE_ERROR(kMODULE_KQ, 0x10);      // check not finished
inline constexpr uint32_t kKQ_ERR_AUTH_USER_CANCEL = SET_MODULE_ERROR(kMODULE_KQ, 0x11);  // password declined
inline constexpr uint32_t kKQ_ERR_REAUTH_VERSION = SET_MODULE_ERROR(kMODULE_KQ, 0x1A);    // peer below 51

// One block's fields, host order.
struct AuthenticationBlock {
    int16_t version = 0;
    uint32_t maskedNumber = 0;
    uint32_t tokenNumber = 0;
    std::string name;  // at most 127 bytes travel
    uint32_t peerAuthId = 0;
    uint16_t passwordFlag = 0;
    uint8_t password[16] = {};
};

// The 160 bytes of a block (unset bytes 0).
std::vector<uint8_t> EncodeAuthenticationBlock(const AuthenticationBlock& block);
// The fields of received bytes: at most 160 are taken, missing ones read as 0.
AuthenticationBlock DecodeAuthenticationBlock(std::span<const uint8_t> bytes);

// The two numbers of a token and whether its letter is 'J'.
struct AuthenticationToken {
    char letter = 0;
    uint32_t first = 0;
    uint32_t second = 0;
    bool IsServerToken() const { return letter == 'J'; }
};
AuthenticationToken ParseAuthenticationToken(std::string_view token);

// The block to send for a request token (160 bytes). Always 0.
[[nodiscard]] uint32_t kq_GetAuthenticationBlockFromToken(std::string_view token, std::vector<uint8_t>& block);

// The password form: mode 0 no password; 1 or more asks the password-request
// callback of the security module (prompt string 7105); `hash` stores the
// password's MD5 instead of its text. 0, or kKQ_ERR_AUTH_USER_CANCEL when the
// request is declined or gives an empty password. `pair` is set to 0, 0.
[[nodiscard]] uint32_t kq_GetAuthenticationBlockToSend(std::vector<uint8_t>& block, int passwordMode, bool hash,
                                                       uint32_t pair[2], uint32_t contact);

// What kq_authenticate needs to know of the connection it checks.
struct AuthenticatingConnection {
    bool outgoingCall = false;  // this side placed the call
    uint32_t calledClient = 0;  // the contact the call was placed to
};

// Checks a received block (its bytes; at most 160 are looked at) and finds
// the peer's contact:
//  - a block of fewer than 138 bytes or with a version above 0:
//    kKQ_ERR_AUTH_VERSION;
//  - peer authentication id 0: kKQ_ERR_AUTH_FAILED;
//  - a known authentication id: that contact;
//  - unknown on an incoming connection: kKQ_ERR_AUTH_FAILED, the store
//    unchanged;
//  - unknown on an outgoing call: the called contact adopts the id when it has
//    none (and becomes a locked host entry unless its type is locked), else
//    kKQ_ERR_AUTH_FAILED;
//  - on an outgoing call whose called contact is a temporary contact without
//    an id (kq_session_is_temporary_contact_name), held by another temporary
//    contact (another request's call to the same server): the called contact
//    adopts it as well and is the contact found;
//  - a contact that is deleted or gone: an event-log error, kKQ_ERR_AUTH_DELETED.
// Contact-store errors are passed on. `who` is the contact found (also set
// before a deleted-contact failure); `flag` is always set to false. The three
// numbers of the packet are not used.
[[nodiscard]] uint32_t kq_authenticate(const AuthenticatingConnection& connection, std::span<const uint8_t> block,
                                       uint32_t numberHigh, uint32_t numberLow, uint32_t value, uint32_t& who,
                                       bool& flag);
