#pragma once
// The fixed ASCII labels that begin every signed or MAC'd text. The relay,
// the messaging side and every client use these exact bytes, so they live in
// one place and their lengths are pinned at compile time.

#include <string_view>

namespace talvo_relay::labels {

// Hub hello, versions 1 and 2.
inline constexpr std::string_view kHello1 = "talvo hello 1";
inline constexpr std::string_view kHello2 = "talvo hello 2";
// Pass phrase key and proof.
inline constexpr std::string_view kHubPass = "talvo hub pass v1";
// Anchored and admins-only room names.
inline constexpr std::string_view kAnchoredRoom = "talvo ro1";
inline constexpr std::string_view kAdminsOnlyRoom = "talvo adm1";
// Room admin grant and room grant set (hub, circle manifests).
inline constexpr std::string_view kRoomGrant = "talvo room grant v1";
inline constexpr std::string_view kRoomGrants = "talvo room grants v1";
// Move statements and home records.
inline constexpr std::string_view kMoveStatement = "talvo moved v1";
inline constexpr std::string_view kHomeRecord = "talvo homes v1";
// Relay link handshake: the dial and the answer.
inline constexpr std::string_view kRelayDial = "talvo relay dial 1";
inline constexpr std::string_view kRelayAnswer = "talvo answ v1";
// Messaging side: key derivation context and sealing additional data.
inline constexpr std::string_view kDerive = "talvo kdf1";
inline constexpr std::string_view kSeal = "talvo seal 1";
// Circle room and circle key.
inline constexpr std::string_view kCircleRoom = "circle room";
inline constexpr std::string_view kCircleKey = "circle key";
// File requests (ending with a line feed), file space rosters and admin
// grants (ending with "|").
inline constexpr std::string_view kFileRequest = "talvo files v1\n";
inline constexpr std::string_view kFileRoster = "talvo file roster v1|";
inline constexpr std::string_view kFileAdmin = "talvo file admin v1|";

static_assert(kHello1.size() == 13 && kHello2.size() == 13);
static_assert(kHubPass.size() == 17);
static_assert(kAnchoredRoom.size() == 9 && kAdminsOnlyRoom.size() == 10);
static_assert(kRoomGrant.size() == 19 && kRoomGrants.size() == 20);
static_assert(kMoveStatement.size() == 14 && kHomeRecord.size() == 14);
static_assert(kRelayDial.size() == 18 && kRelayAnswer.size() == 13);
static_assert(kDerive.size() == 10 && kSeal.size() == 12);
static_assert(kCircleRoom.size() == 11 && kCircleKey.size() == 10);
static_assert(kFileRequest.size() == 15 && kFileRoster.size() == 21 && kFileAdmin.size() == 20);

}  // namespace talvo_relay::labels
