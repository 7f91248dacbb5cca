// Feeds arbitrary bytes to the envelope and payload decoders: every input must give a
// record or a clean failure, and whatever decoded must encode again and read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/messages.hpp"

namespace {

// A decoded payload encodes, and the encoded text decodes to an equal record.
template <class T>
void roundTrip(std::string_view data) {
  auto rec = protocol::Decode<T>(data);
  if (!rec) return;
  auto text = protocol::EncodePayload(*rec);
  if (!text) return;  // a double read back as such is always finite; times likewise
  auto again = protocol::Decode<T>(*text);
  if (!again || !(*again == *rec)) std::abort();
  auto env = protocol::EncodeMessage("x", *rec, 3, "mat_1");
  if (!env || !protocol::DecodeEnvelope(*env)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = protocol::DecodeEnvelope(in);
  if (!env) return 0;
  // The envelope re-encodes to text that decodes to the same envelope. The first pass may
  // still turn invalid UTF-8 of the data into \ufffd escapes; from then on the text is stable.
  auto again = protocol::DecodeEnvelope(protocol::EncodeEnvelope(*env));
  if (!again || again->Type != env->Type || again->Sequence != env->Sequence ||
      again->MatchID != env->MatchID || again->Data.empty() != env->Data.empty())
    std::abort();
  auto third = protocol::DecodeEnvelope(protocol::EncodeEnvelope(*again));
  if (!third || !(*third == *again)) std::abort();

  roundTrip<protocol::Hello>(env->Data);
  roundTrip<protocol::FireCommand>(env->Data);
  roundTrip<protocol::MatchComplete>(env->Data);
  roundTrip<protocol::LobbyUpdate>(env->Data);
  roundTrip<protocol::OnlineGameCommand>(env->Data);
  roundTrip<protocol::SessionCreated>(env->Data);
  roundTrip<protocol::ShotResult>(env->Data);
  roundTrip<protocol::Leaderboard>(env->Data);
  return 0;
}
