#pragma once
// The wire contract: the envelope, the payload records of every message, Wrap and Decode.
// Pure code: no I/O, no locks. The JSON reader and writer live in json_reader/json_writer.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/errors.hpp"
#include "gamecore/match.hpp"

namespace protocol {

// The version a "hello" must carry.
inline constexpr int64_t ProtocolVersion = 1;

// A point in time, written as RFC 3339 UTC with nanosecond precision.
using Time = std::chrono::system_clock::time_point;

// A message type name, compared as exact bytes.
using MessageType = std::string;

// Message types from clients.
inline constexpr std::string_view TypePing = "ping";
inline constexpr std::string_view TypeHello = "hello";
inline constexpr std::string_view TypeGetLeaderboard = "get_leaderboard";
inline constexpr std::string_view TypeCreatePublicSession = "create_public_session";
inline constexpr std::string_view TypeCreatePrivateSession = "create_private_session";
inline constexpr std::string_view TypeJoinSession = "join_session";
inline constexpr std::string_view TypeReady = "ready";
inline constexpr std::string_view TypeLeaveSession = "leave_session";
inline constexpr std::string_view TypeListSessions = "list_sessions";
inline constexpr std::string_view TypeLobbyUpdate = "lobby_update";  // both directions
inline constexpr std::string_view TypeStartLobbyGame = "start_lobby_game";
inline constexpr std::string_view TypeQuickMatch = "quick_match";
inline constexpr std::string_view TypeCancelQuickMatch = "cancel_quick_match";
inline constexpr std::string_view TypeFire = "fire";
inline constexpr std::string_view TypeMatchComplete = "match_complete";
inline constexpr std::string_view TypeOnlineGameCommand = "online_game_command";  // both directions
inline constexpr std::string_view TypeReconnect = "reconnect";

// Message types from the server.
inline constexpr std::string_view TypePong = "pong";
inline constexpr std::string_view TypeError = "error";
inline constexpr std::string_view TypeHelloAck = "hello_ack";
inline constexpr std::string_view TypeLeaderboard = "leaderboard";
inline constexpr std::string_view TypeSessionCreated = "session_created";
inline constexpr std::string_view TypeInviteCreated = "invite_created";
inline constexpr std::string_view TypeSessionList = "session_list";
inline constexpr std::string_view TypeMatchmakingQueued = "matchmaking_queued";
inline constexpr std::string_view TypeMatchmakingCancelled = "matchmaking_cancelled";
inline constexpr std::string_view TypeSessionJoined = "session_joined";
inline constexpr std::string_view TypeSessionUpdated = "session_updated";
inline constexpr std::string_view TypeSessionClosed = "session_closed";
inline constexpr std::string_view TypeMatchFound = "match_found";
inline constexpr std::string_view TypeGameStart = "game_start";
inline constexpr std::string_view TypeTurnStart = "turn_start";
inline constexpr std::string_view TypeShotResult = "shot_result";
inline constexpr std::string_view TypeGameOver = "game_over";
inline constexpr std::string_view TypeStateUpdate = "state_update";

// One message on the wire. Data is the payload's JSON text, copied in unchanged; empty
// means the envelope has no "data" key.
struct Envelope {
  MessageType Type;
  int64_t Sequence = 0;  // left out when 0
  std::string MatchID;   // left out when empty
  std::string Data;      // raw JSON; left out when empty

  bool operator==(const Envelope&) const = default;
};

// ---- Error codes and messages: every error a client can receive. ----

// A code with its fixed message, as sent in an "error" payload.
struct ErrorText {
  std::string_view Code;
  std::string_view Message;

  errors::Error Err() const { return errors::Error{std::string(Code), std::string(Message)}; }
};

// Codes whose message is not fixed.
inline constexpr std::string_view CodeServerError = "server_error";  // message: the failure's text
inline constexpr std::string_view CodeInvalidFire = "invalid_fire";  // message: the shot rule's text
inline constexpr std::string_view CodeBadMessage = "bad_message";

inline constexpr ErrorText ErrUnauthenticated{"unauthenticated", "send hello first"};
inline constexpr ErrorText ErrUnknownMessage{"unknown_message", "unknown message type"};
inline constexpr ErrorText ErrClientSlow{"client_slow", "client is not reading messages"};
inline constexpr ErrorText ErrClientClosed{"client_closed", "client connection is closed"};
inline constexpr ErrorText ErrInvalidHello{"bad_message", "invalid hello"};
inline constexpr ErrorText ErrProtocolVersion{"protocol_version", "incompatible protocol version"};
inline constexpr ErrorText ErrInvalidCreateSession{"bad_message", "invalid create session request"};
inline constexpr ErrorText ErrInvalidJoin{"bad_message", "invalid join request"};
inline constexpr ErrorText ErrInvalidReady{"bad_message", "invalid ready request"};
inline constexpr ErrorText ErrInvalidLobbyUpdate{"bad_message", "invalid lobby update"};
inline constexpr ErrorText ErrInvalidLobbyStart{"bad_message", "invalid lobby start"};
inline constexpr ErrorText ErrInvalidFireRequest{"bad_message", "invalid fire request"};
inline constexpr ErrorText ErrInvalidMatchResult{"bad_message", "invalid match result"};
inline constexpr ErrorText ErrInvalidOnlineGameCommand{"bad_message", "invalid online game command"};
inline constexpr ErrorText ErrInvalidReconnect{"bad_message", "invalid reconnect request"};
inline constexpr ErrorText ErrScoresIncomplete{"bad_message", "match scores are incomplete"};
inline constexpr ErrorText ErrMatchNotFound{"match_not_found", "match not found"};
inline constexpr ErrorText ErrNotInMatch{"not_in_match", "player is not in that match"};
inline constexpr ErrorText ErrNotSlotController{"not_in_match", "player does not control that slot"};
inline constexpr ErrorText ErrTooManySessions{"server_busy", "too many open sessions"};
inline constexpr ErrorText ErrQueueFull{"server_busy", "matchmaking queue is full"};
inline constexpr ErrorText ErrSessionNotFound{"session_not_found", "session not found"};
inline constexpr ErrorText ErrSessionClosed{"session_closed", "session is not joinable"};
inline constexpr ErrorText ErrSessionFull{"session_full", "session is full"};
inline constexpr ErrorText ErrNoFreeSlots{"session_full", "no free player slots"};
inline constexpr ErrorText ErrNotEnoughPlayers{"not_enough_players", "at least two players are required"};
inline constexpr ErrorText ErrNotHost{"not_host", "only the session host can start the game"};
inline constexpr ErrorText ErrMatchmakingDisabled{"matchmaking_disabled", "matchmaking is disabled"};
inline constexpr ErrorText ErrDraw{"draw", "draws are not rated"};
inline constexpr ErrorText ErrNotWinner{"not_winner", "only the winner can report the match result"};
inline constexpr ErrorText ErrUnsupportedMatch{"unsupported_match", "only two-player matches can be rated"};

// ---- Payloads from clients. ----

// The empty object {}: the payload of "pong", "matchmaking_queued", "matchmaking_cancelled".
struct Empty {
  bool operator==(const Empty&) const = default;
};

struct Hello {
  int64_t ProtocolVersion = 0;
  std::string PlayerID;     // empty left out
  std::string PlayerToken;  // empty left out
  std::string DisplayName;  // empty left out

  bool operator==(const Hello&) const = default;
};

// Limit 0 or less asks for the configured default.
struct LeaderboardRequest {
  int64_t Limit = 0;  // empty left out

  bool operator==(const LeaderboardRequest&) const = default;
};

struct CreateSession {
  std::string DisplayName;  // empty left out; not read by the server
  int64_t Rounds = 0;       // empty left out

  bool operator==(const CreateSession&) const = default;
};

struct JoinSession {
  std::string SessionID;    // empty left out
  std::string JoinCode;     // empty left out
  std::string InviteToken;  // empty left out

  bool operator==(const JoinSession&) const = default;
};

struct Ready {
  std::string SessionID;
  bool Ready = false;

  bool operator==(const struct Ready&) const = default;
};

struct StartLobbyGame {
  std::string SessionID;

  bool operator==(const StartLobbyGame&) const = default;
};

struct FireCommand {
  std::string MatchID;
  std::string Weapon;
  double Angle = 0;
  double Power = 0;

  bool operator==(const FireCommand&) const = default;
};

struct MatchComplete {
  std::string MatchID;
  std::optional<std::map<std::string, int64_t>> Scores;  // null when absent

  bool operator==(const MatchComplete&) const = default;
};

struct Reconnect {
  std::string MatchID;
  int64_t AfterSequence = 0;  // empty left out

  bool operator==(const Reconnect&) const = default;
};

// ---- Lobby records (both directions). ----

struct RGBA {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 0;

  bool operator==(const RGBA&) const = default;
};

struct LobbySlot {
  int64_t Index = 0;
  std::string Kind;
  std::string OwnerID;     // empty left out
  std::string PlayerID;    // empty left out
  std::string Name;        // empty left out
  int64_t ComputerID = 0;  // empty left out
  RGBA Color;

  bool operator==(const LobbySlot&) const = default;
};

// Every option is left out when empty; the record itself is always written.
struct LobbyOptions {
  int64_t ProjectileReentry = 0;
  int64_t PalmCount = 0;
  int64_t CloudAggression = 0;
  bool QuickRoundStart = false;

  bool operator==(const LobbyOptions&) const = default;
};

struct LobbyUpdate {
  std::string SessionID;
  int64_t Revision = 0;                         // empty left out; not read from clients
  std::optional<std::vector<LobbySlot>> Slots;  // null when the session has none
  int64_t Rounds = 0;                           // empty left out
  LobbyOptions Options;                         // always written, {} when all empty
  std::vector<std::string> ControlledPlayerIDs;  // empty left out; not read from clients

  bool operator==(const LobbyUpdate&) const = default;
};

// ---- The game command that lobby clients relay to each other. ----

struct OnlineCloudState {
  int64_t Kind = 0;
  double X = 0;
  double Y = 0;
  double Speed = 0;
  double Aggression = 0;

  bool operator==(const OnlineCloudState&) const = default;
};

struct OnlinePalmState {
  int64_t State = 0;
  int64_t Age = 0;
  int64_t EyeAge = 0;
  bool EyesOn = false;
  int64_t ScreamAge = 0;
  bool Screaming = false;
  int64_t GrinAge = 0;
  bool Grinning = false;
  int64_t GrinHideAt = 0;
  double Aggression = 0;
  double InitialAggression = 0;
  double AggressionMultiplier = 0;

  bool operator==(const OnlinePalmState&) const = default;
};

// Every field is left out when empty.
struct OnlineInventoryState {
  std::vector<int64_t> ClassA;
  std::vector<int64_t> ClassB;
  int64_t MFSBoosterCharges = 0;
  int64_t EnergyShield = 0;
  bool HasXMV12 = false;
  double Diesel = 0;

  bool operator==(const OnlineInventoryState&) const = default;
};

// Every field is left out when empty.
struct OnlineEconomy {
  std::vector<int64_t> Scores;
  std::vector<int64_t> RoundScores;
  std::vector<int64_t> Credits;
  std::vector<OnlineInventoryState> Inventories;
  std::vector<int64_t> ShopOrder;
  int64_t ShopCursor = 0;
  int64_t ShopMode = 0;
  int64_t ShopHover = 0;
  int64_t ShopSelected = 0;

  bool operator==(const OnlineEconomy&) const = default;
};

struct OnlineGameCommand {
  std::string MatchID;
  std::string PlayerID;
  int64_t PlayerIndex = 0;
  std::string Kind;
  // The rest is left out when empty.
  int64_t CommandSequence = 0;
  int64_t TurnSequence = 0;
  int64_t WeaponSlot = 0;
  int64_t ShotStrength = 0;
  double CannonRotation = 0;
  double CameraX = 0;
  bool XMV12Mode = false;
  int64_t XMV12Direction = 0;
  bool XMV12MotorOff = false;
  int64_t ShopMode = 0;
  int64_t ShopHoverClass = 0;
  int64_t ShopListIndex = 0;
  std::vector<OnlineCloudState> Clouds;
  std::vector<OnlinePalmState> Palms;
  std::optional<OnlineEconomy> Economy;  // left out when absent; {} when present and empty

  bool operator==(const OnlineGameCommand&) const = default;
};

// ---- Payloads from the server. ----

struct Error {
  std::string Code;
  std::string Message;

  bool operator==(const Error&) const = default;
};

struct HelloAck {
  std::string PlayerID;
  std::string PlayerToken;  // empty left out: only new accounts receive their token
  std::string DisplayName;
  int64_t Rating = 0;
  int64_t Score = 0;

  bool operator==(const HelloAck&) const = default;
};

// One row of the leaderboard, filled by the store.
struct LeaderboardEntry {
  int64_t Rank = 0;
  std::string PlayerID;
  std::string DisplayName;
  int64_t Score = 0;
  int64_t Rating = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  int64_t MatchesPlayed = 0;

  bool operator==(const LeaderboardEntry&) const = default;
};

struct Leaderboard {
  std::optional<std::vector<LeaderboardEntry>> Entries;  // null when the store holds no players

  bool operator==(const Leaderboard&) const = default;
};

struct SessionSummary {
  std::string ID;
  std::string Type;
  std::string HostName;
  int64_t Rounds = 0;
  int64_t PlayerCount = 0;
  int64_t MaxPlayers = 0;
  int64_t AverageRating = 0;
  std::string Status;
  Time CreatedAt{};

  bool operator==(const SessionSummary&) const = default;
};

struct SessionCreated {
  SessionSummary Session;

  bool operator==(const SessionCreated&) const = default;
};

// Also the payload of "session_updated" and "session_closed".
struct SessionJoined {
  SessionSummary Session;

  bool operator==(const SessionJoined&) const = default;
};

struct SessionList {
  std::vector<SessionSummary> Sessions;  // [] when there is none

  bool operator==(const SessionList&) const = default;
};

struct InviteCreated {
  std::string SessionID;
  std::string JoinCode;
  std::string InviteURL;
  Time ExpiresAt{};

  bool operator==(const InviteCreated&) const = default;
};

struct MatchFound {
  std::string SessionID;
  std::string MatchID;

  bool operator==(const MatchFound&) const = default;
};

struct StateUpdate {
  gamecore::MatchState State;
  std::vector<std::string> ControlledPlayerIDs;  // empty left out
  std::vector<LobbySlot> LobbySlots;             // empty left out

  bool operator==(const StateUpdate&) const = default;
};

// The payload of "shot_result": the outcome and the state after the shot.
struct ShotResult {
  gamecore::ShotResult Result;
  gamecore::MatchState State;

  bool operator==(const ShotResult&) const = default;
};

// ---- Wrap, Decode and the envelope's text. ----

// Every record that can travel as a payload (and the gamecore records, for tests and tools).
template <class T>
inline constexpr bool IsPayload =
    std::is_same_v<T, Empty> || std::is_same_v<T, Hello> || std::is_same_v<T, LeaderboardRequest> ||
    std::is_same_v<T, CreateSession> || std::is_same_v<T, JoinSession> || std::is_same_v<T, Ready> ||
    std::is_same_v<T, StartLobbyGame> || std::is_same_v<T, FireCommand> ||
    std::is_same_v<T, MatchComplete> || std::is_same_v<T, Reconnect> || std::is_same_v<T, RGBA> ||
    std::is_same_v<T, LobbySlot> || std::is_same_v<T, LobbyOptions> ||
    std::is_same_v<T, LobbyUpdate> || std::is_same_v<T, OnlineCloudState> ||
    std::is_same_v<T, OnlinePalmState> || std::is_same_v<T, OnlineInventoryState> ||
    std::is_same_v<T, OnlineEconomy> || std::is_same_v<T, OnlineGameCommand> ||
    std::is_same_v<T, Error> || std::is_same_v<T, HelloAck> || std::is_same_v<T, LeaderboardEntry> ||
    std::is_same_v<T, Leaderboard> || std::is_same_v<T, SessionSummary> ||
    std::is_same_v<T, SessionCreated> || std::is_same_v<T, SessionJoined> ||
    std::is_same_v<T, SessionList> || std::is_same_v<T, InviteCreated> ||
    std::is_same_v<T, MatchFound> || std::is_same_v<T, StateUpdate> || std::is_same_v<T, ShotResult> ||
    std::is_same_v<T, gamecore::Player> || std::is_same_v<T, gamecore::TankState> ||
    std::is_same_v<T, gamecore::TerrainCrater> || std::is_same_v<T, gamecore::MatchState> ||
    std::is_same_v<T, gamecore::ShotResult>;

template <class T>
concept Payload = IsPayload<T>;

// The payload's JSON text. Fails only when a value cannot be written (a NaN or
// infinite double, a time outside the years 0 to 9999).
template <Payload T>
errors::Result<std::string> EncodePayload(const T& payload);

// An envelope of the given type with the payload as its data, no sequence and no
// match identifier. Fails only when the payload cannot be encoded.
template <Payload T>
errors::Result<Envelope> Wrap(MessageType type, const T& payload);

// A fresh record decoded from the payload's JSON. Fails on absent or empty data, malformed
// JSON, a wrongly typed value, a fraction or out-of-range number for an integer, a colour
// channel outside 0..255. "null" gives the empty record.
template <Payload T>
errors::Result<T> Decode(std::string_view data);

// Reads one incoming message: exactly one JSON object (or null, an envelope with every
// field empty). Arrays, bare values, trailing text, malformed JSON or a wrongly typed
// "type", "sequence", "match_id" key fail. "data" is kept as JSON text for Decode.
errors::Result<Envelope> DecodeEnvelope(std::string_view message);

// The outgoing text of an envelope, ending in one line feed.
std::string EncodeEnvelope(const Envelope& env);

// The outgoing text of an envelope built straight from a payload, ending in one line feed:
// the same bytes as EncodeEnvelope of Wrap with the sequence and match identifier set, with
// one encoding. Broadcasts encode once and share the bytes.
template <Payload T>
errors::Result<std::string> EncodeMessage(std::string_view type, const T& payload,
                                          int64_t sequence = 0, std::string_view matchID = {});

}  // namespace protocol
